/*
 * Grows one oblivious regression tree for the Mean or Median criterion and returns a
 * RegressionTreeStructure holding one test per level and, in leaf order, each leaf's value, row
 * count and variance. grow_oblivious_regression_tree picks the accumulator type Sum and runs
 * ObliviousRegressionGrower::grow. Each level first gathers the targets in the current row order
 * and, for Median only, ranks each leaf's targets. It then scores the candidate features in
 * parallel through score, and split_leaves partitions every leaf's segment of the row list in
 * place by the winning test. Scoring writes only scratch it borrows per call; leaves_,
 * level_targets_, ranked_ and rows_ change only between the parallel phases.
 */
#include "core/tree/grow_oblivious_regressor.h"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/parallel.h"
#include "core/tree/candidates.h"
#include "core/tree/column_reader.h"
#include "core/tree/regression_stats.h"
#include "core/tree/median_search.h"
#include "core/tree/regressor.h"
#include "core/tree/scratch_pool.h"

namespace kestrune {
namespace {

// Working buffers for one score call, borrowed from the grower's pool so that concurrently scored
// features keep their buffers apart; Sum is the Median sweep's gain type.
template <class Sum>
struct ObliviousScratch {
    std::vector<std::uint16_t> bins;  // by position in the level's row list
    std::vector<RegressionBinStats> histogram;
    std::vector<std::uint16_t> touched;  // one leaf's observed bins
    // Mean criterion: squared-error decrease summed over leaves, indexed by threshold bin.
    std::vector<double> accumulators;
    std::vector<std::uint8_t> seen;
    std::vector<std::uint16_t> thresholds;
    // Two-pass gains of one leaf at its distinct bins, ascending, before add_leaf_gains spreads
    // them over the level thresholds.
    std::vector<ThresholdGain<double>> float_leaf_gains;
    std::vector<double> float_gains;
    std::vector<Sum> exact_gains;
    MedianSweep<Sum> sweep;
    std::vector<ThresholdGain<Sum>> sweep_gains;
};

// Adds one leaf's gains, known at its observed bins, to the gain of every
// level threshold: at threshold t the leaf splits at its last observed bin
// <= t (below its first one it has nothing on the left and adds nothing).
template <class V>
void add_leaf_gains(std::span<const std::uint16_t> thresholds, std::span<const ThresholdGain<V>> leaf,
                    std::vector<V>& gains) {
    // Both spans must be ascending by bin; p only moves forward. Thresholds {1,3,5} with leaf bins
    // {3,5}: t=1 leaves p=0 and adds nothing, t=3 takes bin 3, t=5 takes bin 5.
    std::size_t p = 0;
    for (std::size_t j = 0; j < thresholds.size(); ++j) {
        while (p < leaf.size() && leaf[p].bin <= thresholds[j]) ++p;
        // No observed bin of this leaf lies at or below the threshold.
        if (p == 0) continue;
        const ThresholdGain<V>& at = leaf[p - 1];
        if (at.contributes) gains[j] += at.gain;
    }
}

// regression_loss (two passes) of both sides of the split of one leaf at
// `threshold`, each side in list order.
std::pair<double, double> split_squared_error_losses(std::span<const double> y, std::span<const std::uint16_t> bins,
                                                     std::uint16_t threshold) {
    // Index 0 is the left side (bin <= threshold). A side without rows keeps mean 0 and loss 0.
    double sum[2] = {0.0, 0.0};
    std::uint64_t count[2] = {0, 0};
    for (std::size_t i = 0; i < y.size(); ++i) {
        const int side = bins[i] <= threshold ? 0 : 1;
        sum[side] += y[i];
        count[side] += 1;
    }
    // The second pass subtracts these means, so the loss does not come from sum-of-squares
    // differences that can cancel.
    const double mean[2] = {count[0] ? sum[0] / static_cast<double>(count[0]) : 0.0,
                            count[1] ? sum[1] / static_cast<double>(count[1]) : 0.0};
    double loss[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < y.size(); ++i) {
        const int side = bins[i] <= threshold ? 0 : 1;
        loss[side] += (y[i] - mean[side]) * (y[i] - mean[side]);
    }
    return {loss[0], loss[1]};
}

// Serves one tree. leaves_ segments index positions in rows_, and level_targets_ and the scratch
// bins use the same positions.
template <class Sum>
class ObliviousRegressionGrower {
public:
    // `scaled` is the Median criterion's view of the targets; null for Mean.
    ObliviousRegressionGrower(const RegressionGrowth& growth, std::vector<RowIndex>& rows,
                              const ScaledTargets<Sum>* scaled)
        : growth_(growth), options_(growth.options), rows_(rows), scaled_(scaled) {
        // Caches one column view per binned feature, so score and split_leaves index them by
        // feature.
        const TableAccess& table = growth.table;
        views_.reserve(table.binned_feature_count());
        for (std::size_t f = 0; f < table.binned_feature_count(); ++f) views_.push_back(table.binned_column_view(f));
    }

