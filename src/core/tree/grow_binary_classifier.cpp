#include "core/tree/grow_binary_classifier.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>
#include <utility>

#include "core/parallel.h"
#include "core/tree/candidates.h"
#include "core/tree/column_reader.h"
#include "core/tree/criteria.h"
#include "data/seeded_rng.h"

namespace kestrune {

RowHash random_threshold_row_hash(std::span<const RowIndex> rows) {
    std::uint64_t power = 1;
    std::uint64_t sum = 0;
    for (RowIndex r : rows) {
        sum = sum * kRandomThresholdMultiplier + (static_cast<std::uint64_t>(r) + 1);
        power *= kRandomThresholdMultiplier;
    }
    return {power, sum};
}

std::uint64_t random_threshold_seed(std::size_t feature, std::uint64_t n, const RowHash& rows) {
    const std::uint64_t start = ((static_cast<std::uint64_t>(feature) << 32) | kRandomThresholdSalt) ^ n;
    return start * rows.power + rows.sum;
}

std::optional<SplitCandidate> score_binary_cart_split_choice_from_counts(
    std::size_t feature, const BinaryNodeScoring& node, std::span<const std::uint64_t> left_counts,
    std::uint64_t left_total, std::span<const std::uint64_t> right_counts, std::uint64_t right_total,
    std::uint16_t threshold_bin) {
    if (left_total < node.min_samples_leaf || right_total < node.min_samples_leaf) return std::nullopt;
    const double score =
        binary_split_score(node.parent_impurity, node.rows, left_total, impurity(left_counts, left_total, node.criterion),
                           right_total, impurity(right_counts, right_total, node.criterion));
    return SplitCandidate{feature, score, threshold_bin};
}

namespace {

// Adds bin b's class counts to `left` and returns the bin's row count.
std::uint64_t add_bin(const ClassFeatureHistogram& histogram, std::size_t b, std::span<std::uint64_t> left) {
    const auto bin = histogram.bin(b);
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < bin.size(); ++k) {
        left[k] += bin[k];
        total += bin[k];
    }
    return total;
}

void subtract_counts(std::span<const std::uint64_t> parent, std::span<const std::uint64_t> left,
                     std::span<std::uint64_t> right) {
    for (std::size_t k = 0; k < parent.size(); ++k) right[k] = parent[k] - left[k];
}

// Exhaustive scan over the observed bins, lowest first. A bin is kept only
// when its score is strictly greater than the best so far: the lowest bin wins
// ties, and a NaN score (which compares false) never wins. The last observed
// bin leaves nothing on the right, so it is never a threshold.
std::optional<SplitCandidate> best_cart_threshold(std::size_t feature, const ClassFeatureHistogram& histogram,
                                                        const BinaryNodeScoring& node,
                                                        std::span<std::uint64_t> left,
                                                        std::span<std::uint64_t> right) {
    const std::size_t n_classes = histogram.n_classes;
    const std::size_t slots = histogram.bin_slots();
    const HistogramCount* cells = histogram.cells.data();
    std::size_t last = slots;
    std::size_t observed = 0;
    for (std::size_t b = slots; b-- > 0;) {
        if (histogram.observed(b)) {
            if (observed == 0) last = b;
            if (++observed == 2) break;
        }
    }
    if (observed < 2) return std::nullopt;

    std::optional<SplitCandidate> best;
    double best_score = -std::numeric_limits<double>::infinity();
    std::uint64_t left_total = 0;
    for (std::size_t b = 0; b < last; ++b) {
        const HistogramCount* bin = cells + b * n_classes;
        std::uint64_t in_bin = 0;
        for (std::size_t k = 0; k < n_classes; ++k) in_bin += bin[k];
        if (in_bin == 0) continue;
        for (std::size_t k = 0; k < n_classes; ++k) left[k] += bin[k];
        left_total += in_bin;
        const std::uint64_t right_total = node.rows - left_total;
        if (left_total < node.min_samples_leaf || right_total < node.min_samples_leaf) continue;
        subtract_counts(node.parent_counts, left, right);
        const auto candidate = score_binary_cart_split_choice_from_counts(feature, node, left, left_total, right,
                                                                          right_total, static_cast<std::uint16_t>(b));
        if (candidate->score > best_score) {
            best_score = candidate->score;
            best = candidate;
        }
    }
    return best;
}

// One threshold drawn uniformly among the observed bins, seeded by the feature
// and the node's rows only (not the learner seed).
std::optional<SplitCandidate> random_threshold(std::size_t feature, const ClassFeatureHistogram& histogram,
                                                     const BinaryNodeScoring& node, std::span<std::uint64_t> left,
                                                     std::span<std::uint64_t> right) {
    const std::vector<std::uint16_t> observed = histogram.observed_bins();
    if (observed.empty()) return std::nullopt;
    SeededRng rng =
        SeededRng::from_seed(random_threshold_seed(feature, node.rows, RowHash{node.row_hash_power, node.row_hash}));
    const std::uint16_t threshold = observed[rng.bounded_u64(observed.size())];
    std::uint64_t left_total = 0;
    for (std::size_t b = 0; b <= threshold; ++b) left_total += add_bin(histogram, b, left);
    subtract_counts(node.parent_counts, left, right);
    return score_binary_cart_split_choice_from_counts(feature, node, left, left_total, right, node.rows - left_total,
                                                      threshold);
}

}  // namespace

