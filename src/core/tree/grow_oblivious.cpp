/*
 * Grows oblivious classification trees, where one (feature, threshold) test splits every leaf of a
 * level. Each leaf is a contiguous range [start, end) of the single row list. split_leaves
 * partitions each range in place and turns leaf i into leaves 2i and 2i+1. A candidate scores the
 * impurity decreases of the current leaves summed across them. A binary feature always uses
 * threshold 0. A numeric feature first sums decreases per bin, over the leaves that observed that
 * bin. Only when no bin sum is positive does it score every bin seen at the level as a shared
 * threshold. Growth stops at max_depth, when no leaf reaches min_samples_split, or when the best
 * candidate is missing, not positive or a canary.
 */
#include "core/tree/grow_oblivious.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/tree/candidates.h"
#include "core/tree/column_reader.h"
#include "core/tree/criteria.h"
#include "core/tree/segment_class_counts.h"

namespace kestrune {
namespace {

std::span<const RowIndex> segment(std::span<const RowIndex> rows, const ObliviousLeafState& leaf) {
    return rows.subspan(leaf.start, leaf.end - leaf.start);
}

// Scores one leaf's candidate splits: the leaf's weighted impurity is fixed,
// each split supplies its left counts and the right side is the rest.
class LeafSplitScorer {
public:
    // weighted_leaf_ is computed once per leaf, so each candidate split costs only the two child
    // impurities; right_ is scratch sized to the class count.
    LeafSplitScorer(const ObliviousLeafState& leaf, Criterion criterion, std::uint64_t min_samples_leaf)
        : leaf_(leaf),
          n_(leaf.end - leaf.start),
          weighted_leaf_(static_cast<double>(n_) * impurity(leaf.class_counts, n_, criterion)),
          criterion_(criterion),
          min_samples_leaf_(min_samples_leaf),
          right_(leaf.class_counts.size()) {}

    // Whether this leaf takes part in a split with `left_total` rows on the left.
    bool contributes(std::uint64_t left_total) const {
        // Both sides need min_samples_leaf rows, for example with n = 5 and min_samples_leaf = 2
        // only left totals 2 and 3 qualify.
        return left_total >= min_samples_leaf_ && n_ - left_total >= min_samples_leaf_;
    }

