// Stable sort of a column's feature values, keeping row ids.
//
// Algorithm: each value becomes its 64-bit feature-order key (the IEEE total
// order with every NaN one value above +inf, data/total_order.h); (key, row) pairs
// are sorted by a most-significant-digit-first radix sort: each range is
// scattered stably on the (up to 11) bits just below the highest bit on which
// its keys differ, so bits that every key shares cost nothing, and ranges of
// 32 pairs or fewer finish by insertion sort. Stable throughout, so equal
// values keep their row order. Small columns use a comparison sort instead
// (same result).
// Returns the sorted keys and, parallel to them, the original row of each.
// Row ids are 32-bit: a column holds fewer than 2^32 rows (asserted).
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kestrune {

struct SortedValues {
    std::vector<std::uint64_t> keys;  // feature-order keys, ascending
    std::vector<std::uint32_t> rows;  // rows[i] is the row whose value has keys[i]
};

SortedValues sort_feature_values(std::span<const double> values);

// The radix sort itself, on given keys: sorts (keys[i], rows[i]) pairs by key
// ascending, equal keys keeping their order. Linear in the pair count. The
// span form allocates nothing: the scratch holds at least as many pairs.
void radix_sort_by_key(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& rows);
void radix_sort_by_key(std::span<std::uint64_t> keys, std::span<std::uint32_t> rows,
                       std::span<std::uint64_t> scratch_keys, std::span<std::uint32_t> scratch_rows);

// The same sort in two phases, for callers that spread it over threads:
// scatter_first_digit moves every pair by its first digit into the scratch;
// each bucket then sorts on its own, so finish(b) for different buckets may
// run at once, in any order. When every bucket is finished, (keys, rows)
// hold what radix_sort_by_key leaves. Borrows the four spans.
class RadixSortRun {
public:
    RadixSortRun(std::span<std::uint64_t> keys, std::span<std::uint32_t> rows, std::span<std::uint64_t> scratch_keys,
                 std::span<std::uint32_t> scratch_rows);
    ~RadixSortRun();

    // Allocates nothing, so it and finish may run inside a parallel region.
    void scatter_first_digit();
    // 0 when the pairs needed no digit (they are sorted in place already).
    std::size_t bucket_count() const;
    // Where bucket b begins among the pairs, for b up to bucket_count()
    // (which gives the pair count).
    std::size_t bucket_start(std::size_t bucket) const;
    void finish(std::size_t bucket);

private:
    struct FirstDigit;
    std::span<std::uint64_t> keys_;
    std::span<std::uint32_t> rows_;
    std::span<std::uint64_t> scratch_keys_;
    std::span<std::uint32_t> scratch_rows_;
    std::unique_ptr<FirstDigit> first_;
};

}  // namespace kestrune
