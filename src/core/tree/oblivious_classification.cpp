/*
 * Scores one feature for an oblivious classification tree, where a single feature and threshold
 * bin split every leaf of a level at once, and gives the grower leaf states built from class
 * counts. score_oblivious_split sends binary features to a single false | true split and all other
 * features to the numeric path. Both paths count each non-empty leaf's rows by bin and class,
 * build a LeafSplitScorer for the leaf and add its impurity decreases across leaves. The numeric
 * path first credits each leaf's decrease to the bin where the leaf observed it. If
 * largest_positive_last_on_ties finds no bin, it recounts the leaves and scores every distinct bin
 * of the level as a threshold shared by all leaves. ObliviousClassificationPolicy wraps this
 * scoring for grow_oblivious_structure and turns the finished levels and leaves into a
 * TreeStructure.
 */
#include "core/tree/oblivious_classification.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "core/tree/candidates.h"
#include "core/tree/criteria.h"
#include "core/tree/grow_oblivious.h"
#include "core/tree/oblivious_thresholds.h"
#include "core/tree/segment_class_counts.h"

namespace kestrune {
namespace {

// A leaf's rows are the positions [start, end) of the level's row list, so start must not exceed
// end.
std::span<const RowIndex> segment(std::span<const RowIndex> rows, const ObliviousLeafState& leaf) {
    return rows.subspan(leaf.start, leaf.end - leaf.start);
}

// Scores one leaf's candidate splits: the leaf's weighted impurity is fixed,
// each split supplies its left counts and the right side is the rest.
// `right` is the caller's scratch of n_classes counts, so scoring a feature
// allocates nothing per leaf.
class LeafSplitScorer {
public:
    // n * impurity(leaf) is computed once here and reused for every candidate bin of the leaf.
    // `right` is held by reference, so the scorer must not outlive that buffer, and scorers that
    // share it must not score at the same time.
    LeafSplitScorer(const ObliviousLeafState& leaf, Criterion criterion, std::uint64_t min_samples_leaf,
                    ClassCounts& right)
        : leaf_(leaf),
          n_(leaf.end - leaf.start),
          weighted_leaf_(static_cast<double>(n_) * impurity(leaf.class_counts, n_, criterion)),
          criterion_(criterion),
          min_samples_leaf_(min_samples_leaf),
          right_(right) {}

    // Whether this leaf takes part in a split with `left_total` rows on the left.
    bool contributes(std::uint64_t left_total) const {
        // n_ - left_total is unsigned, so callers must pass a left_total of at most n. With
        // min_samples_leaf 0, every left_total in [0, n] passes, including a split with an empty
        // side.
        return left_total >= min_samples_leaf_ && n_ - left_total >= min_samples_leaf_;
    }

