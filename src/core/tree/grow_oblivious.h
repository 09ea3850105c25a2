// Oblivious classification trees: every node of a level applies the same
// (feature, threshold) test, so a tree of d levels is d tests and 2^d leaves
// indexed by the tests' outcome bits, most significant first.
//
// Growth, level by level over leaf states (class counts, segment of the row
// list, class index):
//   1. One leaf over all rows. The level impurity I0 (all training rows) is
//      computed once here and reported by every level, with the table's row
//      count as sample_count.
//   2. While level < max_depth:
//      a. stop when no leaf holds min_samples_split rows;
//      b. candidates: every binned feature, or a subset drawn with the level
//         seed (salt kClassifierLevelSalt);
//      c. score every candidate with score_oblivious_split, on the training
//         pool when threads > 1; best = largest score, ties to the later
//         candidate;
//      d. stop when there is no candidate, the best score is not > 0, or the
//         best feature is a canary;
//      e. split every leaf, small ones included (the test is shared by the
//         whole level): partition its segment in place, false or bin <=
//         threshold to the left; leaf i yields leaves 2i and 2i+1. A child
//         without rows keeps its parent's class index, so a row reaching it at
//         prediction time gets the parent's answer;
//      f. append the level.
//   3. The leaf arrays come from the final leaf states.
//
// score_oblivious_split sums, over the leaves where both sides hold at least
// min_samples_leaf rows, D = n * impurity(leaf) - (n_L * impurity(L) + n_R *
// impurity(R)):
//   - binary feature: one split (false | true); a candidate when the sum is > 0;
//   - numeric feature: each leaf with two or more observed bins adds D of its
//     split at each of its observed bins b to an accumulator of bin b; the
//     winner is the largest accumulator > 0, ties to the larger bin;
//   - numeric fallback, when no accumulator is > 0: every distinct bin of the
//     rows of all leaves is tried as a threshold splitting every leaf at once;
//     the largest sum > 0 wins, ties to the larger bin.
// Sums run over leaves in index order, so a score never depends on threads.
// Thread-safety: scoring reads shared immutable state; growth is owned by one
// thread apart from the scoring it fans out.
#pragma once

#include <cstddef>
#include <cstdint>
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


std::optional<SplitCandidate> score_oblivious_split(const ClassificationGrowth& growth,
                                                             std::size_t feature,
                                                             std::span<const ObliviousLeafState> leaves,
                                                             std::span<const RowIndex> rows);

}  // namespace kestrune
