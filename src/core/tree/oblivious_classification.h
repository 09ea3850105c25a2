// The classification learner's policy for the oblivious grower
// (grow_oblivious.h): leaf states of class counts, and the scoring of one
// feature over all leaves of a level. The entry point is
// grow_oblivious_classification_tree (declared in classifier.h).
//
// What the policy plugs into the grower:
//   - leaf state: class counts, segment of the row list, class index (the
//     majority class; an empty leaf keeps its parent's);
//   - level impurity: I0, the impurity of all training rows, computed once
//     and reported by every level;
//   - stop rule: the best score must be > 0; level salt kClassifierLevelSalt.
//
// score_oblivious_split sums, over the leaves where both sides hold at least
// min_samples_leaf rows, D = n * impurity(leaf) - (n_L * impurity(L) + n_R *
// impurity(R)):
//   1. binary feature: one split (false | true); a candidate when the sum is > 0;
//   2. numeric feature: each leaf with two or more observed bins adds D of its
//      split at each of its observed bins b to an accumulator of bin b; the
//      winner is the largest accumulator > 0, ties to the larger bin;
//   3. numeric fallback, when no accumulator is > 0: every distinct bin of the
//      rows of all leaves is tried as a threshold splitting every leaf at once
//      (oblivious_thresholds.h); the largest sum > 0 wins, ties to the larger
//      bin.
// Sums run over leaves in index order, so a score never depends on threads.
// Thread-safety: scoring reads shared immutable state and its own scratch.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/tree/candidates.h"
#include "core/tree/classifier.h"

namespace kestrune {

struct ObliviousLeafState {
    ClassCounts class_counts;
    std::size_t start;  // the leaf's segment [start, end) of the row list
    std::size_t end;
    std::size_t class_index;
};

std::optional<SplitCandidate> score_oblivious_split(const ClassificationGrowth& growth, std::size_t feature,
                                                    std::span<const ObliviousLeafState> leaves,
                                                    std::span<const RowIndex> rows);

}  // namespace kestrune
