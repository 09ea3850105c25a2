// Multiway classification trees (Id3, C45): a split node has one child per bin
// present among its rows, plus a fallback class for bins it never saw.
//
// Growth, by build_multiway_node_in_place over a segment of the row list:
//   1. Class counts and majority class of the node.
//   2. Leaf when the node is empty, depth >= max_depth, its row count is below
//      min_samples_split, or every row has the first row's class.
//   3. Node seed and candidate features as for binary trees (same salt).
//   4. Every candidate is scored by score_multiway_split_choice (gain for Id3,
//      gain ratio for C45), on the training pool when threads > 1; the best is
//      the largest score in the total order, ties to the later candidate.
//   5. Leaf when there is no candidate, the best feature is a canary, or the
//      best score is not > 0.
//   6. Otherwise the rows are placed branch by branch in ascending bin order,
//      keeping their relative order within a branch (stable counting sort
//      written back into the node's segment); each branch's segment is grown
//      at depth + 1 in ascending bin order; then the MultiwaySplit is appended
//      (fallback_class = majority class). Nodes are in post-order, root last.
//
// score_multiway_split_choice:
//   1. Branches are the observed bins of the feature among the node's rows
//      (a binary feature: bin 0 = false rows, bin 1 = true rows).
//   2. No candidate with fewer than two branches or a branch holding fewer than
//      min_samples_leaf rows.
//   3. gain = impurity(node) - sum over branches of n_b / n * impurity(branch).
//   4. Gain ratio: gain / split_info with split_info = -sum p_b log2 p_b,
//      p_b = n_b / n; no candidate when split_info is 0 (a feature that cannot
//      divide the node must not win through a 0/0).
//
// Multiway growth never reuses a feature along a path (a child holds one bin
// of its parent's feature), so the recursion is at most as deep as the number
// of binned features.
// Thread-safety: scoring reads shared immutable state only; a build is owned
// by one thread apart from the candidate scoring it fans out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/classifier.h"

namespace kestrune {

struct MultiwaySplitChoice {
    std::vector<std::uint16_t> branch_bins;  // ascending
    std::size_t feature_index;
    double score;
};

// A node as its candidate features see it; counts and impurity are computed
// once per node, not once per candidate.
struct MultiwayNodeView {
    std::span<const RowIndex> rows;
    std::span<const std::uint64_t> class_counts;
    double impurity;
};

std::optional<MultiwaySplitChoice> score_multiway_split_choice(const ClassificationGrowth& growth,
                                                               std::size_t feature, const MultiwayNodeView& node,
                                                               bool use_gain_ratio);

}  // namespace kestrune