    // D = n * impurity(leaf) - (n_L * impurity(L) + n_R * impurity(R)).
    double decrease(std::span<const std::uint64_t> left, std::uint64_t left_total) {
        const std::uint64_t right_total = n_ - left_total;
        // The right side is the leaf's counts minus the left counts, class by class. For example,
        // leaf {5, 3} with left {2, 3} gives right {3, 0}. Each left count must not exceed the
        // leaf's count for that class.
        for (std::size_t k = 0; k < right_.size(); ++k) right_[k] = leaf_.class_counts[k] - left[k];
        return weighted_leaf_ - (static_cast<double>(left_total) * impurity(left, left_total, criterion_) +
                                 static_cast<double>(right_total) * impurity(right_, right_total, criterion_));
    }

private:
    const ObliviousLeafState& leaf_;
    std::uint64_t n_;
    double weighted_leaf_;
    Criterion criterion_;
    std::uint64_t min_samples_leaf_;
    ClassCounts& right_;
};

std::optional<SplitCandidate> score_binary_feature(const ClassificationGrowth& growth, std::size_t feature,
                                                   std::span<const ObliviousLeafState> leaves,
                                                   std::span<const RowIndex> rows) {
    const BinnedColumnView view = growth.table.binned_column_view(feature);
    // Two slots: a binary feature's rows fall in bin 0 (false) or bin 1 (true).
    SegmentBinCounts bins(2, growth.n_classes);
    ClassCounts left(growth.n_classes);
    // A single right buffer serves the scorer of every leaf, so no counts are allocated per leaf.
    ClassCounts right(growth.n_classes);
    double sum = 0.0;
    for (const ObliviousLeafState& leaf : leaves) {
        // An empty leaf would add D = 0, which leaves the sum unchanged.
        if (leaf.start == leaf.end) continue;
        LeafSplitScorer scorer(leaf, growth.criterion, growth.options.min_samples_leaf, right);
        bins.count(view, segment(rows, leaf), growth.class_of_row);
        // Bin 0 is the left side. A leaf where either side has fewer than min_samples_leaf rows
        // adds nothing to the sum, but it does not veto the split for the other leaves.
        if (!scorer.contributes(bins.total(0))) continue;
        const auto false_side = bins.bin(0);
        std::copy(false_side.begin(), false_side.end(), left.begin());
        sum += scorer.decrease(left, bins.total(0));
    }
    // Written as !(sum > 0) so that a NaN sum is rejected as well. A sum of 0, including the case
    // where no leaf contributed, gives no candidate; threshold bin 0 sends bin 0 left.
    if (!(sum > 0.0)) return std::nullopt;
    return SplitCandidate{feature, sum, 0};
}

// One leaf's decrease at one of its observed bins, for the cross-leaf search.
struct LeafBinDecrease {
    std::uint16_t bin;
    // Set when both sides of the leaf's split at `bin` have at least min_samples_leaf rows; gain
    // stays 0.0 when it is false.
    bool contributes;
    double gain;
};

// Fallback when no bin won on its own: each distinct bin of the level's rows
// as one threshold applied to every leaf.
std::optional<SplitCandidate> score_numeric_thresholds_across_leaves(
    const ClassificationGrowth& growth, std::size_t feature, std::span<const ObliviousLeafState> leaves,
    std::span<const RowIndex> rows, const BinnedColumnView& view, SegmentBinCounts& bins,
    std::span<const std::uint16_t> thresholds) {
    // One sum per threshold, in the order of `thresholds`, added up over every non-empty leaf in
    // index order.
    std::vector<double> sums(thresholds.size(), 0.0);
    ClassCounts left(growth.n_classes);
    ClassCounts right(growth.n_classes);
    std::vector<LeafBinDecrease> decreases;
    for (const ObliviousLeafState& leaf : leaves) {
        if (leaf.start == leaf.end) continue;
        LeafSplitScorer scorer(leaf, growth.criterion, growth.options.min_samples_leaf, right);
        // The shared counter is recounted for this leaf, because the numeric pass reused it leaf
        // by leaf.
        bins.count(view, segment(rows, leaf), growth.class_of_row);
        std::fill(left.begin(), left.end(), 0);
        std::uint64_t left_total = 0;
        decreases.clear();
        // The observed bins are walked with running totals, so `left` at bin b holds the leaf's
        // rows in b and in every observed bin walked before it. For example, bins 1 and 4 with 3
        // and 5 rows give left totals 3 and then 8, the last one with an empty right side.
        for (std::uint16_t b : bins.observed_bins()) {
            add_bin_counts(left, bins.bin(b));
            left_total += bins.total(b);
            const bool contributes = scorer.contributes(left_total);
            // Every observed bin gets an entry, with gain 0 when it does not contribute, so
            // `decreases` lists all of the leaf's observed bins in walk order.
            decreases.push_back(LeafBinDecrease{b, contributes, contributes ? scorer.decrease(left, left_total) : 0.0});
        }
        // This leaf's per-bin decreases are folded into the per-threshold sums. Because leaves are
        // visited in index order, the order of the additions is fixed.
        add_leaf_gains<LeafBinDecrease>(thresholds, decreases, sums);
    }
    return best_level_threshold<double>(feature, thresholds, sums, [](double sum) { return sum; });
}

std::optional<SplitCandidate> score_numeric_feature(const ClassificationGrowth& growth, std::size_t feature,
                                                    std::span<const ObliviousLeafState> leaves,
                                                    std::span<const RowIndex> rows) {
    // Slots for the ids this column holds, not the table-wide cap: every leaf
    // of every level zeroes and walks them.
    const std::size_t cap = growth.table.bin_slot_count(feature);
    // A column with no bin slots offers no threshold.
    if (cap == 0) return std::nullopt;
    const BinnedColumnView view = growth.table.binned_column_view(feature);
    SegmentBinCounts bins(cap, growth.n_classes);
    // accumulators[b] sums each leaf's decrease when that leaf splits at its observed bin b.
    // seen[b] marks bins observed in any non-empty leaf.
    std::vector<double> accumulators(cap, 0.0);
    std::vector<std::uint8_t> seen(cap, 0);
    ClassCounts left(growth.n_classes);
    ClassCounts right(growth.n_classes);
    for (const ObliviousLeafState& leaf : leaves) {
        if (leaf.start == leaf.end) continue;
        bins.count(view, segment(rows, leaf), growth.class_of_row);
        const std::span<const std::uint16_t> observed = bins.observed_bins();
        // Bins are marked before the two-bin check. A leaf whose rows all share one bin cannot
        // split by itself, but its bin is still a threshold for the fallback, which splits every
        // leaf at once.
        for (std::uint16_t b : observed) seen[b] = 1;
        // With a single observed bin, the only split puts every row on the left, so the leaf has
        // nothing to credit.
        if (observed.size() < 2) continue;
        LeafSplitScorer scorer(leaf, growth.criterion, growth.options.min_samples_leaf, right);
        std::fill(left.begin(), left.end(), 0);
        std::uint64_t left_total = 0;
        for (std::uint16_t b : observed) {
            add_bin_counts(left, bins.bin(b));
            left_total += bins.total(b);
            // A leaf credits only its own observed bins. A bin the leaf lacks gets nothing from it
            // here, while the fallback applies each threshold to every leaf.
            if (scorer.contributes(left_total)) accumulators[b] += scorer.decrease(left, left_total);
        }
    }
    // The largest positive accumulator wins, with the last (larger) bin taken on ties; its index
    // becomes the threshold bin.
    if (const std::optional<std::size_t> best = largest_positive_last_on_ties<double>(accumulators)) {
        return SplitCandidate{feature, accumulators[*best], static_cast<std::uint16_t>(*best)};
    }

    std::vector<std::uint16_t> thresholds;
    // The fallback's thresholds are the bins marked in `seen`, collected by level_thresholds, and
    // `bins` is handed on so it can be recounted.
    level_thresholds(seen, thresholds);
    return score_numeric_thresholds_across_leaves(growth, feature, leaves, rows, view, bins, thresholds);
}

// Counts every entry of class_of_row, not just the rows of one node. Each class id must be below
// n_classes.
ClassCounts class_counts_of_all_rows(const ClassificationGrowth& growth) {
    ClassCounts counts(growth.n_classes, 0);
    for (std::uint32_t c : growth.class_of_row) ++counts[c];
    return counts;
}

class ObliviousClassificationPolicy {
public:
    using LeafState = ObliviousLeafState;
    using Structure = TreeStructure;

