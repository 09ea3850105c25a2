// The histogram-free threshold search of the Median criterion: the absolute
// error of both sides of every candidate threshold of one feature over one
// segment of rows (a node, or one leaf of an oblivious level).
//
// The loss of a set S of c targets is sum |y - median(S)|. Pairing the k =
// floor(c / 2) largest targets with the k smallest ones, every median term
// cancels, so
//     loss(S) = (sum of the k largest) - (sum of the k smallest),
// for odd and even c alike. The search needs only order statistics:
//   1. RankedSegment sorts the segment's targets once (ties by list
//      position), giving each position a rank, the sorted values and their
//      prefix sums; its loss and median follow directly.
//   2. MedianSweep, per feature: counting-sort the positions by bin, then walk
//      the bins ascending, inserting each bin's ranks into an order-statistics
//      set over ranks. After bin t the set holds the left side of threshold t;
//      the sum of its k smallest members is one descent, and the right side's
//      (the ranks not inserted) is one descent over the complement, whose
//      counts and sums are the range's size and prefix sums minus the set's.
//      Four descents per threshold: O(n log n) per feature, never a sort per
//      candidate. The set is a bitmap of ranks, 64 to a word, with a Fenwick
//      tree of (count, sum) over the words: an insert touches log(n / 64)
//      tree entries that stay in cache, and a descent ends inside one word,
//      whose members are summed bit by bit.
//   3. fixed_split_gain scores one given split (a binary feature, a random
//      threshold) with one walk over the ranks: O(n).
//
// Arithmetic. Sums are exact whenever possible: when every target is an
// integer multiple of 2^e and the largest magnitude, times the row count, fits
// comfortably in 127 bits (true for any realistic target vector), targets are
// scaled to 128-bit integers (ScaledTargets<ExactSum>) and every loss and gain
// is exact. Equal gains of different thresholds are then truly equal, so the
// tie rule (the larger threshold) decides them, not rounding; and gains summed
// over oblivious leaves do not depend on the order of summation. A gain is
// rounded to double once, at the end. Otherwise (targets spanning more than
// about a hundred binary orders of magnitude) the same code runs on doubles
// (ScaledTargets<double>), and gains within rounding of each other may be
// ordered by that rounding.
//
// Invariants: a RankedSegment and the bins given to a sweep describe the same
// positions (0 .. n-1, the segment in list order). A MedianSweep is scratch
// owned by one task; RankedSegment is read-only once assigned and may be shared
// by concurrent sweeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/tree/partition.h"

namespace kestrune {

__extension__ using ExactSum = __int128;

// The training targets as the median search adds them: y = value * 2^exponent.
template <class Sum>
struct ScaledTargets {
    std::vector<Sum> values;  // one per training row
    int exponent = 0;

    double to_double(Sum sum) const;
};

using MedianTargets = std::variant<ScaledTargets<ExactSum>, ScaledTargets<double>>;

// Exact integers when the targets allow it (see above), doubles otherwise.
MedianTargets scale_targets_for_median_search(std::span<const double> targets);

// Calls fn(scaled) with the targets scaled for the median search (exact sums
// where the targets allow it, doubles otherwise); fn is instantiated for both
// and must return the same type from each.
template <class Fn>
auto with_median_targets(std::span<const double> targets, Fn&& fn) {
    const MedianTargets scaled = scale_targets_for_median_search(targets);
    return std::visit([&](const auto& exact_or_float) { return fn(exact_or_float); }, scaled);
}

// The exponent e of the exact representation (every target an integer
// multiple of 2^e, and row count times the largest magnitude far below
// 2^127), or nothing when no such e exists.
std::optional<int> exact_sum_exponent(std::span<const double> targets);

template <class Sum>
class RankedSegment {
public:
    // `rows` is the segment in list order; targets are indexed by row.
    void assign(std::span<const RowIndex> rows, std::span<const double> targets, const ScaledTargets<Sum>& scaled);

    std::size_t size() const { return rank_of_.size(); }
    std::span<const std::uint32_t> rank_of() const { return rank_of_; }  // by position
    std::span<const Sum> values() const { return values_; }               // by position
    std::span<const Sum> sorted_values() const { return sorted_; }       // by rank
    std::span<const Sum> prefix() const { return prefix_; }              // size() + 1 entries
    Sum loss() const { return loss_; }
    double median() const { return median_; }

private:
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys_;
    std::vector<std::uint32_t> rank_of_;
    std::vector<Sum> values_;
    std::vector<Sum> sorted_;
    std::vector<Sum> prefix_;
    Sum loss_{};
    double median_ = 0.0;
};

// loss(S) from the sorted prefix sums of S: top half minus bottom half.
template <class Sum>
Sum loss_from_prefix(std::span<const Sum> prefix);

template <class Sum>
struct ThresholdGain {
    std::uint16_t bin;
    std::uint64_t left_count;  // rows with bin <= this one
    bool contributes;          // both sides hold at least min_samples_leaf rows
    Sum gain;                  // loss(segment) - (loss(left) + loss(right)); set when contributes
};

template <class Sum>
class MedianSweep {
public:
    // One entry per distinct bin of the segment, ascending. `bins[i]` is the
    // bin of position i, below `slots`.
    void run(const RankedSegment<Sum>& segment, std::span<const std::uint16_t> bins, std::size_t slots,
             std::uint64_t min_samples_leaf, std::vector<ThresholdGain<Sum>>& out);

private:
    struct Node {
        Sum sum{};
        std::uint64_t count = 0;
    };
    struct BinGroup {
        std::uint16_t bin;
        std::uint32_t begin;  // range of ranks_by_bin_ / values_by_bin_
        std::uint32_t end;
    };
    void group_by_bin(std::span<const std::uint16_t> bins, std::size_t slots, std::span<const std::uint32_t> rank_of,
                      std::span<const Sum> values);
    void insert(std::uint32_t rank, Sum value);
    Sum smallest_inserted(std::size_t k, std::span<const Sum> sorted) const;
    Sum smallest_missing(std::size_t k, std::span<const Sum> sorted, std::span<const Sum> prefix) const;

    std::vector<std::uint32_t> bin_start_;
    std::vector<std::uint64_t> keys_;
    // Ranks and values grouped by bin, so inserts read both sequentially.
    std::vector<std::uint32_t> ranks_by_bin_;
    std::vector<Sum> values_by_bin_;
    std::vector<BinGroup> groups_;  // ascending bins present in the segment
    std::vector<std::uint64_t> words_;  // bit r % 64 of word r / 64: rank r is inserted
    std::vector<Node> tree_;            // 1-based Fenwick tree over words
    std::size_t n_ = 0;                 // ranks
    std::size_t word_count_ = 0;
    std::size_t top_ = 0;  // largest power of two <= word_count_
};

// The gain of the split that sends position i left exactly when left[i] != 0.
// `scratch` is resized as needed.
template <class Sum>
Sum fixed_split_gain(const RankedSegment<Sum>& segment, std::span<const std::uint8_t> left,
                     std::vector<std::uint8_t>& scratch);

}  // namespace kestrune