std::optional<SplitCandidate> score_binary_split_choice_from_hist(std::size_t feature,
                                                                        const ClassFeatureHistogram& histogram,
                                                                        const BinaryNodeScoring& node) {
    const std::size_t n_classes = node.parent_counts.size();
    std::vector<std::uint64_t> scratch(2 * n_classes, 0);
    const std::span<std::uint64_t> left(scratch.data(), n_classes);
    const std::span<std::uint64_t> right(scratch.data() + n_classes, n_classes);
    if (histogram.binary) {
        const std::uint64_t false_total = add_bin(histogram, 0, left);
        const std::uint64_t true_total = add_bin(histogram, 1, right);
        return score_binary_cart_split_choice_from_counts(feature, node, left, false_total, right, true_total, 0);
    }
    if (node.tree_type == TreeType::Randomized) return random_threshold(feature, histogram, node, left, right);
    return best_cart_threshold(feature, histogram, node, left, right);
}

namespace {

using Clock = std::chrono::steady_clock;

// Above this many bytes of live histogram blocks, a right child waiting for its
// left sibling's subtree gives its block back and rebuilds it from its rows
// when its turn comes. Only very deep, left-heavy trees over wide tables get
// there; the tree is the same either way.
constexpr std::size_t kHistogramBudgetBytes = std::size_t{1} << 30;

class BinaryGrower {
public:
    BinaryGrower(const ClassificationGrowth& growth, std::vector<RowIndex>& rows, BinaryGrowthStats* stats)
        : growth_(growth),
          options_(growth.options),
          rows_(rows),
          stats_(stats),
          builder_(growth.table, growth.class_of_row, growth.n_classes, packing_for(growth), growth.threads),
          pool_(builder_.layout()) {
        const std::size_t block_bytes = std::max<std::size_t>(builder_.layout().cell_count(), 1) * sizeof(HistogramCount);
        max_live_blocks_ = std::max<std::size_t>(4, kHistogramBudgetBytes / block_bytes);
    }

    TreeStructure grow() {
        ClassCounts root_counts(growth_.n_classes, 0);
        for (RowIndex r : rows_) ++root_counts[growth_.class_of_row[r]];

        std::vector<Frame> stack;
        stack.push_back(Frame::enter(0, rows_.size(), 0, std::move(root_counts), {}));
        while (!stack.empty()) {
            if (std::optional<std::size_t> leaf = expand(stack)) finish(stack, *leaf);
        }
        if (stats_) stats_->histogram_blocks = pool_.blocks_created();
        return TreeStructure{TreeStructure::Standard{std::move(nodes_), root_}};
    }

private:
    // Children are built only with max_depth 2 or more; only then can the
    // row-group copy (about one pass over the table) pay for itself.
    static ColumnPacking packing_for(const ClassificationGrowth& growth) {
        return growth.options.max_depth >= 2 ? ColumnPacking::RowGroups : ColumnPacking::Columns;
    }

    // A node on the path from the root to the node being grown.
    struct Frame {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t depth = 0;
        ClassCounts counts;
        ClassHistogramPool::Lease hist;  // handed down by the parent, or none (built on entry)
        // Set once the node has split; the right child waits here while the
        // left subtree grows.
        bool split = false;
        SplitCandidate choice{};
        double impurity = 0;
        std::size_t mid = 0;
        ClassCounts right_counts;
        ClassHistogramPool::Lease right_hist;
        std::optional<std::size_t> left_child;

