/*
 * Grows one binary regression tree over a row list and reorders that list in place, so each node
 * owns a contiguous range [begin, end). BinaryRegressionGrower drives an explicit stack of Frames.
 * expand gathers a node's targets, makes it a leaf or splits it and pushes the left child. finish
 * appends finished nodes in post-order and starts each right sibling. The split search is a
 * strategy. MeanSearch hands per-node histogram blocks from parent to children and derives the
 * larger child's block by subtraction. MedianSearch ranks the node's targets once and reads each
 * feature's bins directly. Each strategy needs prepare for a node before score, and children after
 * partitioning.
 */
#include "core/tree/grow_binary_regressor.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>
#include <variant>

#include "core/parallel.h"
#include "core/tree/candidates.h"
#include "core/tree/class_histogram_block.h"  // choose_built_child
#include "core/tree/column_reader.h"
#include "core/tree/regression_stats.h"
#include "core/tree/scratch_pool.h"

namespace kestrune {

// Scores one feature for the mean criterion by the decrease in squared error, using only the
// feature's histogram; the threshold bin sends bins <= threshold left.
std::optional<SplitCandidate> score_mean_split(std::size_t feature,
                                                         const RegressionFeatureHistogram& histogram,
                                                         const SplitRules& rules) {
    const std::span<const RegressionBinStats> bins = histogram.bins;
    const std::uint64_t msl = rules.min_samples_leaf;
    // A binary column has exactly two slots, so the only split is bin 0 left and bin 1 right, with
    // threshold 0.
    if (histogram.binary) {
        const RegressionBinStats& no = bins[0];
        const RegressionBinStats& yes = bins[1];
        if (no.count < msl || yes.count < msl) return std::nullopt;
        return SplitCandidate{feature, squared_error_decrease(no + yes, no, yes), 0};
    }

    // Empty bins add nothing, so total is the node's own statistics; observed counts the bins that
    // can serve as thresholds.
    RegressionBinStats total;
    std::size_t observed = 0;
    for (const RegressionBinStats& bin : bins) {
        if (bin.count == 0) continue;
        total += bin;
        ++observed;
    }

    // The candidate thresholds are the non-empty bins in ascending order; choose_random_threshold
    // picks one from the feature and the node's row hash.
    if (rules.tree_type == TreeType::Randomized) {
        std::vector<std::uint16_t> candidates;
        candidates.reserve(observed);
        for (std::size_t b = 0; b < bins.size(); ++b) {
            if (bins[b].count != 0) candidates.push_back(static_cast<std::uint16_t>(b));
        }
        const std::optional<std::uint16_t> threshold = choose_random_threshold(candidates, feature, rules.row_hash);
        if (!threshold) return std::nullopt;
        RegressionBinStats left;
        // Candidates ascend, so the loop stops at the first bin above the threshold: with
        // non-empty bins 2, 5 and 9 and threshold 5, left holds bins 2 and 5 and right holds bin
        // 9.
        for (std::uint16_t b : candidates) {
            if (b > *threshold) break;
            left += bins[b];
        }
        const RegressionBinStats right = total - left;
        if (left.count < msl || right.count < msl) return std::nullopt;
        return SplitCandidate{feature, squared_error_decrease(total, left, right), *threshold};
    }

    // With fewer than two non-empty bins, every threshold puts all rows on one side.
    if (observed < 2) return std::nullopt;
    // Keep-first-strict-max: the lowest bin wins ties, and a NaN gain (which
    // compares false) never wins.
    std::optional<SplitCandidate> best;
    double best_gain = -std::numeric_limits<double>::infinity();
    RegressionBinStats left;
    // Each non-empty bin b is tried as the threshold, sending bins <= b left: with counts 3, 0, 4,
    // 2 and min_samples_leaf 2, b = 0 gives 3 | 6, b = 2 gives 7 | 2, and b = 3 gives 9 | 0, which
    // is rejected.
    for (std::size_t b = 0; b < bins.size(); ++b) {
        if (bins[b].count == 0) continue;
        left += bins[b];
        const RegressionBinStats right = total - left;
        if (left.count < msl || right.count < msl) continue;
        const double gain = squared_error_decrease(total, left, right);
        if (gain > best_gain) {
            best_gain = gain;
            best = SplitCandidate{feature, gain, static_cast<std::uint16_t>(b)};
        }
    }
    return best;
}

// Scores one feature for the median criterion. bins holds the node's rows' bins in list order,
// aligned with the ranked segment, and gains are computed in Sum and converted through scaled.
template <class Sum>
std::optional<SplitCandidate> score_median_split(std::size_t feature, bool binary,
                                                           std::span<const std::uint16_t> bins, std::size_t slots,
                                                           const RankedSegment<Sum>& segment,
                                                           const ScaledTargets<Sum>& scaled, const SplitRules& rules,
                                                           MedianScratch<Sum>& scratch) {
    const std::size_t n = bins.size();
    const std::uint64_t msl = rules.min_samples_leaf;
    // Marks each row 1 (left) or 0 (right) in list order, enforces min_samples_leaf on both sides,
    // then asks fixed_split_gain for the exact gain of that partition.
    const auto split_at = [&](std::uint16_t threshold) -> std::optional<SplitCandidate> {
        scratch.left.resize(n);
        std::uint64_t left_count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const bool left = bins[i] <= threshold;
            scratch.left[i] = left ? 1 : 0;
            left_count += left ? 1 : 0;
        }
        if (left_count < msl || n - left_count < msl) return std::nullopt;
        const Sum gain = fixed_split_gain(segment, scratch.left, scratch.by_rank);
        return SplitCandidate{feature, scaled.to_double(gain), threshold};
    };
    if (binary) return split_at(0);

