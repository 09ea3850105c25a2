// The class-count histogram kernel: the hottest loop of classification
// training.
//
// add_class_counts walks a node's rows in list order and adds each row's class
// to counts[bin * n_classes + class], reading bins through a typed column view
// (8- or 16-bit ids, bits read as 0/1, or a sparse ones list), so no virtual
// call is made per cell. A view with a row map reads storage row row_map[r].
// `counts` must hold a slot for every bin the column can contain
// (numeric_bin_cap * n_classes, or 2 * n_classes for a binary column).
//
// Algorithm: the view's storage and the presence of a row map are resolved once
// (one std::visit) into a tight loop per (storage, row map) pair.
//   - U8, U16, Bits: counts[bin(row) * n_classes + class]++ per row.
//   - SparseRows (ascending rows holding 1; node rows are in any order): when
//     the node's storage rows happen to be ascending (a left child's list, a
//     sorted copy) one merge walk with a galloping cursor finds every row's
//     membership in O(k log(m/k) + k); otherwise a binary search per row,
//     O(k log m).
// Counts are integers, so the order in which rows are added never changes the
// result: a caller may pass its rows in any order (a sorted copy, say).
//
// The gathered and consecutive variants serve per-node histogram builds: the
// node's classes are gathered once into list order, so each feature pass reads
// them sequentially; a node whose rows are first, first+1, ... (the root) reads
// its columns sequentially too.
// Thread-safe for distinct `counts` buffers.
#pragma once

#include <cstdint>
#include <span>

#include "core/tree/partition.h"
#include "data/column_view.h"

namespace kestrune {

using HistogramCount = std::uint32_t;

void add_class_counts(const BinnedColumnView& view, std::span<const RowIndex> rows,
                      std::span<const std::uint32_t> class_of_row, std::size_t n_classes,
                      std::span<HistogramCount> counts);

// classes[i] is the class of rows[i] (same length as rows).
void add_gathered_class_counts(const BinnedColumnView& view, std::span<const RowIndex> rows,
                               std::span<const std::uint32_t> classes, std::size_t n_classes,
                               std::span<HistogramCount> counts);

// The rows first, first + 1, ..., first + classes.size() - 1; classes[i] is the
// class of row first + i.
void add_consecutive_class_counts(const BinnedColumnView& view, RowIndex first,
                                  std::span<const std::uint32_t> classes, std::size_t n_classes,
                                  std::span<HistogramCount> counts);

// Row-group kernel: `packed` holds `width` bins per row, row-major (row r's
// bins at packed[r * width .. r * width + width)); bin j of a row is counted
// at cells[cell_base[j] + bin * n_classes + class_of_row[row]]. One pass over
// the rows updates `width` features, so a node whose rows are scattered
// touches one cache line per row instead of one per row and feature, and
// reads each row's class once for all of them.
void add_row_group_class_counts(const std::uint8_t* packed, std::size_t width, std::span<const std::size_t> cell_base,
                                std::span<const RowIndex> rows, std::span<const std::uint32_t> class_of_row,
                                std::size_t n_classes, std::span<HistogramCount> cells);

}  // namespace kestrune
