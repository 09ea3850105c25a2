/*
 * Supplies the oblivious grower with regression policies for the mean and median criteria, where
 * each level applies one feature and threshold bin to every leaf. RegressionLeaves holds what both
 * policies share: leaf states built from a leaf's targets, the level impurity as the sum of leaf
 * losses, and the conversion of levels and leaves into a RegressionTreeStructure.
 * MeanObliviousPolicy copies the level's targets in list order before scoring and adds up
 * squared-error decreases from bin stats; when those give no positive gain, it recomputes the
 * losses in two passes. MedianObliviousPolicy ranks each leaf's targets once per level and has
 * MedianSweep score every threshold of each leaf. grow_oblivious_regression_tree picks the policy
 * by criterion.
 */
#include "core/tree/oblivious_regression.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/tree/candidates.h"
#include "core/tree/column_reader.h"
#include "core/tree/grow_oblivious.h"
#include "core/tree/median_search.h"
#include "core/tree/oblivious_thresholds.h"
#include "core/tree/regression_stats.h"
#include "core/tree/regressor.h"
#include "core/tree/scratch_pool.h"
#include "parallel/parallel.h"

namespace kestrune {
namespace {

// A leaf's prediction and its loss; level_impurity adds up the losses.
struct LeafValueAndLoss {
    double value;
    double loss;
};

// Mean leaves: the mean, and the SSE from the accumulators.
struct MeanLeafRule {
    // The targets and scratch are not used: the mean and the SSE come from the stats alone.
    static LeafValueAndLoss of(std::span<const double>, const RegressionBinStats& stats, std::vector<double>&) {
        return {node_value_and_variance(stats).value, sse(stats)};
    }
};

// Median leaves: the median, and sum |y - median|.
struct MedianLeafRule {
    static LeafValueAndLoss of(std::span<const double> y, const RegressionBinStats&, std::vector<double>& scratch) {
        // y is a const span, and `scratch` is handed to median_of as its working buffer.
        const double median = median_of(y, scratch);
        return {median, absolute_error_loss(y, median)};
    }
};

// The bins of `view` at the rows of the level, in list order.
void gather_bins(const BinnedColumnView& view, std::span<const RowIndex> rows, std::vector<std::uint16_t>& bins) {
    bins.resize(rows.size());
    // visit_column_reader supplies a reader and a row mapping for the view. The loop stores the
    // bin of rows[i] at bins[i], narrowed to std::uint16_t.
    visit_column_reader(view, [&](auto read, auto map) {
        for (std::size_t i = 0; i < rows.size(); ++i) bins[i] = static_cast<std::uint16_t>(read(map(rows[i])));
    });
}

// The thresholds of the level: the distinct bins of its rows, ascending.
void thresholds_of_bins(std::span<const std::uint16_t> bins, std::size_t slots, std::vector<std::uint8_t>& seen,
                        std::vector<std::uint16_t>& thresholds) {
    // seen is reset to `slots` zeros, so no marks carry over from an earlier feature. Every bin
    // must be below `slots`.
    seen.assign(slots, 0);
    for (std::uint16_t b : bins) seen[b] = 1;
    level_thresholds(seen, thresholds);
}

// `bins` must be indexed by position in the level's row list, which is how gather_bins fills it.
std::span<const std::uint16_t> leaf_bins(std::span<const std::uint16_t> bins, const RegressionLeafState& leaf) {
    return bins.subspan(leaf.start, leaf.end - leaf.start);
}

// What both criteria share: leaf states, the level impurity, the stop rule and
// the tree structure. LeafRule gives a leaf's value and loss.
template <class LeafRule>
class RegressionLeaves {
public:
    using LeafState = RegressionLeafState;
    using Structure = RegressionTreeStructure;

    explicit RegressionLeaves(const RegressionGrowth& growth) : growth_(growth) {}

    std::uint64_t level_salt() const { return kRegressorLevelSalt; }
    double min_score_to_split() const { return 0.0; }