    if (rules.tree_type == TreeType::Randomized) {
        // The distinct bins, ascending, in O(n + slots) or O(n log n),
        // whichever is smaller: a small node of a finely binned column must
        // not pay for every possible bin.
        scratch.distinct.clear();
        // With 256 slots, a node of 100 rows uses the seen table (256 <= 400), while a node of 10
        // rows sorts its 10 bins instead.
        if (slots <= 4 * n) {
            scratch.seen.assign(slots, 0);
            for (std::uint16_t b : bins) scratch.seen[b] = 1;
            for (std::size_t b = 0; b < slots; ++b) {
                if (scratch.seen[b] != 0) scratch.distinct.push_back(static_cast<std::uint16_t>(b));
            }
        } else {
            scratch.distinct.assign(bins.begin(), bins.end());
            std::sort(scratch.distinct.begin(), scratch.distinct.end());
            scratch.distinct.erase(std::unique(scratch.distinct.begin(), scratch.distinct.end()),
                                   scratch.distinct.end());
        }
        const std::optional<std::uint16_t> threshold =
            choose_random_threshold(scratch.distinct, feature, rules.row_hash);
        if (!threshold) return std::nullopt;
        return split_at(*threshold);
    }

    // The sweep fills scratch.gains with one entry per threshold; only entries marked contributes
    // are eligible.
    scratch.sweep.run(segment, bins, slots, msl, scratch.gains);
    // The largest gain, ties to the larger bin. Gains are exact (see
    // median_search.h), so a tie here is a true tie.
    const ThresholdGain<Sum>* best = nullptr;
    for (const ThresholdGain<Sum>& candidate : scratch.gains) {
        if (candidate.contributes && (best == nullptr || candidate.gain >= best->gain)) best = &candidate;
    }
    if (best == nullptr) return std::nullopt;
    return SplitCandidate{feature, scaled.to_double(best->gain), best->bin};
}

// Explicit instantiations for the two sum types the median scaling can produce, so the template
// body stays in this file.
template std::optional<SplitCandidate> score_median_split<ExactSum>(
    std::size_t, bool, std::span<const std::uint16_t>, std::size_t, const RankedSegment<ExactSum>&,
    const ScaledTargets<ExactSum>&, const SplitRules&, MedianScratch<ExactSum>&);
template std::optional<SplitCandidate> score_median_split<double>(
    std::size_t, bool, std::span<const std::uint16_t>, std::size_t, const RankedSegment<double>&,
    const ScaledTargets<double>&, const SplitRules&, MedianScratch<double>&);

