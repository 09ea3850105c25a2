// The regression learner (Mean and Median criteria) as a policy of the binary
// grower (grow_binary.h). The Mean criterion searches moment histograms
// (HistogramSearch<MomentStats>), the Median criterion ranks each node's
// targets (MedianSearch).
//
//   - Summary: the moments (count, sum, sum of squares) of the node's targets,
//     gathered once per node in list order; nothing is handed to children,
//     whose float sums must come from their own rows in their own order.
//   - Leaf before any search: no rows, depth >= max_depth, fewer rows than
//     min_samples_split, or every target equal to the first. Whether a child
//     will search is judged by rows and depth alone (its constant targets
//     would cost a pass to find and change nothing).
//   - Score of a split (MomentScorer, Mean): SSE(total) - (SSE(left) +
//     SSE(right)), the total being the feature's observed bins summed
//     ascending; both sides need min_samples_leaf rows.
//   - Leaf: the mean (Median: the median) of its targets, the row count and
//     the variance sum_squares / n - mean^2 (value 0 and no variance without
//     rows). Split: the node's regression_loss and variance.
// Salts: node seeds 0xA11CE5E1, random thresholds 0xA11CE551.
// Used by one growth at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/train_config.h"
#include "core/tree/candidates.h"
#include "core/tree/histogram.h"
#include "core/tree/random_threshold.h"
#include "core/tree/regression_stats.h"
#include "core/tree/regression_tree_model.h"
#include "core/tree/threshold_scan.h"

namespace kestrune {

// The squared-error rule of the Mean criterion's splits.
struct SquaredErrorRule {
    std::uint64_t min_samples_leaf;

    bool qualifies(const RegressionBinStats& left, const RegressionBinStats& right) const {
        return left.count >= min_samples_leaf && right.count >= min_samples_leaf;
    }
    double gain(const RegressionBinStats& total, const RegressionBinStats& left, const RegressionBinStats& right) const {
        return squared_error_decrease(total, left, right);
    }
};

// Scores the splits of one node from moment histograms (threshold_scan.h).
using MomentScorer = SummedBinsScorer<RegressionBinStats, SquaredErrorRule>;

class RegressionLearner {
public:
    using Node = RegressionTreeNode;
    using Summary = RegressionBinStats;
    struct SplitRecord {
        double impurity;
        std::optional<double> variance;
    };
    static constexpr std::uint64_t kNodeSalt = kRegressorNodeSalt;
    static constexpr std::uint64_t kThresholdSalt = kRegressorThresholdSalt;

    // `targets` by row, all finite; it must outlive the learner.
    RegressionLearner(std::span<const double> targets, Criterion criterion, const LearnerOptions& options)
        : targets_(targets), criterion_(criterion), options_(options) {}

    RegressionBinStats enter(std::span<const RowIndex> rows, std::optional<RegressionBinStats>&& /*handed*/) {
        gather(rows);
        return accumulate_stats(gathered_);
    }
    std::span<const double> gathered() const { return gathered_; }

    bool leaf_before_search(std::size_t n, std::size_t depth, const RegressionBinStats& /*stats*/) const {
        if (too_small_or_deep(n, depth)) return true;
        return std::all_of(gathered_.begin(), gathered_.end(), [&](double v) { return v == gathered_.front(); });
    }
    bool child_needs_search(std::size_t n, std::size_t depth, const std::optional<RegressionBinStats>& /*none*/) const {
        return !too_small_or_deep(n, depth);
    }

    MomentScorer scorer(const RegressionBinStats& /*stats*/) const {
        return MomentScorer{SquaredErrorRule{options_.min_samples_leaf}};
    }
    double min_gain() const { return 0.0; }

    RegressionTreeNode leaf(RegressionBinStats&& stats) {
        const ValueAndVariance v = node_value_and_variance(stats);
        const double value = stats.count == 0 ? 0.0 : leaf_value(stats);
        return RegressionTreeNode{RegressionTreeNode::Leaf{value, stats.count, v.variance}};
    }

    template <class Search>
    std::pair<std::optional<RegressionBinStats>, std::optional<RegressionBinStats>> child_summaries(
        const RegressionBinStats& /*stats*/, const Search& /*search*/, const SplitCandidate& /*best*/) const {
        return {};
    }

    template <class Search>
    SplitRecord split_record(RegressionBinStats&& stats, const Search& /*search*/) {
        return SplitRecord{node_loss(), node_value_and_variance(stats).variance};
    }

    RegressionTreeNode split(SplitRecord&& record, const SplitCandidate& best, std::size_t left, std::size_t right,
                             std::uint64_t n) const {
        return RegressionTreeNode{RegressionTreeNode::BinarySplit{best.feature_index, best.threshold_bin, left, right,
                                                                  n, record.impurity, best.score, record.variance}};
    }

private:
    // How many rows ahead the gather prefetches: a node's rows are scattered
    // over the table, and nearly every read misses.
    static constexpr std::size_t kPrefetchRows = 32;

    void gather(std::span<const RowIndex> rows) {
        const std::size_t n = rows.size();
        gathered_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kPrefetchRows < n) __builtin_prefetch(targets_.data() + rows[i + kPrefetchRows]);
            gathered_[i] = targets_[rows[i]];
        }
    }

    bool too_small_or_deep(std::size_t n, std::size_t depth) const {
        return n == 0 || depth >= options_.max_depth || n < options_.min_samples_split;
    }

    // The mean, or for the Median criterion the median of the node's targets.
    double leaf_value(const RegressionBinStats& stats) {
        if (criterion_ == Criterion::Median) return median_of(gathered_, median_scratch_);
        return node_value_and_variance(stats).value;
    }

    // regression_loss of the node's targets: the squared error about their
    // mean (two passes), or for the Median criterion the absolute error about
    // their median.
    double node_loss() {
        if (criterion_ == Criterion::Median) return absolute_error_loss(gathered_, median_of(gathered_, median_scratch_));
        return squared_error_loss(gathered_);
    }

    std::span<const double> targets_;
    Criterion criterion_;
    const LearnerOptions& options_;
    std::vector<double> gathered_;  // the current node's targets, in list order
    std::vector<double> median_scratch_;
};

}  // namespace kestrune
