// The second-order (gradient and hessian) learner as policies of the binary
// grower (grow_binary.h, over GradientStats histograms) and of the oblivious
// grower (grow_oblivious.h).
//
//   - score(G, H) = 0.5 G^2 / (H + l2) when H + l2 > 0, else 0; a split gains
//     score(left) + score(right) - score(parent). The parent of a feature's
//     splits is that feature's observed bins summed ascending (binary trees),
//     or the leaf's own sums (oblivious levels).
//   - Both sides of a split need min_samples_leaf rows and a hessian sum of
//     at least min_sum_hessian_in_leaf; a split must gain more than
//     min_gain_to_split.
//   - A node's G and H are summed over its rows in list order, once on entry;
//     a node with H <= 0 (besides no rows, depth and min_samples_split) is a
//     leaf before any search.
//   - Leaves predict -G / (H + l2) (0 when H + l2 <= 0); no variances. A
//     split records score(G, H) of its node as its impurity; an oblivious
//     level the summed score of the leaves it creates.
// Salts: the regression learner's (nodes 0xA11CE5E1, random thresholds
// 0xA11CE551, levels 0x0B11A10C).
// Used by one growth at a time (oblivious scoring borrows per-task scratch).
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
#include "core/tree/grow_oblivious.h"
#include "core/tree/histogram.h"
#include "core/tree/random_threshold.h"
#include "core/tree/regression_tree_model.h"
#include "core/tree/scratch_pool.h"
#include "core/tree/threshold_scan.h"

namespace kestrune {

// The regularisation settings every second-order rule reads.
struct NewtonRules {
    double l2_regularization;
    std::uint64_t min_samples_leaf;
    double min_sum_hessian_in_leaf;
    double min_gain_to_split;

    double score(const GradientBinStats& s) const {
        const double denominator = s.hessian + l2_regularization;
        return denominator > 0 ? 0.5 * (s.gradient * s.gradient) / denominator : 0.0;
    }
    double leaf_value(const GradientBinStats& s) const {
        const double denominator = s.hessian + l2_regularization;
        return denominator > 0 ? -s.gradient / denominator : 0.0;
    }
    double gain(const GradientBinStats& parent, const GradientBinStats& left, const GradientBinStats& right) const {
        return score(left) + score(right) - score(parent);
    }
    bool qualifies(const GradientBinStats& left, const GradientBinStats& right) const {
        return left.count >= min_samples_leaf && right.count >= min_samples_leaf &&
               left.hessian >= min_sum_hessian_in_leaf && right.hessian >= min_sum_hessian_in_leaf;
    }
};

// Scores the splits of one node from gradient histograms (threshold_scan.h).
using GradientScorer = SummedBinsScorer<GradientBinStats, NewtonRules>;

class SecondOrderLearner {
public:
    using Node = RegressionTreeNode;
    using Summary = GradientBinStats;
    struct SplitRecord {
        double impurity;
    };
    static constexpr std::uint64_t kNodeSalt = kRegressorNodeSalt;
    static constexpr std::uint64_t kThresholdSalt = kRegressorThresholdSalt;

    // `pairs` by row; it must outlive the learner.
    SecondOrderLearner(std::span<const GradientPair> pairs, const NewtonRules& rules, const LearnerOptions& options)
        : pairs_(pairs), rules_(rules), options_(options) {}

    GradientBinStats enter(std::span<const RowIndex> rows, std::optional<GradientBinStats>&& /*handed*/) {
        gathered_.resize(rows.size());
        GradientBinStats sums;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            gathered_[i] = pairs_[rows[i]];
            sums.add(gathered_[i]);
        }
        return sums;
    }
    std::span<const GradientPair> gathered() const { return gathered_; }

    bool leaf_before_search(std::size_t n, std::size_t depth, const GradientBinStats& sums) const {
        return !(sums.hessian > 0) || too_small_or_deep(n, depth);
    }
    bool child_needs_search(std::size_t n, std::size_t depth, const std::optional<GradientBinStats>& /*none*/) const {
        return !too_small_or_deep(n, depth);
    }

    GradientScorer scorer(const GradientBinStats& /*sums*/) const { return GradientScorer{rules_}; }
    double min_gain() const { return rules_.min_gain_to_split; }