namespace {

// Reads the bin of every listed row, in list order.
void read_bins(const BinnedColumnView& view, std::span<const RowIndex> rows, std::vector<std::uint16_t>& out) {
    out.resize(rows.size());
    // visit_column_reader supplies a typed reader and a row map; out[i] is the bin of rows[i],
    // keeping the bins aligned with the node's targets.
    visit_column_reader(view, [&](auto read, auto map) {
        for (std::size_t i = 0; i < rows.size(); ++i) out[i] = static_cast<std::uint16_t>(read(map(rows[i])));
    });
}

// How many rows ahead the row loops below prefetch what they read by row: a
// node's rows are scattered over the table, and nearly every read misses.
constexpr std::size_t kPrefetchRows = 32;

// Copies the targets of the listed rows in list order; a prefetch is issued only while the row
// kPrefetchRows ahead is still in the list.
void gather(std::span<const double> targets, std::span<const RowIndex> rows, std::vector<double>& out) {
    const std::size_t n = rows.size();
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kPrefetchRows < n) __builtin_prefetch(targets.data() + rows[i + kPrefetchRows]);
        out[i] = targets[rows[i]];
    }
}

// Mean criterion: per-node histograms, handed from parent to children.
class MeanSearch {
public:
    using Hand = RegressionHistogramPool::Lease;

    // Rows are packed in row groups when trees can be at least two deep, otherwise by column; the
    // pool hands out blocks with the builder's layout.
    explicit MeanSearch(const RegressionGrowth& growth)
        : growth_(growth),
          builder_(growth.table, growth.options.max_depth >= 2 ? RowPacking::RowGroups : RowPacking::Columns,
                   growth.threads),
          pool_(builder_.layout()) {}

    const BinnedColumnView& view(std::size_t feature) const { return builder_.view(feature); }

    // A node whose parent handed it a block scores from that block; otherwise, as at the root, a
    // block is built from the node's rows. current_ points into the hand's block until children
    // clears it.
    void prepare(Hand& hand, std::span<const RowIndex> rows, std::span<const double> targets) {
        if (!hand) {
            hand = pool_.acquire();
            builder_.build(*hand, rows, targets, build_threads(rows.size()));
        }
        current_ = &*hand;
    }

    std::optional<SplitCandidate> score(std::size_t feature, const SplitRules& rules) const {
        return score_mean_split(feature, current_->feature(feature), rules);
    }

    // Scoring walks a feature's bin slots once, whatever the node's size.
    std::size_t scoring_work(std::size_t /*rows*/, std::size_t candidates) const {
        // The estimate feeds threads_for_work when scoring candidates in parallel: candidates
        // times the numeric bin cap.
        return candidates * static_cast<std::size_t>(growth_.table.numeric_bin_cap());
    }

    double node_loss(std::span<const double> targets) const { return squared_error_loss(targets); }

    // Builds the child that choose_built_child picks from its own gathered targets. The other
    // child's block, when needed, is the parent's block minus the built one. For example, with k =
    // 30 of 100 rows the left block is built from 30 rows and the parent becomes the right block.
    // A child that will be a leaf by rule gets no block.
    std::pair<Hand, Hand> children(Hand& parent, std::span<const RowIndex> rows, std::size_t k, bool left_needs,
                                   bool right_needs) {
        Hand left;
        Hand right;
        if (left_needs || right_needs) {
            const bool built_is_left = choose_built_child(k, rows.size() - k) == BuiltChild::Left;
            const std::span<const RowIndex> built_rows = built_is_left ? rows.first(k) : rows.subspan(k);
            Hand built = pool_.acquire();
            gather(growth_.targets, built_rows, child_targets_);
            builder_.build(*built, built_rows, child_targets_, build_threads(built_rows.size()));
            Hand larger;
            if (built_is_left ? right_needs : left_needs) {
                // The subtraction is in place, turning the parent's block into the larger child's;
                // the parent's statistics are gone after this.
                parent->subtract(*built);
                larger = std::move(parent);
            }
            if (!(built_is_left ? left_needs : right_needs)) built.reset();
            (built_is_left ? left : right) = std::move(built);
            (built_is_left ? right : left) = std::move(larger);
        }
        // Whatever the parent still holds is released here, and current_ is cleared because the
        // block it pointed to no longer holds this node's counts.
        parent.reset();
        current_ = nullptr;
        return {std::move(left), std::move(right)};
    }

private:
    // The thread count comes from the work of a build: rows times binned features.
    std::size_t build_threads(std::size_t rows) const {
        return threads_for_work(growth_.threads, rows * builder_.layout().feature_count());
    }