    // Not const: the leaf's targets are copied into leaf_targets_ and median_scratch_ is reused,
    // so calls must not overlap.
    RegressionLeafState leaf(std::span<const RowIndex> rows, std::size_t start, std::size_t end) {
        leaf_targets_.resize(end - start);
        for (std::size_t i = start; i < end; ++i) leaf_targets_[i - start] = growth_.targets[rows[i]];
        const RegressionBinStats stats = accumulate_stats(leaf_targets_);
        // The rule picks the value and the loss. The variance always comes from
        // node_value_and_variance, for both criteria.
        const LeafValueAndLoss v = LeafRule::of(leaf_targets_, stats, median_scratch_);
        return RegressionLeafState{start, end, v.value, node_value_and_variance(stats).variance, stats, v.loss};
    }

    RegressionLeafState empty_leaf(const RegressionLeafState& parent, std::size_t at) const {
        // No rows: the parent's value, no variance, empty stats and a loss of 0, so the leaf adds
        // nothing to level_impurity.
        return RegressionLeafState{at, at, parent.value, std::nullopt, RegressionBinStats{}, 0.0};
    }

    // The sum of leaf losses: SSE under MeanLeafRule and absolute error under MedianLeafRule. For
    // example, losses 2.5 and 4.0 give 6.5.
    double level_impurity(std::span<const RegressionLeafState> leaves) const {
        double impurity = 0.0;
        for (const RegressionLeafState& leaf : leaves) impurity += leaf.loss;
        return impurity;
    }

    RegressionTreeStructure structure(std::vector<ObliviousLevelRecord> levels,
                                      std::vector<RegressionLeafState> leaves) const {
        RegressionTreeStructure::Oblivious tree;
        tree.levels.reserve(levels.size());
        for (const ObliviousLevelRecord& level : levels) {
            // RegressionLevel takes the threshold bin second, ahead of sample count, impurity and
            // score.
            tree.levels.push_back(RegressionLevel{level.split.feature_index, level.split.threshold_bin,
                                                  level.sample_count, level.impurity, level.split.score});
        }
        tree.leaf_values.reserve(leaves.size());
        tree.leaf_sample_counts.reserve(leaves.size());
        tree.leaf_variances.reserve(leaves.size());
        for (const RegressionLeafState& leaf : leaves) {
            tree.leaf_values.push_back(leaf.value);
            tree.leaf_sample_counts.push_back(leaf.end - leaf.start);
            tree.leaf_variances.push_back(leaf.variance);
        }
        return RegressionTreeStructure{std::move(tree)};
    }

protected:
    // The state, and the leaf's entries in the tree's three leaf arrays.
    static constexpr std::size_t kLeafBytes =
        sizeof(RegressionLeafState) + sizeof(double) + sizeof(std::uint64_t) + sizeof(std::optional<double>);

    // Both sides need at least min_samples_leaf rows; with min_samples_leaf 0, an empty side also
    // passes.
    bool contributes(std::uint64_t left, std::uint64_t right) const {
        return left >= growth_.options.min_samples_leaf && right >= growth_.options.min_samples_leaf;
    }

    const RegressionGrowth& growth_;

private:
    std::vector<double> leaf_targets_;
    std::vector<double> median_scratch_;
};

// One scoring task's buffers. They are borrowed from the policy's pool, so concurrent score calls
// do not share them.
struct MeanScratch {
    std::vector<std::uint16_t> bins;  // by position in the level's row list
    std::vector<RegressionBinStats> histogram;
    // The two-pass fallback reuses this buffer for a sorted copy of a leaf's bins, duplicates
    // included.
    std::vector<std::uint16_t> touched;  // one leaf's observed bins
    std::vector<double> accumulators;
    std::vector<std::uint8_t> seen;
    std::vector<std::uint16_t> thresholds;
    std::vector<ThresholdGain<double>> leaf_gains;
    std::vector<double> gains;
};

// regression_loss (two passes) of both sides of the split of one leaf at
// `threshold`, each side in list order.
std::pair<double, double> split_squared_error_losses(std::span<const double> y, std::span<const std::uint16_t> bins,
                                                     std::uint16_t threshold) {
    // First each side's sum and count, then the squared deviations from each side's mean.
    // Computing the loss from the targets directly avoids the cancellation of an SSE derived from
    // accumulated sums.
    double sum[2] = {0.0, 0.0};
    std::uint64_t count[2] = {0, 0};
    for (std::size_t i = 0; i < y.size(); ++i) {
        // Rows whose bin is at or below the threshold go left (index 0).
        const int side = bins[i] <= threshold ? 0 : 1;
        sum[side] += y[i];
        count[side] += 1;
    }
    // An empty side gets mean 0; with no rows, its loss stays 0.
    const double mean[2] = {count[0] ? sum[0] / static_cast<double>(count[0]) : 0.0,
                            count[1] ? sum[1] / static_cast<double>(count[1]) : 0.0};
    double loss[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < y.size(); ++i) {
        const int side = bins[i] <= threshold ? 0 : 1;
        loss[side] += (y[i] - mean[side]) * (y[i] - mean[side]);
    }
    // For example, y = {1, 2, 10} with bins {0, 1, 1} and threshold 0: the left side {1} has mean
    // 1 and loss 0, and the right side {2, 10} has mean 6 and loss 16 + 16 = 32.
    return {loss[0], loss[1]};
}

class MeanObliviousPolicy : public RegressionLeaves<MeanLeafRule> {
public:
    explicit MeanObliviousPolicy(const RegressionGrowth& growth) : RegressionLeaves(growth) {}

