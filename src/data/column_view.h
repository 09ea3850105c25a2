// Typed, contiguous views of binned columns for the learners' hot loops.
//
// A histogram pass resolves a column's storage once (std::visit on the view)
// and then walks raw arrays with no virtual call per cell. Wrapper tables that
// expose a subset or a repetition of rows (bootstrap and boosting samples) set
// row_map: row i of the wrapper reads storage row row_map[i]. An empty row_map
// is the identity.
// A view borrows the table's buffers: it stays valid while the table lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace kestrune {

struct BinnedColumnView {
    struct U8 {
        const std::uint8_t* bins;
    };
    struct U16 {
        const std::uint16_t* bins;
    };
    // Bit-packed booleans, least significant bit first.
    struct Bits {
        const std::uint64_t* words;
        bool operator[](std::size_t row) const { return (words[row >> 6] >> (row & 63)) & 1u; }
    };
    // Ascending rows that hold 1; every other row holds 0.
    struct SparseRows {
        std::span<const std::size_t> rows;
    };

    std::variant<U8, U16, Bits, SparseRows> storage;
    std::span<const std::uint32_t> row_map;

    bool has_row_map() const { return !row_map.empty(); }
};

}  // namespace kestrune
