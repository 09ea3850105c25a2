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
// walk_observed_bins serves the per-bin accumulators that come first: one
// leaf's rows summed per bin, then its observed bins walked ascending with the
// left side's sums.
// Leaves are added in leaf order, so a sum never depends on threads.
// Pure functions; thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/candidates.h"

namespace kestrune {

// One leaf's rows (bins[i], values[i] in list order) summed per bin, then, when
// at least two bins hold rows, at_bin(b, left) for each observed bin b
// ascending, `left` summing the bins up to b. `histogram` (a cell per bin)
// must be all empty on entry and is again on return; `touched` is scratch.
template <class Cell, class Value, class AtBin>
void walk_observed_bins(std::span<const std::uint16_t> bins, std::span<const Value> values,
                        std::vector<Cell>& histogram, std::vector<std::uint16_t>& touched, AtBin&& at_bin) {
    touched.clear();
    for (std::size_t i = 0; i < bins.size(); ++i) {
        Cell& bin = histogram[bins[i]];
        if (bin.count == 0) touched.push_back(bins[i]);
        bin.add(values[i]);
    }
    std::sort(touched.begin(), touched.end());
    if (touched.size() >= 2) {
        Cell left{};
        for (std::uint16_t b : touched) {
            left += histogram[b];
            at_bin(b, left);
        }
    }
    for (std::uint16_t b : touched) histogram[b] = Cell{};
}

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