    // Unlike the generic grower, a canary winner just ends the tree here and no root flag is
    // returned.
    RegressionTreeStructure grow() {
        const std::size_t n = rows_.size();
        // These level-0 targets are reused by the first loop iteration.
        gather_level_targets();
        {
            const RegressionBinStats stats = accumulate_stats(level_targets_);
            const ValueAndVariance v = node_value_and_variance(stats);
            // The root's value is the median for Median and the mean for Mean; its variance always
            // comes from the stats.
            leaves_ = {RegressionLeafState{0, n, value_of(level_targets_, stats), v.variance, stats}};
        }

        RegressionTreeStructure::Oblivious tree;
        for (std::uint64_t level = 0; level < options_.max_depth; ++level) {
            const bool splittable = std::any_of(leaves_.begin(), leaves_.end(), [&](const RegressionLeafState& leaf) {
                return leaf.end - leaf.start >= options_.min_samples_split;
            });
            if (!splittable) break;
            // split_leaves reordered rows_, so the targets are regathered to match the new
            // positions.
            if (level > 0) gather_level_targets();
            if (growth_.criterion == Criterion::Median) rank_leaves();

            const std::vector<std::size_t> candidates =
                candidate_features(growth_.table.binned_feature_count(), options_.max_features,
                                   level_seed(level, options_.seed, kRegressorLevelSalt));
            // parallel_map keeps candidate order, so best_candidate's tie rule (later candidate
            // wins) does not depend on the thread count.
            const std::optional<SplitCandidate> best = best_candidate(
                parallel_map(threads_for_work(growth_.threads, n * candidates.size()), candidates.size(),
                             [&](std::size_t i) { return score(candidates[i]); }));
            // A NaN score fails the > 0 test and stops growth. A canary winner also stops it,
            // before any split.
            if (!best || !(best->score > 0.0) || growth_.table.is_canary_binned_feature(best->feature_index)) break;

            const double impurity = split_leaves(*best);
            tree.levels.push_back(RegressionLevel{best->feature_index, best->threshold_bin, n, impurity, best->score});
        }

        // The final leaves become parallel arrays; an empty leaf has count 0 and the nullopt
        // variance add_child gave it.
        tree.leaf_values.reserve(leaves_.size());
        tree.leaf_sample_counts.reserve(leaves_.size());
        tree.leaf_variances.reserve(leaves_.size());
        for (const RegressionLeafState& leaf : leaves_) {
            tree.leaf_values.push_back(leaf.value);
            tree.leaf_sample_counts.push_back(leaf.end - leaf.start);
            tree.leaf_variances.push_back(leaf.variance);
        }
        return RegressionTreeStructure{std::move(tree)};
    }

private:
    bool median() const { return growth_.criterion == Criterion::Median; }

    // Median takes the median of y through the shared median_scratch_. Mean takes the mean held in
    // stats.
    double value_of(std::span<const double> y, const RegressionBinStats& stats) {
        if (median()) return median_of(y, median_scratch_);
        return node_value_and_variance(stats).value;
    }

    void gather_level_targets() {
        level_targets_.resize(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) level_targets_[i] = growth_.targets[rows_[i]];
    }

    std::span<const double> leaf_targets(const RegressionLeafState& leaf) const {
        return std::span<const double>(level_targets_).subspan(leaf.start, leaf.end - leaf.start);
    }

    // Each leaf's targets ranked once per level, shared by every feature.
    void rank_leaves() {
        // Fresh segments each level: reused ones would keep the capacity of
        // every leaf they ever held, several times the rows in all.
        ranked_.clear();
        // ranked_[j] belongs to leaves_[j] at this level. Each task writes only its own slot. The
        // call dereferences scaled_, which is set only for Median, the only criterion that calls
        // it.
        ranked_.resize(leaves_.size());
        parallel_for(threads_for_work(growth_.threads, rows_.size()), leaves_.size(), [&](std::size_t j) {
            const RegressionLeafState& leaf = leaves_[j];
            ranked_[j].assign(std::span<const RowIndex>(rows_).subspan(leaf.start, leaf.end - leaf.start),
                              growth_.targets, *scaled_);
        });
    }