    std::size_t bytes_per_leaf() const { return kLeafBytes; }

    // Scoring reads targets by position in the row list, which changes as
    // every level partitions it.
    void prepare_level(std::span<const RowIndex> rows, std::span<const RegressionLeafState>) {
        // Must run before any score call of the level. score reads level_targets_ by position i,
        // which matches the bins gathered from the same rows.
        level_targets_.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) level_targets_[i] = growth_.targets[rows[i]];
    }

    std::optional<SplitCandidate> score(std::size_t feature, std::span<const RegressionLeafState> leaves,
                                        std::span<const RowIndex> rows) const {
        // The scratch belongs to this call alone; growth_ and level_targets_ are only read.
        const auto scratch = scratch_.borrow();
        gather_bins(growth_.table.binned_column_view(feature), rows, scratch->bins);
        if (growth_.table.is_binary_binned_feature(feature)) return score_binary(feature, leaves, *scratch);
        return score_numeric(feature, leaves, growth_.table.bin_slot_count(feature), *scratch);
    }

private:
    std::span<const double> leaf_targets(const RegressionLeafState& leaf) const {
        return std::span<const double>(level_targets_).subspan(leaf.start, leaf.end - leaf.start);
    }

    std::optional<SplitCandidate> score_binary(std::size_t feature, std::span<const RegressionLeafState> leaves,
                                               MeanScratch& s) const {
        double sum = 0.0;
        bool any = false;
        for (const RegressionLeafState& leaf : leaves) {
            if (leaf.start == leaf.end) continue;
            // side[0] collects bin-0 rows and side[1] bin-1 rows. A binary feature's bins must be
            // 0 or 1, since they index this two-element array.
            RegressionBinStats side[2];
            for (std::size_t i = leaf.start; i < leaf.end; ++i) side[s.bins[i]].add(level_targets_[i]);
            if (!contributes(side[0].count, side[1].count)) continue;
            any = true;
            sum += squared_error_decrease(leaf.stats, side[0], side[1]);
        }
        // Returns here only when at least one leaf contributed and the sum is positive. Otherwise
        // the recomputation runs, and it returns nothing if no leaf contributes.
        if (any && sum > 0.0) return SplitCandidate{feature, sum, 0};

        // The accumulators found nothing; their SSE may have cancelled, so
        // the losses are recomputed in two passes.
        double recomputed = 0.0;
        for (const RegressionLeafState& leaf : leaves) {
            if (leaf.start == leaf.end) continue;
            const std::span<const std::uint16_t> bins = leaf_bins(s.bins, leaf);
            // For a binary feature, the left side is the rows in bin 0.
            const auto left = static_cast<std::uint64_t>(std::count(bins.begin(), bins.end(), std::uint16_t{0}));
            if (!contributes(left, bins.size() - left)) continue;
            const std::span<const double> y = leaf_targets(leaf);
            const auto [loss_left, loss_right] = split_squared_error_losses(y, bins, 0);
            // The leaf's own two-pass SSE minus both sides' two-pass losses, all computed directly
            // from the targets.
            recomputed += squared_error_loss(y) - (loss_left + loss_right);
        }
        if (recomputed > 0.0) return SplitCandidate{feature, recomputed, 0};
        return std::nullopt;
    }

