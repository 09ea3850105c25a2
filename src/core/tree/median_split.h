// The Median criterion's split search of a binary regression node: no
// histograms, the node's targets ranked once (RankedSegment, median_search.h)
// and every candidate feature scored from the node's bins.
//
// score_median_split (msl = min_samples_leaf; both sides need msl rows):
//   1. Binary feature: the one split false | true.
//   2. Randomized: the distinct bins of the node, ascending (in O(n + slots)
//      or O(n log n), whichever is smaller: a small node of a finely binned
//      column must not pay for every possible bin), one of them drawn with
//      choose_random_threshold; one split scored with fixed_split_gain.
//   3. Cart: MedianSweep gives the gain of every threshold; the largest wins,
//      ties to the larger bin. Gains are exact where the targets allow it
//      (median_search.h), so a tie is a true tie.
// MedianSearch plugs this search into the binary grower: prepare ranks a
// node's targets, score reads one feature's bins into borrowed scratch, and
// nothing is handed to children.
// Thread-safety: score may run concurrently for different features (each task
// borrows its own scratch); prepare runs alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/tree/candidates.h"
#include "core/tree/median_search.h"
#include "core/tree/scratch_pool.h"
#include "core/tree/threshold_scan.h"
#include "data/table_access.h"

namespace kestrune {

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
std::optional<SplitCandidate> score_median_split(std::size_t feature, bool binary, std::span<const std::uint16_t> bins,
                                                 std::size_t slots, const RankedSegment<Sum>& segment,
                                                 const ScaledTargets<Sum>& scaled, std::uint64_t min_samples_leaf,
                                                 const SplitSearchRules& rules, MedianScratch<Sum>& scratch);

template <class Sum>
class MedianSearch {
public:
    // Nothing is handed from a node to its children.
    struct Hand {
        explicit operator bool() const { return false; }
    };

    // `targets` by row; table and targets must outlive the search.
    MedianSearch(const TableAccess& table, std::span<const double> targets, const ScaledTargets<Sum>& scaled);

    const BinnedColumnView& view(std::size_t feature) const { return views_[feature]; }

    void prepare(Hand&, std::span<const RowIndex> rows, std::span<const double> /*gathered*/) {
        segment_.assign(rows, targets_, scaled_);
        rows_ = rows;
    }

    // `scorer` supplies min_samples_leaf.
    template <class Scorer>
    std::optional<SplitCandidate> score(std::size_t feature, const Scorer& scorer, const SplitSearchRules& rules) {
        return score_feature(feature, scorer.min_samples_leaf(), rules);
    }

    // A feature's search passes over the node's rows a few times.
    std::size_t scoring_work(std::size_t rows, std::size_t candidates) const { return candidates * rows; }

    std::pair<Hand, Hand> children(Hand&, std::span<const RowIndex>, std::size_t, bool, bool) { return {}; }

private:
    std::optional<SplitCandidate> score_feature(std::size_t feature, std::uint64_t min_samples_leaf,
                                                const SplitSearchRules& rules);

    const TableAccess& table_;
    std::span<const double> targets_;
    const ScaledTargets<Sum>& scaled_;
    std::vector<BinnedColumnView> views_;
    RankedSegment<Sum> segment_;
    std::span<const RowIndex> rows_;
    ScratchPool<MedianScratch<Sum>> scratch_;
};

extern template class MedianSearch<ExactSum>;
extern template class MedianSearch<double>;

}  // namespace kestrune