    // I0 is computed once, from all entries of class_of_row, and every level reports this value.
    explicit ObliviousClassificationPolicy(const ClassificationGrowth& growth)
        : growth_(growth),
          all_rows_impurity_(
              impurity(class_counts_of_all_rows(growth), growth.class_of_row.size(), growth.criterion)) {}

    std::uint64_t level_salt() const { return kClassifierLevelSalt; }
    double min_score_to_split() const { return 0.0; }
    std::size_t bytes_per_leaf() const {
        // The state with its counts, then the counts moved into the tree
        // beside the leaf's class index and row count.
        return sizeof(ObliviousLeafState) + growth_.n_classes * sizeof(std::uint64_t) + sizeof(std::size_t) +
               sizeof(std::uint64_t) + sizeof(ClassCounts);
    }

    // Counting classes needs nothing prepared per level.
    void prepare_level(std::span<const RowIndex>, std::span<const ObliviousLeafState>) {}

    // Reads only growth_ and allocates its buffers per call, so calls for different features share
    // no mutable state.
    std::optional<SplitCandidate> score(std::size_t feature, std::span<const ObliviousLeafState> leaves,
                                        std::span<const RowIndex> rows) const {
        return score_oblivious_split(growth_, feature, leaves, rows);
    }

    ObliviousLeafState leaf(std::span<const RowIndex> rows, std::size_t start, std::size_t end) const {
        ClassCounts counts =
            count_row_classes(rows.subspan(start, end - start), growth_.class_of_row, growth_.n_classes);
        // The majority class becomes the leaf's prediction, and the counts are kept for the tree's
        // per-leaf class counts.
        const std::size_t class_index = majority_class(counts);
        return ObliviousLeafState{std::move(counts), start, end, class_index};
    }

