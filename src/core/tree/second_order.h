// train_second_order_regressor: one regression tree grown from per-row
// gradients and hessians (what one boosting iteration fits).
//
//   1. Validation, first failure returned, before anything is grown (see
//      SecondOrderRegressionTreeError): rows, list lengths, the three
//      regularisation settings, gradients, then hessians row by row.
//   2. Gradient i and hessian i belong to row i of the table (a sampled view's
//      position); the row list 0..n-1 is partitioned in place as it grows.
//   3. Cart and Randomized trees grow with the binary grower over (count, G,
//      H) histograms, Oblivious trees with the oblivious grower; both through
//      the second-order learner policies (second_order_learner.h): leaves
//      predict the Newton step -G / (H + l2) (0 when H + l2 <= 0), splits
//      maximise score(L) + score(R) - score(parent) with score(G, H) =
//      0.5 G^2 / (H + l2), both sides need min_samples_leaf rows and a hessian
//      sum of min_sum_hessian_in_leaf, and a split must gain more than
//      min_gain_to_split.
//   4. The tree is a DecisionTreeRegressor with criterion Mean (its nodes are
//      read like any regression tree's) and no variances; root_canary_stop
//      says whether a canary won at the root (boosting stops on it).
// With threads > 1 candidate features are scored in parallel; the tree is
// identical for every thread count. Re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/train_config.h"
#include "core/tree/learner_error.h"
#include "core/tree/regression_tree_model.h"
#include "data/table_access.h"

namespace kestrune {

struct SecondOrderOptions {
    std::optional<std::uint64_t> max_features;
    std::uint64_t max_depth = DEFAULT_MAX_DEPTH;
    std::uint64_t min_samples_split = DEFAULT_MIN_SAMPLES_SPLIT;
    std::uint64_t min_samples_leaf = DEFAULT_MIN_SAMPLES_LEAF;
    std::uint64_t seed = 0;
    double l2_regularization = 1.0;        // added to every hessian sum
    double min_sum_hessian_in_leaf = 0.001;  // both sides of a split need this much
    double min_gain_to_split = 0.0;        // a split must gain strictly more

    bool operator==(const SecondOrderOptions&) const = default;
};

struct SecondOrderTree {
    DecisionTreeRegressor model;
    bool root_canary_stop = false;
};

// tree_type: Cart, Randomized or Oblivious.
std::expected<SecondOrderTree, SecondOrderRegressionTreeError> train_second_order_regressor(
    const TableAccess& table, std::span<const double> gradients, std::span<const double> hessians, TreeType tree_type,
    std::size_t threads, const SecondOrderOptions& options);

}  // namespace kestrune