    const RegressionGrowth& growth_;
    RegressionHistogramBuilder builder_;
    RegressionHistogramPool pool_;
    const RegressionHistogramBlock* current_ = nullptr;
    std::vector<double> child_targets_;
};

// Median criterion: no histograms; each node ranks its targets once and every
// feature reads the node's bins.
template <class Sum>
class MedianSearch {
public:
    // Median search hands nothing down; a Hand always tests false, so the grower's hand passing
    // does nothing.
    struct Hand {
        explicit operator bool() const { return false; }
    };

    // One column view per binned feature is made once and reused by every node.
    MedianSearch(const RegressionGrowth& growth, const ScaledTargets<Sum>& scaled)
        : growth_(growth), scaled_(scaled) {
        const TableAccess& table = growth.table;
        views_.reserve(table.binned_feature_count());
        for (std::size_t f = 0; f < table.binned_feature_count(); ++f) views_.push_back(table.binned_column_view(f));
    }

    const BinnedColumnView& view(std::size_t feature) const { return views_[feature]; }

    // Ranks the node's targets read through the rows from growth_.targets, not the gathered span,
    // and keeps the rows for read_bins in score.
    void prepare(Hand&, std::span<const RowIndex> rows, std::span<const double> targets) {
        (void)targets;
        segment_.assign(rows, growth_.targets, scaled_);
        rows_ = rows;
    }

    // score runs from parallel_map, so each call borrows its own scratch for bins, masks and gains
    // for the duration of the call.
    std::optional<SplitCandidate> score(std::size_t feature, const SplitRules& rules) {
        const auto scratch = scratch_.borrow();
        read_bins(views_[feature], rows_, scratch->bins);
        const bool binary = growth_.table.is_binary_binned_feature(feature);
        const std::size_t slots = binary ? 2 : static_cast<std::size_t>(growth_.table.numeric_bin_cap());
        return score_median_split(feature, binary, scratch->bins, slots, segment_, scaled_, rules, *scratch);
    }

    // The node's loss is the absolute error around the ranked segment's median.
    double node_loss(std::span<const double> targets) const {
        return absolute_error_loss(targets, segment_.median());
    }

    // A feature's search passes over the node's rows a few times.
    std::size_t scoring_work(std::size_t rows, std::size_t candidates) const { return candidates * rows; }

    std::pair<Hand, Hand> children(Hand&, std::span<const RowIndex>, std::size_t, bool, bool) { return {}; }

private:
    const RegressionGrowth& growth_;
    const ScaledTargets<Sum>& scaled_;
    std::vector<BinnedColumnView> views_;
    RankedSegment<Sum> segment_;
    std::span<const RowIndex> rows_;
    ScratchPool<MedianScratch<Sum>> scratch_;
};

template <class Search>
class BinaryRegressionGrower {
public:
    BinaryRegressionGrower(const RegressionGrowth& growth, std::vector<RowIndex>& rows, Search& search)
        : growth_(growth), options_(growth.options), rows_(rows), search_(search) {}

    // The root frame covers every row at depth 0 with no hand. Each expand either pushes a left
    // child or yields a leaf index, which finish carries up the stack.
    RegressionTreeStructure grow() {
        std::vector<Frame> stack;
        stack.push_back(Frame::enter(0, rows_.size(), 0, {}));
        while (!stack.empty()) {
            if (std::optional<std::size_t> leaf = expand(stack)) finish(stack, *leaf);
        }
        return RegressionTreeStructure{RegressionTreeStructure::Standard{std::move(nodes_), root_}};
    }

private:
    using Hand = typename Search::Hand;

