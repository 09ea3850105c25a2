// In-place partition of a node's row segment.
//
// Walking the segment from first to last, each row that goes left is swapped
// with the row at position k (k = left rows found so far). Left rows keep their
// relative order; right rows end up in the order these swaps leave them. The
// order matters: later node seeds and random thresholds hash the row list.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace kestrune {

using RowIndex = std::uint32_t;

template <class GoesLeft>
std::size_t partition_rows_in_place(std::span<RowIndex> rows, GoesLeft&& goes_left) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (goes_left(rows[i])) {
            std::swap(rows[i], rows[k]);
            ++k;
        }
    }
    return k;
}

}  // namespace kestrune
