/*
 * Adds per-class row counts to bin-by-class histogram cells, either for one binned column or for
 * several byte-wide bins packed per row. count_rows resolves the column's reader once, then passes
 * a dense reader to count_dense and a sparse ones list to count_sparse. The three column entry
 * points differ only in how rows are listed and whether a row's class is looked up by row index or
 * by list position. The row-group kernel walks packed row-major bins and updates every feature of
 * a row in one pass.
 */
#include "core/tree/class_histogram.h"

#include <algorithm>
#include <cassert>
#include <type_traits>

#include "core/tree/column_reader.h"

namespace kestrune {

namespace {


// Where a row's class comes from: indexed by row, or gathered by list position.
struct ClassesByRow {
    // Looks a class up by the row number itself, for callers that did not gather classes into list
    // order.
    const std::uint32_t* classes;
    std::uint32_t operator()(std::size_t /*position*/, RowIndex row) const { return classes[row]; }
};
struct ClassesByPosition {
    const std::uint32_t* classes;
    std::uint32_t operator()(std::size_t position, RowIndex /*row*/) const { return classes[position]; }
};

// Dense storage: one increment per row. Four rows are read before their
// increments are issued, so the loads of the next rows overlap the
// read-modify-write of the current ones.
template <class Rows, class Read, class Map, class Classes>
void count_dense(const Rows& rows, Read read, Map map, Classes class_at, std::size_t n_classes,
                 HistogramCount* __restrict counts) {
    const std::size_t n = rows.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const RowIndex r0 = rows[i], r1 = rows[i + 1], r2 = rows[i + 2], r3 = rows[i + 3];
        // The slot is bin times n_classes plus class: bin 3 of class 1 with two classes lands in
        // counts[7].
        const std::size_t s0 = read(map(r0)) * n_classes + class_at(i, r0);
        const std::size_t s1 = read(map(r1)) * n_classes + class_at(i + 1, r1);
        const std::size_t s2 = read(map(r2)) * n_classes + class_at(i + 2, r2);
        const std::size_t s3 = read(map(r3)) * n_classes + class_at(i + 3, r3);
        ++counts[s0];
        ++counts[s1];
        ++counts[s2];
        ++counts[s3];
    }
    for (; i < n; ++i) {
        const RowIndex r = rows[i];
        ++counts[read(map(r)) * n_classes + class_at(i, r)];
    }
}

// Sparse storage: bin 1 exactly for the rows in the ascending ones list.
template <class Rows, class Map, class Classes>
void count_sparse(const Rows& rows, std::span<const std::size_t> ones, Map map, Classes class_at,
                  std::size_t n_classes, HistogramCount* __restrict counts) {
    const std::size_t n = rows.size();
    // The merge walk below is valid only when storage rows never decrease; a single descent sends
    // every row to binary search instead.
    bool ascending = true;
    for (std::size_t i = 1; i < n; ++i) {
        if (map(rows[i]) < map(rows[i - 1])) {
            ascending = false;
            break;
        }
    }
    const std::size_t* const one = ones.data();
    const std::size_t m = ones.size();
    if (!ascending) {
        for (std::size_t i = 0; i < n; ++i) {
            const RowIndex r = rows[i];
            const std::size_t s = map(r);
            const bool set = std::binary_search(one, one + m, s);
            // A sparse column holds only bins 0 and 1, so bin 1 starts at slot n_classes.
            ++counts[(set ? n_classes : 0) + class_at(i, r)];
        }
        return;
    }
    // Merge walk: the cursor p only moves forward. It gallops (1, 2, 4, ...
    // entries) and then bisects the last stride, so a node far sparser than the
    // ones list skips it in O(log gap) per row instead of entry by entry.
    std::size_t p = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const RowIndex r = rows[i];
        const std::size_t s = map(r);
        if (p < m && one[p] < s) {
            std::size_t low = p;  // one[low] < s
            std::size_t step = 1;
            // Invariant: one[low] < s. The loop stops once one[low + step] >= s or the list ends,
            // so the first entry >= s lies in (low, low + step].
            while (low + step < m && one[low + step] < s) {
                low += step;
                step *= 2;
            }
            const std::size_t high = std::min(low + step, m);
            // Example: with ones {2, 5, 9, 14, 20}, p 0 and s 14, low climbs to 1 with step 2,
            // one[3] is not below 14, high is 3, and lower_bound over [2, 3) returns 3, where
            // one[3] equals 14.
            p = static_cast<std::size_t>(std::lower_bound(one + low + 1, one + high, s) - one);
        }
        // Once p reaches m, every remaining row lies past the last listed one and counts as bin 0.
        const bool set = p < m && one[p] == s;
        ++counts[(set ? n_classes : 0) + class_at(i, r)];
    }
}