    // One pending node: its row range and depth, and after a split the choice, the midpoint, the
    // right child's hand and, once built, the left subtree's index.
    struct Frame {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t depth = 0;
        Hand hand;  // handed down by the parent, or none
        // Set once the node has split; the right child waits here while the
        // left subtree grows.
        bool split = false;
        SplitCandidate choice{};
        double impurity = 0.0;
        std::optional<double> variance;
        std::size_t mid = 0;
        Hand right_hand;
        std::optional<std::size_t> left_child;

        static Frame enter(std::size_t begin, std::size_t end, std::size_t depth, Hand hand) {
            Frame frame;
            frame.begin = begin;
            frame.end = end;
            frame.depth = depth;
            frame.hand = std::move(hand);
            return frame;
        }
    };

    // An empty span counts as constant, but leaf_by_rule catches n == 0 first; a NaN target never
    // compares equal, so a node holding NaN is not treated as constant.
    static bool all_equal_first(std::span<const double> y) {
        return std::all_of(y.begin(), y.end(), [&](double v) { return v == y.front(); });
    }

    bool leaf_by_rule(std::size_t n, std::size_t depth) const {
        return n == 0 || depth >= options_.max_depth || n < options_.min_samples_split;
    }

    // Whether a child will become a leaf before any split search for want of
    // rows or depth. (A child with constant targets still gets histograms:
    // finding out costs a pass over its targets, and they change nothing.)
    bool child_is_leaf_by_rule(std::size_t n, std::size_t depth) const { return leaf_by_rule(n, depth); }

    // For the median criterion the leaf predicts the median of the gathered targets; otherwise it
    // predicts the value derived from the summed statistics.
    double leaf_value(const RegressionBinStats& stats) {
        if (growth_.criterion == Criterion::Median) return median_of(targets_, median_scratch_);
        return node_value_and_variance(stats).value;
    }

    // An empty node becomes a leaf with value 0.0 and count 0; its variance still comes from the
    // statistics.
    std::size_t append_leaf(const RegressionBinStats& stats) {
        const ValueAndVariance v = node_value_and_variance(stats);
        const double value = stats.count == 0 ? 0.0 : leaf_value(stats);
        nodes_.push_back(RegressionTreeNode{RegressionTreeNode::Leaf{value, stats.count, v.variance}});
        return nodes_.size() - 1;
    }

    // Grows the node on top of the stack: returns its index when it is a
    // leaf, otherwise records its split and pushes its left child.
    std::optional<std::size_t> expand(std::vector<Frame>& stack) {
        Frame& node = stack.back();
        assert(!node.split && "a split node waits in finish() for its children");
        // The span aliases this node's range of rows_, so the partition below reorders rows_
        // itself.
        const std::span<RowIndex> rows(rows_.data() + node.begin, node.end - node.begin);
        gather(growth_.targets, rows, targets_);
        const RegressionBinStats stats = accumulate_stats(targets_);
        if (leaf_by_rule(rows.size(), node.depth) || all_equal_first(targets_)) {
            const std::size_t index = append_leaf(stats);
            stack.pop_back();
            return index;
        }

        search_.prepare(node.hand, rows, targets_);
        // The row hash is computed only for Randomized trees; Cart scoring leaves it empty.
        SplitRules rules{options_.min_samples_leaf, growth_.tree_type, {}};
        if (growth_.tree_type == TreeType::Randomized) rules.row_hash = threshold_row_hash(rows);
        // Without max_features every feature is a candidate and the node seed,
        // a hash of all the node's rows, would go unused.
        const std::uint64_t seed =
            options_.max_features ? node_seed(node.depth, options_.seed, kRegressorNodeSalt, rows) : 0;
        const std::vector<std::size_t> candidates =
            candidate_features(growth_.table.binned_feature_count(), options_.max_features, seed);
        // Every candidate is scored in parallel, with the thread count sized by the search's own
        // work estimate, and best_candidate reduces the results.
        const std::optional<SplitCandidate> best =
            best_candidate(parallel_map(threads_for_work(growth_.threads,
                                                         search_.scoring_work(rows.size(), candidates.size())),
                                        candidates.size(),
                                        [&](std::size_t i) { return search_.score(candidates[i], rules); }));

        // A winning canary means chance explains the best split: stop here.
        if (!best || growth_.table.is_canary_binned_feature(best->feature_index) || !(best->score > 0)) {
            const std::size_t index = append_leaf(stats);
            // Clearing the hand releases any histogram block before the frame is popped.
            node.hand = Hand{};
            stack.pop_back();
            return index;
        }

        // The loss and variance are stored on the frame because the split node is appended only
        // after both subtrees, in finish.
        node.impurity = search_.node_loss(targets_);
        node.variance = node_value_and_variance(stats).variance;
        const std::uint32_t threshold = best->threshold_bin;
        // k is the size of the left part: afterwards rows [begin, begin + k) go left and the rest
        // go right.
        const std::size_t k = partition_rows_by_bin(rows, search_.view(best->feature_index), threshold);

        const std::size_t child_depth = node.depth + 1;
        // A child that will be a leaf by rule gets no histogram block.
        const bool left_needs = !child_is_leaf_by_rule(k, child_depth);
        const bool right_needs = !child_is_leaf_by_rule(rows.size() - k, child_depth);
        auto [left_hand, right_hand] = search_.children(node.hand, rows, k, left_needs, right_needs);

        node.split = true;
        node.choice = *best;
        node.mid = node.begin + k;
        node.right_hand = std::move(right_hand);
        // Pushing invalidates `node`.
        const std::size_t begin = node.begin;
        const std::size_t mid = node.mid;
        stack.push_back(Frame::enter(begin, mid, child_depth, std::move(left_hand)));
        return std::nullopt;
    }

