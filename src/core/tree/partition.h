// In-place partition of a node's row segment by one binned feature's test.
//
// Walking the segment from first to last, each row whose bin is <= the
// threshold (false, for a binary feature read as 0/1) is swapped with the row
// at position k (k = left rows found so far). Left rows keep their relative
// order; right rows end up in the order these swaps leave them. The order
// matters: later node seeds and random thresholds hash the row list, so every
// grower partitions with this one routine.
//
// The swap is written without a branch (a split sends rows left and right
// unpredictably, and a mispredicted branch per row costs more than two
// conditional moves), and the bins of rows ahead are prefetched: a node's
// rows are scattered over the table. Rows past position i are not moved
// before i reaches them, so the row prefetched is the row read later.
// Pure over its arguments; one call per segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/tree/column_reader.h"

namespace kestrune {

// Moves the rows of `rows` whose bin in `view` is <= `threshold` to the front
// and returns their count.
std::size_t partition_rows_by_bin(std::span<RowIndex> rows, const BinnedColumnView& view, std::uint32_t threshold);

// The same swaps for any test (kept for tests and callers without a column).
template <class GoesLeft>
std::size_t partition_rows(std::span<RowIndex> rows, GoesLeft&& goes_left) {
    RowIndex* const p = rows.data();
    std::size_t k = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RowIndex r = p[i];
        const bool left = goes_left(r);
        const RowIndex other = p[k];
        p[i] = left ? other : r;
        p[k] = left ? r : other;  // when i == k both stores write r
        k += left ? 1 : 0;
    }
    return k;
}

}  // namespace kestrune