    // A binary feature uses bins 0 and 1; any other feature may use every bin up to the table's
    // numeric cap.
    std::size_t slots_of(std::size_t feature) const {
        return growth_.table.is_binary_binned_feature(feature) ? 2
                                                               : static_cast<std::size_t>(growth_.table.numeric_bin_cap());
    }

    std::optional<SplitCandidate> score(std::size_t feature) {
        const auto scratch = scratch_.borrow();
        // Bin of every row of the level, in list order, so leaf segments index it directly.
        scratch->bins.resize(rows_.size());
        visit_column_reader(views_[feature], [&](auto read, auto map) {
            for (std::size_t i = 0; i < rows_.size(); ++i) {
                scratch->bins[i] = static_cast<std::uint16_t>(read(map(rows_[i])));
            }
        });
        const std::size_t slots = slots_of(feature);
        // Median scores every feature one way; Mean takes the direct two-bin path for binary
        // features.
        if (median()) return score_median(feature, slots, *scratch);
        if (growth_.table.is_binary_binned_feature(feature)) return score_mean_binary(feature, *scratch);
        return score_mean_numeric(feature, slots, *scratch);
    }

    // Both sides need at least min_samples_leaf rows for a leaf to add its gain.
    bool contributes(std::uint64_t left, std::uint64_t right) const {
        return left >= options_.min_samples_leaf && right >= options_.min_samples_leaf;
    }

    // The only possible test is bin 0 on the left, so the returned threshold is always 0.
    std::optional<SplitCandidate> score_mean_binary(std::size_t feature, ObliviousScratch<Sum>& s) const {
        double sum = 0.0;
        bool any = false;
        for (const RegressionLeafState& leaf : leaves_) {
            if (leaf.start == leaf.end) continue;
            RegressionBinStats side[2];
            // The bin value 0 or 1 indexes the side directly.
            for (std::size_t i = leaf.start; i < leaf.end; ++i) side[s.bins[i]].add(level_targets_[i]);
            if (!contributes(side[0].count, side[1].count)) continue;
            any = true;
            sum += squared_error_decrease(leaf.stats, side[0], side[1]);
        }
        // If nothing passed or the summed gain is not positive, the gain is recomputed before the
        // feature is rejected.
        if (any && sum > 0.0) return SplitCandidate{feature, sum, 0};

        // The accumulators found nothing; their SSE may have cancelled, so
        // the losses are recomputed in two passes.
        double recomputed = 0.0;
        for (const RegressionLeafState& leaf : leaves_) {
            if (leaf.start == leaf.end) continue;
            const std::span<const std::uint16_t> bins = std::span<const std::uint16_t>(s.bins).subspan(
                leaf.start, leaf.end - leaf.start);
            // Left rows are those with bin 0; the same min_samples_leaf rule as above applies.
            const auto left = static_cast<std::uint64_t>(std::count(bins.begin(), bins.end(), std::uint16_t{0}));
            if (!contributes(left, bins.size() - left)) continue;
            const std::span<const double> y = leaf_targets(leaf);
            const auto [loss_left, loss_right] = split_squared_error_losses(y, bins, 0);
            recomputed += squared_error_loss(y) - (loss_left + loss_right);
        }
        if (recomputed > 0.0) return SplitCandidate{feature, recomputed, 0};
        return std::nullopt;
    }

