// Stable sort of a column's values in the IEEE total order, keeping row ids.
//
// Algorithm: each value becomes its 64-bit total-order key; (key, row) pairs
// are sorted by an LSD radix sort over the key's eight bytes, skipping every
// byte position on which all keys agree. A radix sort is stable by
// construction, so equal values keep their row order. Small columns use a
// comparison sort instead (same result).
// Returns the sorted keys and, parallel to them, the original row of each.
// Row ids are 32-bit: a column holds fewer than 2^32 rows (asserted).
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrune {

struct SortedValues {
    std::vector<std::uint64_t> keys;  // total-order keys, ascending
    std::vector<std::uint32_t> rows;  // rows[i] is the row whose value has keys[i]
};

SortedValues sort_values_by_total_order(std::span<const double> values);

// The radix sort itself, on given keys: sorts (keys[i], rows[i]) pairs by key
// ascending, equal keys keeping their order. Linear in the pair count.
void radix_sort_by_key(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& rows);

}  // namespace kestrune