    // Zero counts would give class 0; the parent's class is the better answer
    // for a row that reaches this leaf.
    ObliviousLeafState empty_leaf(const ObliviousLeafState& parent, std::size_t at) const {
        // The empty segment [at, at) sits at position `at` and has zero counts.
        return ObliviousLeafState{ClassCounts(growth_.n_classes, 0), at, at, parent.class_index};
    }

    // Every level reports the impurity of all training rows.
    double level_impurity(std::span<const ObliviousLeafState>) const { return all_rows_impurity_; }

    // Levels and leaves are taken by value, so each leaf's class counts can be moved into the
    // tree.
    TreeStructure structure(std::vector<ObliviousLevelRecord> levels, std::vector<ObliviousLeafState> leaves) const {
        TreeStructure::Oblivious tree;
        tree.levels.reserve(levels.size());
        for (const ObliviousLevelRecord& level : levels) {
            tree.levels.push_back(ObliviousLevel{level.split.feature_index, level.sample_count, level.impurity,
                                                 level.split.score, level.split.threshold_bin});
        }
        tree.leaf_class_indices.reserve(leaves.size());
        tree.leaf_sample_counts.reserve(leaves.size());
        tree.leaf_class_counts.reserve(leaves.size());
        for (ObliviousLeafState& leaf : leaves) {
            tree.leaf_class_indices.push_back(leaf.class_index);
            // A leaf's sample count is the size of its segment of the row list.
            tree.leaf_sample_counts.push_back(leaf.end - leaf.start);
            tree.leaf_class_counts.push_back(std::move(leaf.class_counts));
        }
        return TreeStructure{std::move(tree)};
    }

private:
    const ClassificationGrowth& growth_;
    double all_rows_impurity_;
};

}  // namespace

std::optional<SplitCandidate> score_oblivious_split(const ClassificationGrowth& growth, std::size_t feature,
                                                    std::span<const ObliviousLeafState> leaves,
                                                    std::span<const RowIndex> rows) {
    if (growth.table.is_binary_binned_feature(feature)) return score_binary_feature(growth, feature, leaves, rows);
    return score_numeric_feature(growth, feature, leaves, rows);
}

std::expected<TreeStructure, ObliviousTreeTooDeep> grow_oblivious_classification_tree(
    const ClassificationGrowth& growth, std::vector<RowIndex>& rows) {
    ObliviousClassificationPolicy policy(growth);
    // `rows` is passed by reference so the grower can rearrange it as levels partition it. The
    // result is the tree, or the ObliviousTreeTooDeep error from grow_oblivious_structure.
    return grow_oblivious_structure(policy, ObliviousGrowthContext{growth.table, growth.options, growth.threads}, rows);
}

}  // namespace kestrune
