// Binary growth of regression trees (Cart, Randomized): the pieces behind
// grow_binary_regression_tree (declared in regressor.h), exposed for tests
// and benchmarks.
//
// One node (rows, depth, histograms handed down or none):
//   1. Gather the node's targets once, in list order; value = mean (Mean) or
//      median (Median), variance = sum_squares / n - mean^2.
//   2. Leaf when it has no rows (value 0, no variance), depth >= max_depth,
//      fewer rows than min_samples_split, or every target equals the first.
//   3. Mean: the histograms handed down, else built from the rows. Median:
//      the node's targets ranked once (RankedSegment).
//   4. Node seed (salt kRegressorNodeSalt) from depth, seed and the rows in
//      list order; candidate features.
//   5. Score every candidate, in parallel with threads > 1; the best has the
//      largest gain in the total order, ties to the later candidate.
//   6. Leaf when there is no candidate, the best is a canary (chance explains
//      the best split) or its gain is not > 0.
//   7. impurity = regression_loss of the rows; partition them in place.
//   8. Mean: the smaller child's histograms are built from its rows (left on
//      ties), the larger child's are the parent's minus them, in place. A
//      child that is a leaf by rule 2 needs none, but the smaller is still
//      built when the larger needs the subtraction, so the float sums never
//      depend on which children happened to be leaves.
//   9. Left subtree, right subtree, then the BinarySplit: post-order, root last.
// The recursion runs on an explicit stack, so a deep tree cannot exhaust the
// thread's stack.
//
// Scoring one feature (msl = min_samples_leaf; both sides need msl rows):
//   - Mean, binary: false | true, gain = SSE(false + true) - (SSE(false) +
//     SSE(true)).
//   - Mean, numeric: totals = the observed bins summed ascending; Cart walks
//     the observed bins ascending with right = totals - left and keeps the
//     first strictly largest gain (needs two observed bins); Randomized takes
//     bins 0..choose_random_threshold(observed bins) as the left side.
//   - Median: see median_search.h (Cart keeps the largest gain, ties to the
//     larger bin; Randomized and binary features score one split).
// Thread-safety: one growth is owned by the calling thread; only the feature
// scoring and histogram builds it fans out run concurrently, each task on its
// own features and scratch. The tree is identical for every thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/candidates.h"
#include "core/tree/median_search.h"
#include "core/tree/random_threshold.h"
#include "core/tree/regression_histogram.h"
#include "core/tree/regressor.h"

namespace kestrune {


// What scoring a feature reads besides its histogram or bins; one per node.
struct SplitRules {
    std::uint64_t min_samples_leaf;
    TreeType tree_type;         // Cart or Randomized
    ThresholdRowHash row_hash;  // Randomized only: the node's rows
};

std::optional<SplitCandidate> score_mean_split(std::size_t feature,
                                                         const RegressionFeatureHistogram& histogram,
                                                         const SplitRules& rules);

// Per-task buffers of the Median search.
template <class Sum>
struct MedianScratch {
    std::vector<std::uint16_t> bins;  // by position
    std::vector<std::uint8_t> left;   // by position
    std::vector<std::uint8_t> by_rank;
    std::vector<std::uint8_t> seen;  // by bin
    std::vector<std::uint16_t> distinct;
    MedianSweep<Sum> sweep;
    std::vector<ThresholdGain<Sum>> gains;
};

// `bins` holds the feature's bin for every position of `segment`; `slots`
// bounds them (2 for a binary feature).
template <class Sum>
std::optional<SplitCandidate> score_median_split(std::size_t feature, bool binary,
                                                           std::span<const std::uint16_t> bins, std::size_t slots,
                                                           const RankedSegment<Sum>& segment,
                                                           const ScaledTargets<Sum>& scaled, const SplitRules& rules,
                                                           MedianScratch<Sum>& scratch);

}  // namespace kestrune
