// The regression learner's policies for the oblivious grower
// (grow_oblivious.h), one per criterion, resolved once per training call by
// grow_oblivious_regression_tree (declared in regressor.h).
//
// Shared by both criteria:
//   - leaf state: segment of the row list, value, variance, count / sum / sum
//     of squares of its targets in list order, and its loss; an empty leaf
//     keeps its parent's value, has no variance, zero sums and loss 0;
//   - level impurity: the new leaves' losses summed in leaf order;
//   - stop rule: the best gain must be > 0; level salt kRegressorLevelSalt.
// Mean leaves take the mean and the SSE from their accumulators; Median
// leaves the median and sum |y - median|.
//
// Scoring a feature (a leaf contributes to a split only when both of its
// sides hold min_samples_leaf rows; sums over leaves run in leaf order):
//   1. Each level, Mean gathers the targets in row-list order and Median
//      ranks every leaf's targets once (median_search), for all features.
//   2. Mean, binary: sum of SSE(leaf) - (SSE(false) + SSE(true)); when no leaf
//      contributes or the sum is not > 0, the same sum with two-pass losses.
//   3. Mean, numeric: an accumulator per bin; each leaf with two or more
//      observed bins adds its decrease at each observed bin; the largest
//      accumulator > 0 wins, ties to the larger bin. When none is > 0 (SSE
//      from accumulators can cancel to nothing when targets sit far from
//      zero), the cross-leaf threshold search (oblivious_thresholds.h) runs
//      with two-pass losses.
//   4. Median: the cross-leaf threshold search over every distinct bin of the
//      level's rows, binary features included, with each leaf's gains from a
//      median sweep (exact sums, so the sum over leaves does not depend on
//      their order).
// Thread-safety: scoring tasks read shared state and borrow their own
// scratch; the growth itself is owned by one thread.
#pragma once

#include <cstddef>
#include <optional>

#include "core/tree/regression_stats.h"

namespace kestrune {

struct RegressionLeafState {
    std::size_t start;  // the leaf's segment [start, end) of the row list
    std::size_t end;
    double value;
    std::optional<double> variance;  // absent for an empty leaf
    RegressionBinStats stats;        // of the leaf's rows, in list order
    double loss;                     // the criterion's loss of the leaf's rows
};

}  // namespace kestrune
