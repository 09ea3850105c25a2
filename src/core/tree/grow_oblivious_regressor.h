// Oblivious regression trees: every node of a level applies the same
// (feature, threshold) test, so a tree of d levels is d tests and 2^d leaves
// indexed by the tests' outcome bits, most significant first. The grower is
// grow_oblivious_regression_tree (declared in regressor.h).
//
// Growth, level by level over leaf states (segment of the row list, value,
// variance, count / sum / sum of squares in list order):
//   1. One leaf over all rows.
//   2. While level < max_depth:
//      a. stop when every leaf holds fewer than min_samples_split rows;
//      b. candidates: every binned feature, or a subset drawn with the level
//         seed (salt kRegressorLevelSalt);
//      c. score every candidate over all leaves (below), on the training pool
//         when threads > 1; best = largest gain, ties to the later candidate;
//      d. stop when there is no candidate, its gain is not > 0, or its
//         feature is a canary;
//      e. split every leaf, small ones included (the test is shared by the
//         whole level): partition its segment in place, leaf i yields 2i
//         (left) and 2i+1 (right). An empty child keeps its parent's value,
//         has no variance and zero sums, so a row reaching it at prediction
//         time gets the parent's answer;
//      f. append the level: impurity = the new leaves' losses summed in leaf
//         order (Mean: SSE from the accumulators; Median: sum |y - median|).
//   3. The leaf arrays come from the final leaf states.
//
// Scoring a feature (a leaf contributes to a split only when both of its
// sides hold min_samples_leaf rows; sums over leaves run in leaf order):
//   - Mean, binary: sum of SSE(leaf) - (SSE(false) + SSE(true)); when no leaf
//     contributes or the sum is not > 0, the same sum with two-pass losses.
//   - Mean, numeric: an accumulator per bin; each leaf with two or more
//     observed bins adds its decrease at each observed bin; the largest
//     accumulator > 0 wins, ties to the larger bin. When none is > 0 (SSE
//     from accumulators can cancel to nothing when targets sit far from
//     zero), the threshold search below runs with two-pass losses.
//   - Median, and that fallback: every distinct bin t of the level's rows is
//     a threshold for all leaves at once; a leaf's split at t is its split at
//     its last observed bin <= t; the largest summed gain > 0 wins, ties to
//     the larger t. Median losses come from median_search (exact sums, so the
//     sum over leaves does not depend on their order).
// Thread-safety: scoring tasks read shared state and write their own slots;
// the growth itself is owned by one thread.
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
};

}  // namespace kestrune
