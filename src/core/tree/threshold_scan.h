// The split search over one feature's histogram, written once for every
// statistics type: what differs between learners is a Scorer.
//
// A Scorer names its Summary (what one side of a split accumulates: class
// counts, moments, gradient sums) and provides:
//   - empty(), add(summary, slot, width): the empty side and one bin added;
//   - total(histogram): the node as this feature's bins describe it, the
//     parent of each of its splits;
//   - rest(total, left, right): right = total - left;
//   - qualifies(left, right): the learner's rule for both sides
//     (min_samples_leaf, and a minimum hessian where there is one);
//   - gain(total, left, right): the split's score.
// scan_histogram_split:
//   1. Binary feature: left = the false slot, right = the true slot.
//   2. Numeric, Cart: needs two observed bins; walks the observed bins
//      ascending (the last one leaves nothing on the right, so it is never a
//      threshold), keeping the first bin whose gain is strictly greater than
//      every earlier one's: the lowest bin wins ties, and a NaN gain (which
//      compares false) never wins.
//   3. Numeric, Randomized: one threshold drawn with choose_random_threshold
//      among the observed bins (the learner's salt); the left side is the
//      observed bins up to it.
// In each case nothing is offered unless both sides qualify.
// Pure over its arguments; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/train_config.h"
#include "core/tree/candidates.h"
#include "core/tree/histogram.h"
#include "core/tree/random_threshold.h"

namespace kestrune {

// The Scorer of single-cell statistics (moments, gradient sums): a feature's
// splits are scored against its observed bins summed ascending (every split
// of the feature against the same total, whatever the node's own sums), the
// right side is that total minus the left. Rule supplies qualifies(left,
// right) and gain(total, left, right).
template <class Cell, class Rule>
struct SummedBinsScorer {
    using Summary = Cell;

    Rule rule;

    Cell empty() const { return {}; }
    void add(Cell& side, const Cell* slot, std::size_t /*width*/) const { side += *slot; }
    template <class Histogram>
    Cell total(const Histogram& histogram) const {
        Cell total{};
        for (const Cell& bin : histogram.cells) {
            if (bin.count != 0) total += bin;
        }
        return total;
    }
    void rest(const Cell& total, const Cell& left, Cell& right) const { right = total - left; }
    bool qualifies(const Cell& left, const Cell& right) const { return rule.qualifies(left, right); }
    double gain(const Cell& total, const Cell& left, const Cell& right) const { return rule.gain(total, left, right); }
    std::uint64_t min_samples_leaf() const { return rule.min_samples_leaf; }
};

// What a node's split search knows besides the histograms.
struct SplitSearchRules {
    TreeType tree_type = TreeType::Cart;  // Cart or Randomized
    std::uint64_t threshold_salt = 0;     // Randomized: the learner's salt
    ThresholdRowHash row_hash;            // Randomized: the node's rows
};

template <BinStatistics S, class Scorer>
std::optional<SplitCandidate> scan_histogram_split(std::size_t feature, const FeatureHistogram<S>& histogram,
                                                   const Scorer& scorer, const SplitSearchRules& rules) {
    using Summary = typename Scorer::Summary;
    const std::size_t width = histogram.width;
    if (histogram.binary) {
        Summary left = scorer.empty();
        Summary right = scorer.empty();
        scorer.add(left, histogram.slot(0), width);
        scorer.add(right, histogram.slot(1), width);
        if (!scorer.qualifies(left, right)) return std::nullopt;
        const auto& total = scorer.total(histogram);
        return SplitCandidate{feature, scorer.gain(total, left, right), 0};
    }

    const std::size_t slots = histogram.bin_slots();
    if (rules.tree_type == TreeType::Randomized) {
        const std::vector<std::uint16_t> observed = histogram.observed_bins();
        const std::optional<std::uint16_t> threshold =
            choose_random_threshold(observed, feature, rules.threshold_salt, rules.row_hash);
        if (!threshold) return std::nullopt;
        const auto& total = scorer.total(histogram);
        Summary left = scorer.empty();
        for (std::uint16_t b : observed) {
            if (b > *threshold) break;
            scorer.add(left, histogram.slot(b), width);
        }
        Summary right = scorer.empty();
        scorer.rest(total, left, right);
        if (!scorer.qualifies(left, right)) return std::nullopt;
        return SplitCandidate{feature, scorer.gain(total, left, right), *threshold};
    }

    // The last observed bin, found from the end; two are needed.
    std::size_t last = slots;
    std::size_t observed = 0;
    for (std::size_t b = slots; b-- > 0;) {
        if (histogram.observed(b)) {
            if (observed == 0) last = b;
            if (++observed == 2) break;
        }
    }
    if (observed < 2) return std::nullopt;

    const auto& total = scorer.total(histogram);
    std::optional<SplitCandidate> best;
    double best_gain = -std::numeric_limits<double>::infinity();
    Summary left = scorer.empty();
    Summary right = scorer.empty();
    for (std::size_t b = 0; b < last; ++b) {
        if (!histogram.observed(b)) continue;
        scorer.add(left, histogram.slot(b), width);
        scorer.rest(total, left, right);
        if (!scorer.qualifies(left, right)) continue;
        const double gain = scorer.gain(total, left, right);
        if (gain > best_gain) {
            best_gain = gain;
            best = SplitCandidate{feature, gain, static_cast<std::uint16_t>(b)};
        }
    }
    return best;
}

}  // namespace kestrune