template <class Rows, class Classes>
void count_rows(const BinnedColumnView& view, const Rows& rows, Classes class_at, std::size_t n_classes,
                std::span<HistogramCount> counts) {
    visit_column_reader(view, [&](auto read, auto map) {
        if constexpr (std::is_same_v<decltype(read), column_reader::Sparse>) {
            assert(counts.size() >= 2 * n_classes);
            count_sparse(rows, read.ones, map, class_at, n_classes, counts.data());
        } else {
            count_dense(rows, read, map, class_at, n_classes, counts.data());
        }
    });
}

}  // namespace

void add_class_counts(const BinnedColumnView& view, std::span<const RowIndex> rows,
                      std::span<const std::uint32_t> class_of_row, std::size_t n_classes,
                      std::span<HistogramCount> counts) {
    // Each row's class is read from class_of_row at that row's own index.
    count_rows(view, ListedRows{rows.data(), rows.size()}, ClassesByRow{class_of_row.data()}, n_classes, counts);
}

void add_gathered_class_counts(const BinnedColumnView& view, std::span<const RowIndex> rows,
                               std::span<const std::uint32_t> classes, std::size_t n_classes,
                               std::span<HistogramCount> counts) {
    // classes is read by list position, so it must line up one-to-one with rows.
    assert(classes.size() == rows.size());
    count_rows(view, ListedRows{rows.data(), rows.size()}, ClassesByPosition{classes.data()}, n_classes, counts);
}

void add_consecutive_class_counts(const BinnedColumnView& view, RowIndex first,
                                  std::span<const std::uint32_t> classes, std::size_t n_classes,
                                  std::span<HistogramCount> counts) {
    // The row count comes from classes.size(), so the node is the rows first up to first +
    // classes.size() - 1.
    count_rows(view, ConsecutiveRows{first, classes.size()}, ClassesByPosition{classes.data()}, n_classes, counts);
}

}  // namespace kestrune

namespace kestrune {

namespace {

// How far ahead the row-group kernel prefetches: far enough to cover a miss to
// memory at a few nanoseconds per row, near enough to stay in L1.
constexpr std::size_t kPrefetchDistance = 16;

template <std::size_t kClasses>
void count_row_group(const std::uint8_t* __restrict packed, std::size_t width, const std::size_t* __restrict base,
                     const RowIndex* __restrict rows, std::size_t n, const std::uint32_t* __restrict class_of_row,
                     std::size_t n_classes, HistogramCount* __restrict cells) {
    // A kClasses of 0 means the class count is known only at run time; a kClasses of 2 lets the
    // multiply by stride fold into a constant.
    const std::size_t stride = kClasses != 0 ? kClasses : n_classes;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kPrefetchDistance < n) {
            const std::uint8_t* ahead = packed + static_cast<std::size_t>(rows[i + kPrefetchDistance]) * width;
            // A row's bins span width bytes, so both the first and the last byte are prefetched in
            // case they straddle two cache lines.
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + width - 1);
        }
        const RowIndex row = rows[i];
        const std::uint8_t* bins = packed + static_cast<std::size_t>(row) * width;
        // Offsetting by the class once makes each feature's cell base[j] + bin * stride: base 40,
        // bin 5, two classes and class 1 give cells[51].
        HistogramCount* const out = cells + class_of_row[row];
        std::size_t j = 0;
        for (; j + 4 <= width; j += 4) {
            ++out[base[j] + bins[j] * stride];
            ++out[base[j + 1] + bins[j + 1] * stride];
            ++out[base[j + 2] + bins[j + 2] * stride];
            ++out[base[j + 3] + bins[j + 3] * stride];
        }
        for (; j < width; ++j) ++out[base[j] + bins[j] * stride];
    }
}

}  // namespace

void add_row_group_class_counts(const std::uint8_t* packed, std::size_t width, std::span<const std::size_t> cell_base,
                                std::span<const RowIndex> rows, std::span<const std::uint32_t> class_of_row,
                                std::size_t n_classes, std::span<HistogramCount> cells) {
    assert(cell_base.size() == width);
    if (width == 0) return;
    // Only two classes get a compile-time stride; any other class count uses the run-time
    // instantiation.
    if (n_classes == 2) {
        count_row_group<2>(packed, width, cell_base.data(), rows.data(), rows.size(), class_of_row.data(), n_classes,
                           cells.data());
    } else {
        count_row_group<0>(packed, width, cell_base.data(), rows.data(), rows.size(), class_of_row.data(), n_classes,
                           cells.data());
    }
}

}  // namespace kestrune