        static Frame enter(std::size_t begin, std::size_t end, std::size_t depth, ClassCounts counts,
                           ClassHistogramPool::Lease hist) {
            Frame frame;
            frame.begin = begin;
            frame.end = end;
            frame.depth = depth;
            frame.counts = std::move(counts);
            frame.hist = std::move(hist);
            return frame;
        }
    };

    // Rule 2: a node that is a leaf before any split search.
    bool leaf_by_rule(std::size_t n, std::size_t depth, const ClassCounts& counts) const {
        if (n == 0 || depth >= options_.max_depth || n < options_.min_samples_split) return true;
        // All rows have the class of the first row: one class holds every row.
        return std::count_if(counts.begin(), counts.end(), [](std::uint64_t c) { return c != 0; }) <= 1;
    }

    std::size_t append_leaf(std::size_t n, ClassCounts counts) {
        const std::size_t majority = majority_class(counts);
        nodes_.push_back(TreeNode{TreeNode::Leaf{majority, n, std::move(counts)}});
        return nodes_.size() - 1;
    }

    // Scoring walks every bin slot of a feature's histogram once.
    std::size_t scoring_cost_per_feature() const {
        return static_cast<std::size_t>(growth_.table.numeric_bin_cap()) * growth_.n_classes;
    }

    void build(ClassHistogramBlock& block, std::span<const RowIndex> rows) {
        const auto start = stats_ ? Clock::now() : Clock::time_point{};
        const std::size_t work = rows.size() * growth_.table.binned_feature_count();
        const std::uint64_t updates = builder_.build(block, rows, threads_for_work(growth_.threads, work));
        if (stats_) {
            stats_->histogram_updates += updates;
            stats_->histogram_builds += 1;
            stats_->histogram_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        }
    }

    // Grows the node on top of the stack: returns its index when it is a leaf,
    // otherwise records its split and pushes its left child.
    std::optional<std::size_t> expand(std::vector<Frame>& stack) {
        Frame& node = stack.back();
        assert(!node.split && "a split node waits in finish() for its children");
        const std::span<RowIndex> rows(rows_.data() + node.begin, node.end - node.begin);
        const std::size_t n = rows.size();
        if (leaf_by_rule(n, node.depth, node.counts)) {
            const std::size_t index = append_leaf(n, std::move(node.counts));
            stack.pop_back();
            return index;
        }
        if (!node.hist) {
            node.hist = pool_.acquire();
            build(*node.hist, rows);
        }

        const auto scoring_start = stats_ ? Clock::now() : Clock::time_point{};
        BinaryNodeScoring scoring{node.counts,
                                  n,
                                  impurity(node.counts, n, growth_.criterion),
                                  growth_.criterion,
                                  options_.min_samples_leaf,
                                  growth_.tree_type};
        if (growth_.tree_type == TreeType::Randomized) {
            const RowHash hash = random_threshold_row_hash(rows);
            scoring.row_hash_power = hash.power;
            scoring.row_hash = hash.sum;
        }
        // Without max_features every feature is a candidate whatever the seed,
        // so the node seed (a pass over the node's rows) is only computed
        // when it picks the candidates.
        const std::uint64_t seed =
            options_.max_features ? node_seed(node.depth, options_.seed, kClassifierNodeSalt, rows) : 0;
        const std::vector<std::size_t> candidates =
            candidate_features(growth_.table.binned_feature_count(), options_.max_features, seed);
        const ClassHistogramBlock& hist = *node.hist;
        std::optional<SplitCandidate> best =
            best_candidate(parallel_map(threads_for_work(growth_.threads, candidates.size() * scoring_cost_per_feature()),
                                        candidates.size(), [&](std::size_t i) {
                const std::size_t feature = candidates[i];
                return score_binary_split_choice_from_hist(feature, hist.feature(feature), scoring);
            }));
        if (stats_) stats_->scoring_seconds += std::chrono::duration<double>(Clock::now() - scoring_start).count();

        // A winning canary means chance explains the best split: stop here.
        if (!best || growth_.table.is_canary_binned_feature(best->feature_index) || !(best->score > 0)) {
            const std::size_t index = append_leaf(n, std::move(node.counts));
            stack.pop_back();
            return index;
        }

        // The children's class counts, read off the winner's histogram before
        // the block is reused for a child.
        ClassCounts left_counts(growth_.n_classes, 0);
        std::uint64_t left_total = 0;
        const ClassFeatureHistogram winner = hist.feature(best->feature_index);
        for (std::size_t b = 0; b <= best->threshold_bin; ++b) left_total += add_bin(winner, b, left_counts);
        ClassCounts right_counts(growth_.n_classes, 0);
        subtract_counts(node.counts, left_counts, right_counts);

        const auto partition_start = stats_ ? Clock::now() : Clock::time_point{};
        const std::uint32_t threshold = best->threshold_bin;
        const std::size_t k = partition_rows_by_bin(rows, builder_.view(best->feature_index), threshold);
        if (stats_) stats_->partition_seconds += std::chrono::duration<double>(Clock::now() - partition_start).count();
        assert(k == left_total);
        (void)left_total;

        // Child histograms. Only children that will search for a split need
        // them; if either does, the smaller child is built (its rows are the
        // fewest to scan) and the larger is the parent minus it, in place.
        const std::size_t child_depth = node.depth + 1;
        const bool left_needs = !leaf_by_rule(k, child_depth, left_counts);
        const bool right_needs = !leaf_by_rule(n - k, child_depth, right_counts);
        ClassHistogramPool::Lease left_hist;
        ClassHistogramPool::Lease right_hist;
        if (left_needs || right_needs) {
            const BuiltChild built_side = choose_built_child(k, n - k);
            const bool built_is_left = built_side == BuiltChild::Left;
            ClassHistogramPool::Lease built = pool_.acquire();
            build(*built, built_is_left ? rows.first(k) : rows.subspan(k));
            ClassHistogramPool::Lease larger;
            if (built_is_left ? right_needs : left_needs) {
                node.hist->subtract(*built);
                if (stats_) stats_->histogram_subtractions += 1;
                larger = std::move(node.hist);
            }
            if (!(built_is_left ? left_needs : right_needs)) built.reset();
            (built_is_left ? left_hist : right_hist) = std::move(built);
            (built_is_left ? right_hist : left_hist) = std::move(larger);
        }
        node.hist.reset();
        // The right child's block waits for the whole left subtree; past the
        // budget it is rebuilt from its rows instead.
        if (right_hist && pool_.blocks_in_use() > max_live_blocks_) right_hist.reset();

        node.split = true;
        node.choice = *best;
        node.impurity = scoring.parent_impurity;
        node.mid = node.begin + k;
        node.right_counts = std::move(right_counts);
        node.right_hist = std::move(right_hist);
        // Pushing invalidates `node`.
        stack.push_back(Frame::enter(node.begin, node.mid, child_depth, std::move(left_counts), std::move(left_hist)));
        return std::nullopt;
    }