    // D = n * impurity(leaf) - (n_L * impurity(L) + n_R * impurity(R)).
    double decrease(std::span<const std::uint64_t> left, std::uint64_t left_total) {
        const std::uint64_t right_total = n_ - left_total;
        // The right counts are the leaf's counts minus the left counts, for example {4,3} - {1,2}
        // = {3,1}.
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
    ClassCounts right_;
};

std::optional<SplitCandidate> score_binary_feature(const ClassificationGrowth& growth, std::size_t feature,
                                                            std::span<const ObliviousLeafState> leaves,
                                                            std::span<const RowIndex> rows) {
    const BinnedColumnView view = growth.table.binned_column_view(feature);
    SegmentBinCounts bins(2, growth.n_classes);
    ClassCounts left(growth.n_classes);
    double sum = 0.0;
    for (const ObliviousLeafState& leaf : leaves) {
        // An empty leaf would add D = 0, which leaves the sum unchanged.
        if (leaf.start == leaf.end) continue;
        LeafSplitScorer scorer(leaf, growth.criterion, growth.options.min_samples_leaf);
        // The same bin table is recounted for each leaf's segment.
        bins.count(view, segment(rows, leaf), growth.class_of_row);
        if (!scorer.contributes(bins.total(0))) continue;
        const auto false_side = bins.bin(0);
        std::copy(false_side.begin(), false_side.end(), left.begin());
        sum += scorer.decrease(left, bins.total(0));
    }
    // A zero or NaN sum rejects the feature. Threshold 0 sends bin 0 (false) to the left side.
    if (!(sum > 0.0)) return std::nullopt;
    return SplitCandidate{feature, sum, 0};
}

// Fallback when no bin won on its own: each distinct bin of the level's rows
// as one threshold applied to every leaf, a leaf's split at t being the one at
// its last observed bin <= t.
std::optional<SplitCandidate> score_numeric_thresholds_across_leaves(
    const ClassificationGrowth& growth, std::size_t feature, std::span<const ObliviousLeafState> leaves,
    std::span<const RowIndex> rows, const BinnedColumnView& view, SegmentBinCounts& bins,
    std::span<const std::uint16_t> thresholds) {
    // One running sum per shared threshold, added to across every leaf.
    std::vector<double> sums(thresholds.size(), 0.0);
    ClassCounts left(growth.n_classes);
    for (const ObliviousLeafState& leaf : leaves) {
        if (leaf.start == leaf.end) continue;
        LeafSplitScorer scorer(leaf, growth.criterion, growth.options.min_samples_leaf);
        bins.count(view, segment(rows, leaf), growth.class_of_row);
        const std::span<const std::uint16_t> observed = bins.observed_bins();
        std::fill(left.begin(), left.end(), 0);
        std::uint64_t left_total = 0;
        std::size_t next = 0;
        // Each leaf's observed bins are walked in step with the ascending thresholds. For example,
        // with observed {2,5} and thresholds {1,2,5,7}, t=1 leaves the left side empty, t=2 adds
        // bin 2, and t=5 and t=7 put every row on the left.
        for (std::size_t j = 0; j < thresholds.size(); ++j) {
            while (next < observed.size() && observed[next] <= thresholds[j]) {
                add_bin_counts(left, bins.bin(observed[next]));
                left_total += bins.total(observed[next]);
                ++next;
            }
            // A threshold that fails min_samples_leaf for this leaf adds nothing from it, but can
            // still score from other leaves.
            if (scorer.contributes(left_total)) sums[j] += scorer.decrease(left, left_total);
        }
    }
    // The winner is the largest positive sum; ties go to the later, higher threshold.
    const std::optional<std::size_t> best = largest_positive_last_on_ties<double>(sums);
    if (!best) return std::nullopt;
    return SplitCandidate{feature, sums[*best], thresholds[*best]};
}

std::optional<SplitCandidate> score_numeric_feature(const ClassificationGrowth& growth, std::size_t feature,
                                                             std::span<const ObliviousLeafState> leaves,
                                                             std::span<const RowIndex> rows) {
    const auto cap = static_cast<std::size_t>(growth.table.numeric_bin_cap());
    if (cap == 0) return std::nullopt;
    const BinnedColumnView view = growth.table.binned_column_view(feature);
    SegmentBinCounts bins(cap, growth.n_classes);
    // accumulators[b] sums the decrease of the split "bin <= b" only over leaves that observed bin
    // b. A shared threshold can therefore be undercounted here, which is why the fallback exists.
    std::vector<double> accumulators(cap, 0.0);
    std::vector<std::uint8_t> seen(cap, 0);
    ClassCounts left(growth.n_classes);
    for (const ObliviousLeafState& leaf : leaves) {
        if (leaf.start == leaf.end) continue;
        bins.count(view, segment(rows, leaf), growth.class_of_row);
        const std::span<const std::uint16_t> observed = bins.observed_bins();
        // Bins are marked even for single-bin leaves, so the fallback also offers them as
        // thresholds.
        for (std::uint16_t b : observed) seen[b] = 1;
        if (observed.size() < 2) continue;
        LeafSplitScorer scorer(leaf, growth.criterion, growth.options.min_samples_leaf);
        std::fill(left.begin(), left.end(), 0);
        std::uint64_t left_total = 0;
        for (std::uint16_t b : observed) {
            add_bin_counts(left, bins.bin(b));
            left_total += bins.total(b);
            // A leaf's last observed bin puts every row on the left, and it is skipped whenever
            // min_samples_leaf is at least 1.
            if (scorer.contributes(left_total)) accumulators[b] += scorer.decrease(left, left_total);
        }
    }
    if (const std::optional<std::size_t> best = largest_positive_last_on_ties<double>(accumulators)) {
        return SplitCandidate{feature, accumulators[*best], static_cast<std::uint16_t>(*best)};
    }

    // The fallback thresholds are every bin seen anywhere in the level, in ascending order.
    std::vector<std::uint16_t> thresholds;
    for (std::size_t b = 0; b < cap; ++b) {
        if (seen[b]) thresholds.push_back(static_cast<std::uint16_t>(b));
    }
    return score_numeric_thresholds_across_leaves(growth, feature, leaves, rows, view, bins, thresholds);
}

// Splits every leaf of the level by the chosen test; leaf i becomes leaves 2i
// (left) and 2i + 1 (right) of the next level.
std::vector<ObliviousLeafState> split_leaves(const ClassificationGrowth& growth,
                                             std::span<const ObliviousLeafState> leaves, std::span<RowIndex> rows,
                                             const SplitCandidate& split) {
    // Holds exactly two entries per input leaf, empty children included.
    std::vector<ObliviousLeafState> next;
    next.reserve(2 * leaves.size());
    visit_column_reader(growth.table.binned_column_view(split.feature_index), [&](auto read, auto map) {
        for (const ObliviousLeafState& leaf : leaves) {
            const std::span<RowIndex> own = rows.subspan(leaf.start, leaf.end - leaf.start);
            // A binary feature reads 0/1 and has threshold 0: false goes left.
            const std::size_t k =
                partition_rows(own, [&](RowIndex r) { return read(map(r)) <= split.threshold_bin; });
            const auto add_child = [&](std::size_t start, std::size_t end) {
                ClassCounts counts =
                    count_row_classes(rows.subspan(start, end - start), growth.class_of_row, growth.n_classes);
                // An empty child has no majority, so it inherits the parent leaf's class.
                const std::size_t class_index = start == end ? leaf.class_index : majority_class(counts);
                next.push_back(ObliviousLeafState{std::move(counts), start, end, class_index});
            };
            // The two children split the parent's range, so the leaves of a level stay ordered and
            // non-overlapping.
            add_child(leaf.start, leaf.start + k);
            add_child(leaf.start + k, leaf.end);
        }
    });
    return next;
}

}  // namespace

std::optional<SplitCandidate> score_oblivious_split(const ClassificationGrowth& growth,
                                                             std::size_t feature,
                                                             std::span<const ObliviousLeafState> leaves,
                                                             std::span<const RowIndex> rows) {
    // A binary feature is scored only at threshold 0; other features go through the per-bin
    // search.
    if (growth.table.is_binary_binned_feature(feature)) return score_binary_feature(growth, feature, leaves, rows);
    return score_numeric_feature(growth, feature, leaves, rows);
}

TreeStructure grow_oblivious_classification_tree(const ClassificationGrowth& growth, std::vector<RowIndex>& rows) {
    const LearnerOptions& options = growth.options;
    const std::size_t n = rows.size();
    ClassCounts root_counts = count_row_classes(rows, growth.class_of_row, growth.n_classes);
    const double level_impurity = impurity(root_counts, n, growth.criterion);
    const std::size_t root_class = majority_class(root_counts);
    // The root leaf spans the whole row list. level_impurity and n are computed here once and
    // recorded unchanged on every level.
    std::vector<ObliviousLeafState> leaves{ObliviousLeafState{std::move(root_counts), 0, n, root_class}};

    TreeStructure::Oblivious tree;
    for (std::uint64_t level = 0; level < options.max_depth; ++level) {
        bool any_splittable = false;
        for (const ObliviousLeafState& leaf : leaves) {
            // A single leaf that is large enough lets the level proceed, and split_leaves then
            // splits every leaf, small ones included.
            any_splittable = any_splittable || leaf.end - leaf.start >= options.min_samples_split;
        }
        if (!any_splittable) break;

        // The level seed depends only on level and seed, so all leaves of a level share one
        // candidate set.
        const std::vector<std::size_t> candidates =
            candidate_features(growth.table.binned_feature_count(), options.max_features,
                               level_seed(level, options.seed, kClassifierLevelSalt));
        const std::optional<SplitCandidate> best =
            best_candidate(parallel_map(threads_for_work(growth.threads, rows.size() * candidates.size()),
                                        candidates.size(), [&](std::size_t i) {
                return score_oblivious_split(growth, candidates[i], leaves, rows);
            }));
        // Any stop condition ends growth entirely; the current leaves become the final ones.
        if (!best || !(best->score > 0.0) || growth.table.is_canary_binned_feature(best->feature_index)) break;

        leaves = split_leaves(growth, leaves, rows, *best);
        // The stored threshold is 0 for a binary feature and the winning bin for a numeric one.
        tree.levels.push_back(ObliviousLevel{best->feature_index, n, level_impurity, best->score, best->threshold_bin});
    }

    tree.leaf_class_indices.reserve(leaves.size());
    tree.leaf_sample_counts.reserve(leaves.size());
    tree.leaf_class_counts.reserve(leaves.size());
    // Leaf arrays follow the order of the last level, 2^levels entries in all, with empty leaves
    // included.
    for (ObliviousLeafState& leaf : leaves) {
        tree.leaf_class_indices.push_back(leaf.class_index);
        tree.leaf_sample_counts.push_back(leaf.end - leaf.start);
        tree.leaf_class_counts.push_back(std::move(leaf.class_counts));
    }
    return TreeStructure{std::move(tree)};
}

}  // namespace kestrune
