// The histogram kernels: the hottest loops of training. Each adds the rows of
// a node to the bin slots of one feature (or of a row group of features),
// for any statistics type of stats.h.
//
//   1. accumulate_column: one feature read through its typed column view,
//      resolved once (visit_column_reader) into a loop per (storage, row map)
//      pair, with no call per cell:
//        - U8, U16, Bits: slot = bin(row); four rows' bins are read before
//          their slots are updated, so the loads overlap the
//          read-modify-writes, and the bins of listed rows far ahead are
//          prefetched (a scattered node misses the cache on nearly every row);
//        - SparseRows (ascending rows holding 1): when the node's storage rows
//          are ascending (the root, a left child of an ascending list, a
//          sorted copy) one merge walk with a galloping cursor finds each
//          row's membership in O(k log(m/k) + k); otherwise a binary search
//          per row, O(k log m).
//   2. accumulate_row_group: `width` features at once from a row-major packed
//      copy (packed[row * width + j] is feature j's bin): a scattered row
//      costs one cache line for the whole group, and its value is read once.
// Every slot receives its rows in list order, so float statistics come out
// the same whichever kernel ran. Where a row's value comes from is a policy:
// ValuesByRow (indexed by table row) or ValuesByPosition (gathered in list
// order). `out` must hold a slot for every bin the column can hold.
// Thread-safe for distinct output buffers.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "core/tree/column_reader.h"
#include "core/tree/stats.h"

namespace kestrune {

template <class V>
struct ValuesByRow {
    const V* values;
    const V& operator()(std::size_t /*position*/, RowIndex row) const { return values[row]; }
};
template <class V>
struct ValuesByPosition {
    const V* values;
    const V& operator()(std::size_t position, RowIndex /*row*/) const { return values[position]; }
};

namespace histogram_detail {

// How far ahead the dense kernel prefetches a listed row's bin.
inline constexpr std::size_t kDenseAhead = 64;
// How far ahead the row-group kernel prefetches a row's packed bins: enough
// rows to cover a miss to memory, few enough to stay in L1.
inline constexpr std::size_t kRowGroupAhead = 16;

template <class S, class W, class Rows, class Read, class Map, class Values>
void accumulate_dense(W width, const Rows& rows, Read read, Map map, Values value_at,
                      typename S::Cell* __restrict out) {
    // Consecutive rows of an unmapped column are read sequentially; the
    // hardware prefetcher serves them.
    constexpr bool kPrefetch = requires { read.bins; } && !(std::is_same_v<Rows, ConsecutiveRows> &&
                                                            std::is_same_v<Map, column_reader::Identity>);
    const std::size_t n = rows.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        if constexpr (kPrefetch) {
            if (i + kDenseAhead + 4 <= n) {
                for (std::size_t j = 0; j < 4; ++j) __builtin_prefetch(read.bins + map(rows[i + kDenseAhead + j]));
            }
        }
        const RowIndex r0 = rows[i], r1 = rows[i + 1], r2 = rows[i + 2], r3 = rows[i + 3];
        const std::size_t s0 = read(map(r0)) * width;
        const std::size_t s1 = read(map(r1)) * width;
        const std::size_t s2 = read(map(r2)) * width;
        const std::size_t s3 = read(map(r3)) * width;
        S::add(out + s0, value_at(i, r0));
        S::add(out + s1, value_at(i + 1, r1));
        S::add(out + s2, value_at(i + 2, r2));
        S::add(out + s3, value_at(i + 3, r3));
    }
    for (; i < n; ++i) {
        const RowIndex r = rows[i];
        S::add(out + read(map(r)) * width, value_at(i, r));
    }
}

template <class S, class W, class Rows, class Map, class Values>
void accumulate_sparse(W width, const Rows& rows, std::span<const std::size_t> ones, Map map, Values value_at,
                       typename S::Cell* __restrict out) {
    const std::size_t n = rows.size();
    bool ascending = true;
    for (std::size_t i = 1; i < n && ascending; ++i) ascending = map(rows[i - 1]) <= map(rows[i]);
    const std::size_t* const one = ones.data();
    const std::size_t m = ones.size();
    if (!ascending) {
        for (std::size_t i = 0; i < n; ++i) {
            const RowIndex r = rows[i];
            const bool set = std::binary_search(one, one + m, map(r));
            S::add(out + (set ? width : 0), value_at(i, r));
        }
        return;
    }
    // Merge walk: the cursor p only moves forward. It gallops (1, 2, 4, ...
    // entries) and then bisects the last stride, so a node far sparser than
    // the ones list skips it in O(log gap) per row instead of entry by entry.
    std::size_t p = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const RowIndex r = rows[i];
        const std::size_t s = map(r);
        if (p < m && one[p] < s) {
            std::size_t low = p;  // one[low] < s
            std::size_t step = 1;
            while (low + step < m && one[low + step] < s) {
                low += step;
                step *= 2;
            }
            const std::size_t high = std::min(low + step, m);
            p = static_cast<std::size_t>(std::lower_bound(one + low + 1, one + high, s) - one);
        }
        const bool set = p < m && one[p] == s;
        S::add(out + (set ? width : 0), value_at(i, r));
    }
}

}  // namespace histogram_detail

template <BinStatistics S, class Rows, class Values>
void accumulate_column(const S& stats, const BinnedColumnView& view, const Rows& rows, Values value_at,
                       std::span<typename S::Cell> out) {
    with_slot_width(stats, [&](auto width) {
        visit_column_reader(view, [&](auto read, auto map) {
            if constexpr (std::is_same_v<decltype(read), column_reader::Sparse>) {
                assert(out.size() >= 2 * static_cast<std::size_t>(width));
                histogram_detail::accumulate_sparse<S>(width, rows, read.ones, map, value_at, out.data());
            } else {
                histogram_detail::accumulate_dense<S>(width, rows, read, map, value_at, out.data());
            }
        });
    });
}

// `packed` holds `width` bins per table row, row-major; bin j of a row goes to
// the slot at cells[cell_base[j] + bin * slot width].
template <BinStatistics S, class Values>
void accumulate_row_group(const S& stats, const std::uint8_t* packed, std::size_t width,
                          std::span<const std::size_t> cell_base, std::span<const RowIndex> rows, Values value_at,
                          std::span<typename S::Cell> cells) {
    assert(cell_base.size() == width);
    if (width == 0) return;
    with_slot_width(stats, [&](auto slot_width) {
        const std::size_t* __restrict base = cell_base.data();
        typename S::Cell* __restrict out = cells.data();
        const std::size_t n = rows.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i + histogram_detail::kRowGroupAhead < n) {
                const std::uint8_t* ahead =
                    packed + static_cast<std::size_t>(rows[i + histogram_detail::kRowGroupAhead]) * width;
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + width - 1);
            }
            const RowIndex row = rows[i];
            const std::uint8_t* bins = packed + static_cast<std::size_t>(row) * width;
            const auto value = value_at(i, row);
            std::size_t j = 0;
            for (; j + 4 <= width; j += 4) {
                S::add(out + base[j] + bins[j] * slot_width, value);
                S::add(out + base[j + 1] + bins[j + 1] * slot_width, value);
                S::add(out + base[j + 2] + bins[j + 2] * slot_width, value);
                S::add(out + base[j + 3] + bins[j + 3] * slot_width, value);
            }
            for (; j < width; ++j) S::add(out + base[j] + bins[j] * slot_width, value);
        }
    });
}

}  // namespace kestrune
