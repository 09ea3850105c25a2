// train_regressor: one regression tree over a binned table.
//
//   1. A table without rows fails with EmptyTarget; otherwise the first
//      non-finite target in row order (NaN, +-inf) fails with
//      InvalidTargetValue. Nothing is grown before both checks pass.
//   2. The working row list is 0..n-1; growth partitions it in place (left
//      rows keep their order), so node seeds and random thresholds, which
//      hash the list, see the same order on every run.
//   3. Grow by tree type: binary trees (Cart, Randomized: BinaryGrower with
//      the regression learner, grow_binary.h) or an oblivious tree
//      (oblivious_regression); only the oblivious grower can fail
//      (ObliviousTreeTooDeep). Mean trees search splits on per-node
//      histograms (HistogramSearch); Median trees on the rows (MedianSearch).
//   4. Record the table's feature preprocessing and shape.
// With threads > 1 candidate features are scored (and Mean histograms built)
// in parallel on the calling thread's team; every float sum still runs in one
// task in a fixed order, so the tree is identical for every thread count.
// Re-entrant: concurrent calls share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/train_config.h"
#include "core/tree/learner_error.h"
#include "core/tree/partition.h"
#include "core/tree/regression_tree_model.h"
#include "data/table_access.h"

namespace kestrune {

std::expected<DecisionTreeRegressor, RegressionTreeError> train_regressor(const TableAccess& table,
                                                                          TreeType tree_type, Criterion criterion,
                                                                          std::size_t threads,
                                                                          const LearnerOptions& options);

// What every regression grower reads; lives for one training call.
struct RegressionGrowth {
    const TableAccess& table;
    std::span<const double> targets;  // by row; all finite
    TreeType tree_type;               // Cart, Randomized or Oblivious
    Criterion criterion;              // Mean or Median
    std::size_t threads;
    const LearnerOptions& options;
};

// Each grower takes the full row list 0..n-1 and partitions it in place.
RegressionTreeStructure grow_binary_regression_tree(const RegressionGrowth& growth, std::vector<RowIndex>& rows);
// Fails when a level would hold more leaves than fit the memory bound.
std::expected<RegressionTreeStructure, ObliviousTreeTooDeep> grow_oblivious_regression_tree(
    const RegressionGrowth& growth, std::vector<RowIndex>& rows);

}  // namespace kestrune