    RegressionTreeNode leaf(GradientBinStats&& sums) const {
        return RegressionTreeNode{RegressionTreeNode::Leaf{rules_.leaf_value(sums), sums.count, std::nullopt}};
    }

    template <class Search>
    std::pair<std::optional<GradientBinStats>, std::optional<GradientBinStats>> child_summaries(
        const GradientBinStats& /*sums*/, const Search& /*search*/, const SplitCandidate& /*best*/) const {
        return {};
    }

    template <class Search>
    SplitRecord split_record(GradientBinStats&& sums, const Search& /*search*/) const {
        return SplitRecord{rules_.score(sums)};
    }

    RegressionTreeNode split(SplitRecord&& record, const SplitCandidate& best, std::size_t left, std::size_t right,
                             std::uint64_t n) const {
        return RegressionTreeNode{RegressionTreeNode::BinarySplit{best.feature_index, best.threshold_bin, left, right,
                                                                  n, record.impurity, best.score, std::nullopt}};
    }

private:
    bool too_small_or_deep(std::size_t n, std::size_t depth) const {
        return n == 0 || depth >= options_.max_depth || n < options_.min_samples_split;
    }

    std::span<const GradientPair> pairs_;
    const NewtonRules& rules_;
    const LearnerOptions& options_;
    std::vector<GradientPair> gathered_;  // the current node's pairs, in list order
};

struct SecondOrderLeafState {
    std::size_t start;  // the leaf's segment [start, end) of the row list
    std::size_t end;
    GradientBinStats sums;  // of the leaf's rows, in list order
};

class SecondOrderObliviousPolicy {
public:
    using LeafState = SecondOrderLeafState;
    using Structure = RegressionTreeStructure;

    // `pairs` by row; table and pairs must outlive the policy.
    SecondOrderObliviousPolicy(const TableAccess& table, std::span<const GradientPair> pairs, const NewtonRules& rules)
        : table_(table), pairs_(pairs), rules_(rules) {}

    std::uint64_t level_salt() const { return kRegressorLevelSalt; }
    double min_score_to_split() const { return rules_.min_gain_to_split; }
    std::size_t bytes_per_leaf() const {
        return sizeof(SecondOrderLeafState) + sizeof(double) + sizeof(std::uint64_t) + sizeof(std::optional<double>);
    }

    // Scoring reads pairs by position in the row list, which every level
    // partitions anew.
    void prepare_level(std::span<const RowIndex> rows, std::span<const SecondOrderLeafState> /*leaves*/) {
        level_pairs_.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) level_pairs_[i] = pairs_[rows[i]];
    }

    std::optional<SplitCandidate> score(std::size_t feature, std::span<const SecondOrderLeafState> leaves,
                                        std::span<const RowIndex> rows) const;

    SecondOrderLeafState leaf(std::span<const RowIndex> rows, std::size_t start, std::size_t end) const {
        SecondOrderLeafState state{start, end, {}};
        for (std::size_t i = start; i < end; ++i) state.sums.add(pairs_[rows[i]]);
        return state;
    }
    // An empty leaf's sums are zero: a row reaching it gets -0 / (0 + l2).
    SecondOrderLeafState empty_leaf(const SecondOrderLeafState& /*parent*/, std::size_t at) const {
        return SecondOrderLeafState{at, at, {}};
    }

    double level_impurity(std::span<const SecondOrderLeafState> leaves) const {
        double impurity = 0.0;
        for (const SecondOrderLeafState& leaf : leaves) impurity += rules_.score(leaf.sums);
        return impurity;
    }

    RegressionTreeStructure structure(std::vector<ObliviousLevelRecord> levels,
                                      std::vector<SecondOrderLeafState> leaves) const;

private:
    struct Scratch {
        std::vector<std::uint16_t> bins;  // by position in the level's row list
        std::vector<GradientBinStats> histogram;
        std::vector<std::uint16_t> touched;
        std::vector<double> accumulators;
        std::vector<std::uint8_t> valid;
    };

    const TableAccess& table_;
    std::span<const GradientPair> pairs_;
    const NewtonRules& rules_;
    std::vector<GradientPair> level_pairs_;
    mutable ScratchPool<Scratch> scratch_;  // borrowed by concurrent scoring tasks
};

}  // namespace kestrune