    // A subtree rooted at stack.back()'s child has been appended at `index`:
    // start the right sibling, or append the finished split and go up.
    void finish(std::vector<Frame>& stack, std::size_t index) {
        while (!stack.empty()) {
            Frame& parent = stack.back();
            if (!parent.left_child) {
                parent.left_child = index;
                // Pushing invalidates `parent`.
                stack.push_back(Frame::enter(parent.mid, parent.end, parent.depth + 1, std::move(parent.right_counts),
                                             std::move(parent.right_hist)));
                return;
            }
            nodes_.push_back(TreeNode{TreeNode::BinarySplit{parent.choice.feature_index, parent.choice.threshold_bin,
                                                            *parent.left_child, index, parent.end - parent.begin,
                                                            parent.impurity, parent.choice.score,
                                                            std::move(parent.counts)}});
            index = nodes_.size() - 1;
            stack.pop_back();
        }
        root_ = index;
    }

    const ClassificationGrowth& growth_;
    const LearnerOptions& options_;
    std::vector<RowIndex>& rows_;
    BinaryGrowthStats* stats_;
    ClassHistogramBuilder builder_;
    ClassHistogramPool pool_;
    std::size_t max_live_blocks_ = 4;
    std::vector<TreeNode> nodes_;
    std::size_t root_ = 0;
};

}  // namespace

TreeStructure grow_binary_classification_tree(const ClassificationGrowth& growth, std::vector<RowIndex>& rows,
                                              BinaryGrowthStats* stats) {
    return BinaryGrower(growth, rows, stats).grow();
}

TreeStructure grow_binary_classification_tree(const ClassificationGrowth& growth, std::vector<RowIndex>& rows) {
    return grow_binary_classification_tree(growth, rows, nullptr);
}

}  // namespace kestrune