    std::optional<SplitCandidate> score_mean_numeric(std::size_t feature, std::size_t slots,
                                                               ObliviousScratch<Sum>& s) const {
        // histogram starts all zero, and each leaf restores that below, so one leaf's counts never
        // reach the next.
        s.accumulators.assign(slots, 0.0);
        s.seen.assign(slots, 0);
        s.histogram.assign(slots, RegressionBinStats{});
        for (const RegressionLeafState& leaf : leaves_) {
            if (leaf.start == leaf.end) continue;
            s.touched.clear();
            for (std::size_t i = leaf.start; i < leaf.end; ++i) {
                RegressionBinStats& bin = s.histogram[s.bins[i]];
                // A bin is recorded the first time it receives a row, so touched holds each of the
                // leaf's bins once.
                if (bin.count == 0) s.touched.push_back(s.bins[i]);
                bin.add(level_targets_[i]);
            }
            // Sorted ascending so that the running left total is a prefix over bins <= b.
            std::sort(s.touched.begin(), s.touched.end());
            for (std::uint16_t b : s.touched) s.seen[b] = 1;
            // With a single observed bin, every split leaves one side empty.
            if (s.touched.size() >= 2) {
                RegressionBinStats left;
                for (std::uint16_t b : s.touched) {
                    left += s.histogram[b];
                    // The right side is the parent's stats minus the prefix; at the leaf's last
                    // bin it is empty and skipped.
                    const RegressionBinStats right = leaf.stats - left;
                    // An empty side changes nothing; adding its rounding
                    // noise could only invent a gain.
                    if (left.count == 0 || right.count == 0 || !contributes(left.count, right.count)) continue;
                    s.accumulators[b] += squared_error_decrease(leaf.stats, left, right);
                }
            }
            // Resets only the bins this leaf used, which is cheaper than clearing every slot.
            for (std::uint16_t b : s.touched) s.histogram[b] = RegressionBinStats{};
        }
        // Largest positive accumulator wins, ties going to the higher bin.
        if (const auto best = largest_positive_last_on_ties<double>(s.accumulators)) {
            return SplitCandidate{feature, s.accumulators[*best], static_cast<std::uint16_t>(*best)};
        }
        // Every accumulator was zero or negative, which may be rounding, so the gains are
        // recomputed with two-pass losses.
        return threshold_search_two_pass(feature, slots, s);
    }

    // The thresholds of the level: the distinct bins of its rows, ascending.
    void level_thresholds(std::size_t slots, ObliviousScratch<Sum>& s) const {
        // Scans every row of the level, so a threshold observed only in other leaves is still a
        // candidate.
        s.seen.assign(slots, 0);
        for (std::uint16_t b : s.bins) s.seen[b] = 1;
        s.thresholds.clear();
        for (std::size_t b = 0; b < slots; ++b) {
            if (s.seen[b] != 0) s.thresholds.push_back(static_cast<std::uint16_t>(b));
        }
    }

    // The Mean criterion's fallback: every level threshold scored with
    // two-pass losses, leaf by leaf at the leaf's own observed bins.
    std::optional<SplitCandidate> threshold_search_two_pass(std::size_t feature, std::size_t slots,
                                                                      ObliviousScratch<Sum>& s) const {
        level_thresholds(slots, s);
        s.float_gains.assign(s.thresholds.size(), 0.0);
        for (const RegressionLeafState& leaf : leaves_) {
            if (leaf.start == leaf.end) continue;
            const std::span<const std::uint16_t> bins = std::span<const std::uint16_t>(s.bins).subspan(
                leaf.start, leaf.end - leaf.start);
            const std::span<const double> y = leaf_targets(leaf);
            const double leaf_loss = squared_error_loss(y);
            // A sorted copy of the leaf's bins; each run of equal bins ends at the count of rows
            // with bin <= b.
            s.touched.assign(bins.begin(), bins.end());
            std::sort(s.touched.begin(), s.touched.end());
            s.float_leaf_gains.clear();
            std::uint64_t left = 0;
            for (std::size_t i = 0; i < s.touched.size();) {
                const std::uint16_t b = s.touched[i];
                while (i < s.touched.size() && s.touched[i] == b) ++i;
                left = i;
                // Each distinct bin is recorded even when it does not contribute, so
                // add_leaf_gains can use it as the split point.
                ThresholdGain<double> at{b, left, contributes(left, bins.size() - left), 0.0};
                if (at.contributes) {
                    const auto [loss_left, loss_right] = split_squared_error_losses(y, bins, b);
                    at.gain = leaf_loss - (loss_left + loss_right);
                }
                s.float_leaf_gains.push_back(at);
            }
            add_leaf_gains<double>(s.thresholds, s.float_leaf_gains, s.float_gains);
        }
        // No positive gain at any threshold means this feature offers no split.
        const auto best = largest_positive_last_on_ties<double>(s.float_gains);
        if (!best) return std::nullopt;
        return SplitCandidate{feature, s.float_gains[*best], s.thresholds[*best]};
    }

