// Per-node histograms of every binned feature, for any statistics type of
// stats.h, held as one flat block.
//
// Layout (HistogramLayout): feature f owns bin_slots(f) consecutive slots of
// width cells each: 2 slots (false, true) for a binary binned feature,
// otherwise as many as the column has bin ids (TableAccess::bin_slot_count),
// so a coarse column never pays for the table-wide cap. One allocation per
// block, span views per feature.
//
// Building (HistogramBuilder::build), for one node's rows:
//   1. Each row's value (class, target, gradient pair) comes from the values
//      the caller gathered in list order, or from the table-wide values by
//      row (the builder gathers them itself when a column read needs them).
//      A node whose rows are first, first + 1, ... (the root) reads every
//      column sequentially.
//   2. Sparse columns read from an unordered list pay a binary search per
//      row; with exact (integer) statistics and two or more sparse columns,
//      the rows are sorted once so that each column is a merge walk. Float
//      statistics keep list order.
//   3. Row groups (row_groups.h) are copied by the first build; the first
//      build over all rows in order counts each block while it is in cache.
//   4. Every feature's slots are zeroed and filled; with threads > 1 one task
//      per row group or column-read feature, each writing only its own
//      features' slots in list order, so the block never depends on the
//      thread count.
// Subtraction (HistogramBlock::subtract) turns a parent's block into its
// larger child's: exactly for counts, up to rounding for sums. Which child
// is built is fixed (choose_built_child: the smaller, left on ties), so the
// rounding is the same on every run.
// A block or builder is owned by one growth; build parallelises internally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tree/block_pool.h"
#include "core/tree/column_reader.h"
#include "core/tree/row_groups.h"
#include "core/tree/stats.h"
#include "data/table_access.h"

namespace kestrune {

struct HistogramLayout {
    std::size_t width = 1;             // cells per slot
    std::vector<std::size_t> offsets;  // first cell of each feature; one extra entry: the cell count
    std::vector<std::uint8_t> binary;  // per feature: a binary binned feature (2 slots)

    static HistogramLayout for_table(const TableAccess& table, std::size_t width);

    std::size_t feature_count() const { return binary.size(); }
    std::size_t cell_count() const { return offsets.back(); }
    std::size_t bin_slots(std::size_t feature) const { return (offsets[feature + 1] - offsets[feature]) / width; }
};

// The histogram of one feature over one node's rows (a read view).
template <BinStatistics S>
struct FeatureHistogram {
    using Cell = typename S::Cell;

    std::span<const Cell> cells;  // bin_slots * width, bin-major
    std::size_t width;
    bool binary;  // bins are then 0 (false side) and 1 (true side)

    std::size_t bin_slots() const { return cells.size() / width; }
    const Cell* slot(std::size_t b) const { return cells.data() + b * width; }
    std::uint64_t rows(std::size_t b) const { return S::rows(slot(b), width); }
    // A bin is observed when it holds at least one row.
    bool observed(std::size_t b) const { return rows(b) != 0; }
    // Ascending bins holding at least one row.
    std::vector<std::uint16_t> observed_bins() const {
        std::vector<std::uint16_t> bins;
        for (std::size_t b = 0; b < bin_slots(); ++b) {
            if (observed(b)) bins.push_back(static_cast<std::uint16_t>(b));
        }
        return bins;
    }
};

template <BinStatistics S>
class HistogramBlock {
public:
    using Cell = typename S::Cell;

    explicit HistogramBlock(const HistogramLayout& layout) : layout_(&layout), cells_(layout.cell_count()) {}

    const HistogramLayout& layout() const { return *layout_; }
    FeatureHistogram<S> feature(std::size_t f) const {
        return {feature_cells(f), layout_->width, layout_->binary[f] != 0};
    }
    std::span<const Cell> feature_cells(std::size_t f) const {
        return std::span<const Cell>(cells_).subspan(layout_->offsets[f], layout_->offsets[f + 1] - layout_->offsets[f]);
    }
    std::span<Cell> feature_cells(std::size_t f) {
        return std::span<Cell>(cells_).subspan(layout_->offsets[f], layout_->offsets[f + 1] - layout_->offsets[f]);
    }
    std::span<const Cell> cells() const { return cells_; }
    // Every feature's cells (for kernels that fill several features at once).
    std::span<Cell> all_cells() { return cells_; }

    // This block (a parent's) becomes its larger child's: every cell minus
    // the built smaller child's cell.
    void subtract(const HistogramBlock& built_child) {
        Cell* __restrict out = cells_.data();
        const Cell* __restrict in = built_child.cells_.data();
        for (std::size_t i = 0; i < cells_.size(); ++i) out[i] -= in[i];
    }

private:
    const HistogramLayout* layout_;
    std::vector<Cell> cells_;
};

template <BinStatistics S>
using HistogramPool = BlockPool<HistogramBlock<S>, HistogramLayout>;

template <BinStatistics S>
class HistogramBuilder {
public:
    using Value = typename S::Value;

    // `values_by_row[r]` is table row r's value. The views borrow the table's
    // buffers; the table and the values must outlive the builder.
    HistogramBuilder(const TableAccess& table, S stats, std::span<const Value> values_by_row,
                     RowPacking packing = RowPacking::Columns, std::size_t threads = 1);

    const S& stats() const { return stats_; }
    const HistogramLayout& layout() const { return layout_; }
    const BinnedColumnView& view(std::size_t feature) const { return views_[feature]; }
    std::size_t row_group_count() const { return groups_.group_count(); }

    // Makes the row-group copy if there is one to make and it is not made yet.
    void prepare(std::size_t threads) { groups_.pack(threads); }

    // Overwrites every cell of `block` with the statistics of `rows`.
    // `gathered`, when not empty, holds the value of rows[i] at i. Returns the
    // number of (row, feature) updates made.
    std::uint64_t build(HistogramBlock<S>& block, std::span<const RowIndex> rows, std::span<const Value> gathered,
                        std::size_t threads);

private:
    std::span<const std::size_t> group_cell_base(std::size_t g) const { return group_cell_base_[g]; }

    S stats_;
    HistogramLayout layout_;
    std::vector<BinnedColumnView> views_;
    std::span<const Value> values_by_row_;
    RowGroups groups_;
    std::vector<std::vector<std::size_t>> group_cell_base_;  // per group: each feature's first cell
    std::vector<std::size_t> sparse_features_;
    std::size_t n_rows_;
    std::vector<Value> gathered_;       // scratch: values in list order
    std::vector<RowIndex> sorted_rows_;  // scratch: rows sorted for sparse columns
};

// Which child of a split is built by scanning its rows; the other one's
// histograms come from subtraction. The smaller child costs the fewest
// updates; on equal sizes the left one, a fixed rule so that every run
// scans the same rows (float sums then round the same way).
enum class BuiltChild { Left, Right };
inline BuiltChild choose_built_child(std::size_t left_rows, std::size_t right_rows) {
    return left_rows <= right_rows ? BuiltChild::Left : BuiltChild::Right;
}

extern template class HistogramBuilder<ClassCountStats>;
extern template class HistogramBuilder<MomentStats>;
extern template class HistogramBuilder<GradientStats>;

}  // namespace kestrune