    // A subtree rooted at a child of stack.back() has been appended at
    // `index`: start the right sibling, or append the finished split and go up.
    void finish(std::vector<Frame>& stack, std::size_t index) {
        // Climbs the stack. A parent without a left child takes index as its left subtree and
        // starts its right child. Otherwise index is its right subtree, so the split node is
        // appended and its index becomes the subtree finished for the next parent up. For a root
        // with two leaves, the leaves are at 0 and 1, the split at 2, and root_ = 2.
        while (!stack.empty()) {
            Frame& parent = stack.back();
            if (!parent.left_child) {
                parent.left_child = index;
                const std::size_t mid = parent.mid;
                const std::size_t end = parent.end;
                const std::size_t depth = parent.depth + 1;
                Hand hand = std::move(parent.right_hand);
                // Pushing invalidates `parent`.
                stack.push_back(Frame::enter(mid, end, depth, std::move(hand)));
                return;
            }
            nodes_.push_back(RegressionTreeNode{RegressionTreeNode::BinarySplit{
                parent.choice.feature_index, parent.choice.threshold_bin, *parent.left_child, index,
                parent.end - parent.begin, parent.impurity, parent.choice.score, parent.variance}});
            index = nodes_.size() - 1;
            stack.pop_back();
        }
        // The stack is empty only after the root has been appended, so index is the root's.
        root_ = index;
    }

    const RegressionGrowth& growth_;
    const LearnerOptions& options_;
    std::vector<RowIndex>& rows_;
    Search& search_;
    std::vector<double> targets_;  // the current node's, in list order
    std::vector<double> median_scratch_;
    std::vector<RegressionTreeNode> nodes_;
    std::size_t root_ = 0;
};

}  // namespace

// For the median criterion the targets are scaled into either exact or floating sums. Sum is taken
// from the element type of that variant's values, and a matching MedianSearch grows the tree.
RegressionTreeStructure grow_binary_regression_tree(const RegressionGrowth& growth, std::vector<RowIndex>& rows) {
    if (growth.criterion == Criterion::Median) {
        const MedianTargets scaled = scale_targets_for_median_search(growth.targets);
        return std::visit(
            [&](const auto& exact_or_float) {
                using Sum = typename std::remove_cvref_t<decltype(exact_or_float.values)>::value_type;
                MedianSearch<Sum> search(growth, exact_or_float);
                return BinaryRegressionGrower<MedianSearch<Sum>>(growth, rows, search).grow();
            },
            scaled);
    }
    MeanSearch search(growth);
    return BinaryRegressionGrower<MeanSearch>(growth, rows, search).grow();
}

}  // namespace kestrune