    std::optional<SplitCandidate> score_numeric(std::size_t feature, std::span<const RegressionLeafState> leaves,
                                                std::size_t slots, MeanScratch& s) const {
        // Reset per call: accumulators[b] sums, over leaves, the decrease of splitting at bin b.
        // histogram is sized to the feature's slots for walk_observed_bins.
        s.accumulators.assign(slots, 0.0);
        s.histogram.assign(slots, RegressionBinStats{});
        for (const RegressionLeafState& leaf : leaves) {
            if (leaf.start == leaf.end) continue;
            walk_observed_bins(leaf_bins(s.bins, leaf), leaf_targets(leaf), s.histogram, s.touched,
                               [&](std::uint16_t b, const RegressionBinStats& left) {
                // The right side is the leaf's stats minus the left stats reported for bin b.
                const RegressionBinStats right = leaf.stats - left;
                // An empty side changes nothing; adding its rounding noise
                // could only invent a gain.
                if (left.count == 0 || right.count == 0 || !contributes(left.count, right.count)) return;
                s.accumulators[b] += squared_error_decrease(leaf.stats, left, right);
            });
        }
        // The largest positive accumulator becomes the threshold bin, with the last index taken on
        // ties.
        if (const auto best = largest_positive_last_on_ties<double>(s.accumulators)) {
            return SplitCandidate{feature, s.accumulators[*best], static_cast<std::uint16_t>(*best)};
        }
        // No accumulator was positive, so every level threshold is rescored with losses recomputed
        // in two passes.
        return threshold_search_two_pass(feature, leaves, slots, s);
    }

    // The fallback: every level threshold scored with two-pass losses, leaf
    // by leaf at the leaf's own observed bins.
    std::optional<SplitCandidate> threshold_search_two_pass(std::size_t feature,
                                                            std::span<const RegressionLeafState> leaves,
                                                            std::size_t slots, MeanScratch& s) const {
        // Thresholds are the distinct bins of all the level's rows, not only those of one leaf.
        thresholds_of_bins(s.bins, slots, s.seen, s.thresholds);
        s.gains.assign(s.thresholds.size(), 0.0);
        for (const RegressionLeafState& leaf : leaves) {
            if (leaf.start == leaf.end) continue;
            const std::span<const std::uint16_t> bins = leaf_bins(s.bins, leaf);
            const std::span<const double> y = leaf_targets(leaf);
            // The leaf's loss before any split, computed once and reused for every bin.
            const double leaf_loss = squared_error_loss(y);
            s.touched.assign(bins.begin(), bins.end());
            // After sorting, the index where a run of equal bins ends is the number of the leaf's
            // rows at or below that bin.
            std::sort(s.touched.begin(), s.touched.end());
            s.leaf_gains.clear();
            for (std::size_t i = 0; i < s.touched.size();) {
                const std::uint16_t b = s.touched[i];
                while (i < s.touched.size() && s.touched[i] == b) ++i;
                // For example, sorted bins {1, 1, 3, 4}: b = 1 ends at i = 2, so left = 2; b = 3
                // gives left = 3; b = 4 gives left = 4 with an empty right side.
                const std::uint64_t left = i;
                ThresholdGain<double> at{b, left, contributes(left, bins.size() - left), 0.0};
                if (at.contributes) {
                    // Each contributing bin pays a full two-pass scan of the leaf, so a leaf costs
                    // its distinct bins times its rows.
                    const auto [loss_left, loss_right] = split_squared_error_losses(y, bins, b);
                    at.gain = leaf_loss - (loss_left + loss_right);
                }
                s.leaf_gains.push_back(at);
            }
            // Bins that do not contribute are still listed, with gain 0.
            add_leaf_gains<ThresholdGain<double>>(s.thresholds, s.leaf_gains, s.gains);
        }
        return best_level_threshold<double>(feature, s.thresholds, s.gains, [](double gain) { return gain; });
    }

    std::vector<double> level_targets_;  // targets of the row list in list order, for this level
    mutable ScratchPool<MeanScratch> scratch_;  // borrowed by concurrent scoring tasks
};

// The median policy's per-task buffers; gains holds one Sum per threshold of the level.
template <class Sum>
struct MedianScratch {
    std::vector<std::uint16_t> bins;  // by position in the level's row list
    std::vector<std::uint8_t> seen;
    std::vector<std::uint16_t> thresholds;
    std::vector<Sum> gains;
    // Fills leaf_gains with one leaf's gains per bin, computed from that leaf's ranked segment.
    MedianSweep<Sum> sweep;
    std::vector<ThresholdGain<Sum>> leaf_gains;
};

template <class Sum>
class MedianObliviousPolicy : public RegressionLeaves<MedianLeafRule> {
public:
    MedianObliviousPolicy(const RegressionGrowth& growth, const ScaledTargets<Sum>& scaled)
        : RegressionLeaves<MedianLeafRule>(growth), scaled_(scaled) {}