    std::optional<SplitCandidate> score_median(std::size_t feature, std::size_t slots,
                                                         ObliviousScratch<Sum>& s) const {
        // Thresholds and gains come from every row of the level; ranked_ must already hold this
        // level's leaves.
        level_thresholds(slots, s);
        s.exact_gains.assign(s.thresholds.size(), Sum{});
        for (std::size_t j = 0; j < leaves_.size(); ++j) {
            const RegressionLeafState& leaf = leaves_[j];
            if (leaf.start == leaf.end) continue;
            const std::span<const std::uint16_t> bins = std::span<const std::uint16_t>(s.bins).subspan(
                leaf.start, leaf.end - leaf.start);
            // The sweep writes this leaf's gains per observed bin into sweep_gains, honouring
            // min_samples_leaf.
            s.sweep.run(ranked_[j], bins, slots, options_.min_samples_leaf, s.sweep_gains);
            add_leaf_gains<Sum>(s.thresholds, s.sweep_gains, s.exact_gains);
        }
        const auto best = largest_positive_last_on_ties<Sum>(s.exact_gains);
        if (!best) return std::nullopt;
        // The gain is summed in Sum and converted back to a double score only for the winner.
        return SplitCandidate{feature, scaled_->to_double(s.exact_gains[*best]), s.thresholds[*best]};
    }

    // Splits every leaf by the chosen test and returns the level's impurity.
    double split_leaves(const SplitCandidate& split) {
        // Leaf i yields children 2i (left) and 2i+1 (right), which keeps the leaf index equal to
        // the test bits.
        std::vector<RegressionLeafState> next;
        next.reserve(2 * leaves_.size());
        double impurity = 0.0;
        const std::uint32_t threshold = split.threshold_bin;
        visit_column_reader(views_[split.feature_index], [&](auto read, auto map) {
            for (const RegressionLeafState& leaf : leaves_) {
                const std::span<RowIndex> own(rows_.data() + leaf.start, leaf.end - leaf.start);
                // The left part gets the rows whose bin is <= threshold, and k counts them; it is
                // the same test the scorers used.
                const std::size_t k =
                    partition_rows(own, [&](RowIndex r) { return read(map(r)) <= threshold; });
                // The level impurity is the sum of the children's losses.
                impurity += add_child(next, leaf, leaf.start, leaf.start + k);
                impurity += add_child(next, leaf, leaf.start + k, leaf.end);
            }
        });
        leaves_ = std::move(next);
        return impurity;
    }

    // Appends the child over rows [start, end) and returns its loss.
    double add_child(std::vector<RegressionLeafState>& next, const RegressionLeafState& parent, std::size_t start,
                     std::size_t end) {
        // An empty child predicts its parent's value, has no variance, and adds no loss.
        if (start == end) {
            next.push_back(RegressionLeafState{start, end, parent.value, std::nullopt, RegressionBinStats{}});
            return 0.0;
        }
        child_targets_.resize(end - start);
        // Targets are read through rows_ because level_targets_ still follows the row order before
        // this split.
        for (std::size_t i = start; i < end; ++i) child_targets_[i - start] = growth_.targets[rows_[i]];
        const RegressionBinStats stats = accumulate_stats(child_targets_);
        const double value = value_of(child_targets_, stats);
        next.push_back(
            RegressionLeafState{start, end, value, node_value_and_variance(stats).variance, stats});
        // Median measures absolute error about the child's median; Mean measures the squared error
        // from its stats.
        return median() ? absolute_error_loss(child_targets_, value) : sse(stats);
    }

    const RegressionGrowth& growth_;
    const LearnerOptions& options_;
    std::vector<RowIndex>& rows_;
    const ScaledTargets<Sum>* scaled_;
    std::vector<BinnedColumnView> views_;
    std::vector<RegressionLeafState> leaves_;
    std::vector<double> level_targets_;  // targets of rows_ in list order, for this level
    std::vector<RankedSegment<Sum>> ranked_;  // per leaf; Median only
    // Reused buffer holding one child's targets, so add_child does not allocate for each child.
    std::vector<double> child_targets_;
    std::vector<double> median_scratch_;
    // score borrows from this pool for each call.
    ScratchPool<ObliviousScratch<Sum>> scratch_;
};

}  // namespace

// Partitions rows in place; on return the leaf segments, in leaf order, tile it.
RegressionTreeStructure grow_oblivious_regression_tree(const RegressionGrowth& growth, std::vector<RowIndex>& rows) {
    if (growth.criterion == Criterion::Median) {
        // The scaled targets live in this frame for the whole grow call, so the pointer held by
        // the grower stays valid.
        const MedianTargets scaled = scale_targets_for_median_search(growth.targets);
        return std::visit(
            [&](const auto& exact_or_float) {
                using Sum = typename std::remove_cvref_t<decltype(exact_or_float.values)>::value_type;
                return ObliviousRegressionGrower<Sum>(growth, rows, &exact_or_float).grow();
            },
            scaled);
    }
    // Mean needs no scaled targets, so it passes null and sums in double.
    return ObliviousRegressionGrower<double>(growth, rows, nullptr).grow();
}

}  // namespace kestrune
