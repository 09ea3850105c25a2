// Binary growth of classification trees (Cart, Randomized): the pieces behind
// grow_binary_classification_tree (declared in classifier.h), exposed for
// tests and benchmarks.
//
// build_binary_node_in_place_with_hist, for a node (rows, depth, class counts,
// histograms handed down or none):
//   1. The majority class of the counts is the node's prediction.
//   2. Leaf when it has no rows, depth >= max_depth, fewer rows than
//      min_samples_split, or a single class.
//   3. Histograms: those handed down, else built from the node's rows.
//   4. Candidates: every binned feature, or with max_features a subset drawn
//      with the node seed (depth, seed and the rows in list order).
//   5. Score every candidate (in parallel with threads > 1) and keep the best
//      (largest score; ties to the later candidate).
//   6. Leaf when there is no candidate, the best is a canary or its score is
//      not > 0.
//   7. Partition the rows in place by the routing rule; the children's class
//      counts are read off the winning feature's histogram.
//   8. Child histograms: the smaller child (left on ties) is built, the larger
//      one is the parent's block minus it, in place. A child that will be a
//      leaf by rule 2 needs none; when neither does, nothing is built.
//   9. Left subtree, right subtree, then the BinarySplit: post-order, root last.
// The recursion runs on an explicit stack, so a deep tree cannot exhaust the
// thread's stack. Live histogram blocks are about depth + 1; past a memory
// budget a pending right child drops its block and rebuilds it from its rows
// (counts are exact either way, so the tree does not change).
//
// Randomized thresholds hash the node's rows per feature:
//   s = ((feature << 32) | 0xC1A551F1) ^ n, then s = s * M + r + 1 per row.
// The recurrence is affine, so s = s0 * M^n + sum_i (r_i + 1) M^(n-1-i): the
// row part is computed once per node and each feature costs O(1).
// The tree is identical for every thread count. A growth owns its scratch and
// is not shared; it parallelises internally when threads > 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/candidates.h"
#include "core/train_config.h"
#include "core/tree/class_histogram_block.h"
#include "core/tree/classifier.h"
#include "core/tree/partition.h"
#include "core/tree/tree_model.h"

namespace kestrune {


inline constexpr std::uint64_t kRandomThresholdSalt = 0xC1A551F1;
inline constexpr std::uint64_t kRandomThresholdMultiplier = 0x5851F42D4C957F2Dull;

// What scoring a candidate reads besides the feature's histogram; one per node.
struct BinaryNodeScoring {
    std::span<const std::uint64_t> parent_counts;
    std::uint64_t rows;  // n, the node's row count
    double parent_impurity;
    Criterion criterion;
    std::uint64_t min_samples_leaf;
    TreeType tree_type;  // Cart or Randomized
    // Randomized only: M^n and sum_i (r_i + 1) M^(n-1-i) over the node's rows.
    std::uint64_t row_hash_power = 1;
    std::uint64_t row_hash = 0;
};

// Row part of the Randomized threshold seed, for a node's rows in list order.
struct RowHash {
    std::uint64_t power;  // M^n
    std::uint64_t sum;    // sum_i (r_i + 1) M^(n-1-i)
};
RowHash random_threshold_row_hash(std::span<const RowIndex> rows);
// The seed of the Randomized threshold draw of `feature` at a node.
std::uint64_t random_threshold_seed(std::size_t feature, std::uint64_t n, const RowHash& rows);

// left = the false side, right = the true side (or the bins up to a threshold
// and the rest); no candidate when either side holds fewer than
// min_samples_leaf rows.
std::optional<SplitCandidate> score_binary_cart_split_choice_from_counts(
    std::size_t feature, const BinaryNodeScoring& node, std::span<const std::uint64_t> left_counts,
    std::uint64_t left_total, std::span<const std::uint64_t> right_counts, std::uint64_t right_total,
    std::uint16_t threshold_bin = 0);

std::optional<SplitCandidate> score_binary_split_choice_from_hist(std::size_t feature,
                                                                        const ClassFeatureHistogram& histogram,
                                                                        const BinaryNodeScoring& node);

// What a growth did, for benchmarks.
struct BinaryGrowthStats {
    std::uint64_t histogram_updates = 0;  // (row, binned feature) pairs scanned by histogram builds
    std::uint64_t histogram_builds = 0;
    std::uint64_t histogram_subtractions = 0;
    std::size_t histogram_blocks = 0;  // blocks allocated by the pool
    double histogram_seconds = 0;  // builds, including the row-group copy made by the root's
    double scoring_seconds = 0;
    double partition_seconds = 0;
};

TreeStructure grow_binary_classification_tree(const ClassificationGrowth& growth, std::vector<RowIndex>& rows,
                                              BinaryGrowthStats* stats);

}  // namespace kestrune
