// The cross-leaf threshold search of oblivious levels: one threshold t for
// every leaf at once, each leaf splitting at t as its own rows allow. Used
// where per-bin accumulators found nothing (classification, Mean) and as the
// Median criterion's only search.
//   1. level_thresholds: the candidate thresholds, the bins marked as holding
//      rows of the level, ascending.
//   2. Per leaf, the scorer lists its gains at its own observed bins,
//      ascending; add_leaf_gains spreads them over the level thresholds: at t
//      the leaf splits at its last observed bin <= t (below its first one
//      nothing goes left, and it adds nothing), and adds the gain there when
//      that split qualifies.
//   3. best_level_threshold: the largest sum > 0, ties to the larger t.
// Leaves are added in leaf order, so a sum never depends on threads.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/candidates.h"

namespace kestrune {

// Ascending bins b with marks[b] != 0, into `thresholds`.
inline void level_thresholds(std::span<const std::uint8_t> marks, std::vector<std::uint16_t>& thresholds) {
    thresholds.clear();
    for (std::size_t b = 0; b < marks.size(); ++b) {
        if (marks[b] != 0) thresholds.push_back(static_cast<std::uint16_t>(b));
    }
}

// `leaf` ascending by bin; each entry has `bin`, `contributes` (both sides
// hold min_samples_leaf rows) and `gain` (set when it contributes).
template <class LeafGain, class V>
void add_leaf_gains(std::span<const std::uint16_t> thresholds, std::span<const LeafGain> leaf, std::vector<V>& sums) {
    std::size_t p = 0;
    for (std::size_t j = 0; j < thresholds.size(); ++j) {
        while (p < leaf.size() && leaf[p].bin <= thresholds[j]) ++p;
        if (p == 0) continue;
        const LeafGain& at = leaf[p - 1];
        if (at.contributes) sums[j] += at.gain;
    }
}

// The winning threshold of summed gains; `to_score` turns a sum into a score.
template <class V, class ToScore>
std::optional<SplitCandidate> best_level_threshold(std::size_t feature, std::span<const std::uint16_t> thresholds,
                                                   std::span<const V> sums, ToScore&& to_score) {
    const std::optional<std::size_t> best = largest_positive_last_on_ties<V>(sums);
    if (!best) return std::nullopt;
    return SplitCandidate{feature, to_score(sums[*best]), thresholds[*best]};
}

}  // namespace kestrune