    // Adds one ranked segment per leaf, which prepare_level keeps for every leaf of the level.
    std::size_t bytes_per_leaf() const { return this->kLeafBytes + sizeof(RankedSegment<Sum>); }

    // Each leaf's targets ranked once per level, shared by every feature.
    void prepare_level(std::span<const RowIndex> rows, std::span<const RegressionLeafState> leaves) {
        // Fresh segments each level: reused ones would keep the capacity of
        // every leaf they ever held, several times the rows in all.
        ranked_.clear();
        // ranked_[j] belongs to leaves[j], so score must receive the same leaves, in the same
        // order, as this call.
        ranked_.resize(leaves.size());
        // Each task writes only its own ranked_[j]. The thread count comes from threads_for_work
        // on the level's row count.
        parallel_for(threads_for_work(this->growth_.threads, rows.size()), leaves.size(), [&](std::size_t j) {
            const RegressionLeafState& leaf = leaves[j];
            // Empty leaves are assigned an empty row span as well, so the indices stay aligned
            // with the leaves.
            ranked_[j].assign(rows.subspan(leaf.start, leaf.end - leaf.start), this->growth_.targets, scaled_);
        });
    }

    std::optional<SplitCandidate> score(std::size_t feature, std::span<const RegressionLeafState> leaves,
                                        std::span<const RowIndex> rows) const {
        const TableAccess& table = this->growth_.table;
        const auto scratch = scratch_.borrow();
        MedianScratch<Sum>& s = *scratch;
        gather_bins(table.binned_column_view(feature), rows, s.bins);
        const std::size_t slots = table.bin_slot_count(feature);
        // A single threshold list for the whole level, onto which every leaf's sweep is folded.
        thresholds_of_bins(s.bins, slots, s.seen, s.thresholds);
        // Gains are summed in Sum; best_level_threshold receives scaled_.to_double to turn a sum
        // into a double.
        s.gains.assign(s.thresholds.size(), Sum{});
        for (std::size_t j = 0; j < leaves.size(); ++j) {
            const RegressionLeafState& leaf = leaves[j];
            if (leaf.start == leaf.end) continue;
            // The sweep receives min_samples_leaf and this leaf's bins, in list order, alongside
            // its ranked segment.
            s.sweep.run(ranked_[j], leaf_bins(s.bins, leaf), slots, this->growth_.options.min_samples_leaf,
                        s.leaf_gains);
            add_leaf_gains<ThresholdGain<Sum>>(s.thresholds, s.leaf_gains, s.gains);
        }
        return best_level_threshold<Sum>(feature, s.thresholds, s.gains,
                                         [&](Sum gain) { return scaled_.to_double(gain); });
    }

private:
    const ScaledTargets<Sum>& scaled_;
    std::vector<RankedSegment<Sum>> ranked_;  // per leaf of the level
    mutable ScratchPool<MedianScratch<Sum>> scratch_;  // borrowed by concurrent scoring tasks
};

}  // namespace

std::expected<RegressionTreeStructure, ObliviousTreeTooDeep> grow_oblivious_regression_tree(
    const RegressionGrowth& growth, std::vector<RowIndex>& rows) {
    const ObliviousGrowthContext context{growth.table, growth.options, growth.threads};
    if (growth.criterion == Criterion::Median) {
        // with_median_targets builds the ScaledTargets for the targets and calls the lambda with
        // them, so the policy and the grower are instantiated for the Sum it chooses.
        return with_median_targets(growth.targets, [&]<class Sum>(const ScaledTargets<Sum>& scaled) {
            MedianObliviousPolicy<Sum> policy(growth, scaled);
            return grow_oblivious_structure(policy, context, rows);
        });
    }
    // Any criterion other than Median grows with the mean policy.
    MeanObliviousPolicy policy(growth);
    return grow_oblivious_structure(policy, context, rows);
}

}  // namespace kestrune
