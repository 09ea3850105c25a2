// Typed readers over a BinnedColumnView, resolved once per column so that the
// loops that read bins (histogram builds, partitions) carry no per-cell
// dispatch.
//
// visit_column_reader(view, fn) calls fn(read, map) once, where map turns a
// row of the node's list into a storage row (identity, or the view's row map)
// and read(storage_row) is the bin the histogram counts: the stored id for U8
// and U16 columns, 0/1 for bits and for sparse ones lists (membership by
// binary search). fn is instantiated once per (storage, row map) pair.
// Readers borrow the table's buffers; pure, thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

#include "data/column_view.h"

namespace kestrune {

// A row of a table (or of a sampled view), as growers list them.
using RowIndex = std::uint32_t;

}  // namespace kestrune

namespace kestrune::column_reader {

struct U8 {
    const std::uint8_t* bins;
    std::uint32_t operator()(std::size_t row) const { return bins[row]; }
};
struct U16 {
    const std::uint16_t* bins;
    std::uint32_t operator()(std::size_t row) const { return bins[row]; }
};
struct Bits {
    const std::uint64_t* words;
    std::uint32_t operator()(std::size_t row) const {
        return static_cast<std::uint32_t>((words[row >> 6] >> (row & 63)) & 1u);
    }
};
struct Sparse {
    std::span<const std::size_t> ones;
    std::uint32_t operator()(std::size_t row) const {
        return std::binary_search(ones.begin(), ones.end(), row) ? 1u : 0u;
    }
};

struct Identity {
    std::size_t operator()(RowIndex row) const { return row; }
};
struct Mapped {
    const std::uint32_t* map;
    std::size_t operator()(RowIndex row) const { return map[row]; }
};

template <class Storage>
auto reader_for(const Storage& storage) {
    if constexpr (std::is_same_v<Storage, BinnedColumnView::U8>) {
        return U8{storage.bins};
    } else if constexpr (std::is_same_v<Storage, BinnedColumnView::U16>) {
        return U16{storage.bins};
    } else if constexpr (std::is_same_v<Storage, BinnedColumnView::Bits>) {
        return Bits{storage.words};
    } else {
        static_assert(std::is_same_v<Storage, BinnedColumnView::SparseRows>);
        return Sparse{storage.rows};
    }
}

}  // namespace kestrune::column_reader

namespace kestrune {

// Where a node's rows come from: a list, or a run of consecutive rows (the
// root), which reads a column sequentially without a row list.
struct ListedRows {
    const RowIndex* rows;
    std::size_t n;
    std::size_t size() const { return n; }
    RowIndex operator[](std::size_t i) const { return rows[i]; }
};
struct ConsecutiveRows {
    RowIndex first;
    std::size_t n;
    std::size_t size() const { return n; }
    RowIndex operator[](std::size_t i) const { return static_cast<RowIndex>(first + i); }
};

// Columns of one byte (or one bit) per row, which row-group builders copy
// into row-major groups.
inline bool packable(const BinnedColumnView& view) {
    return std::holds_alternative<BinnedColumnView::U8>(view.storage) ||
           std::holds_alternative<BinnedColumnView::Bits>(view.storage);
}

template <class Fn>
decltype(auto) visit_column_reader(const BinnedColumnView& view, Fn&& fn) {
    return std::visit(
        [&](const auto& storage) -> decltype(auto) {
            const auto read = column_reader::reader_for(storage);
            if (view.has_row_map()) return fn(read, column_reader::Mapped{view.row_map.data()});
            return fn(read, column_reader::Identity{});
        },
        view.storage);
}

}  // namespace kestrune
