// Per-node class histograms of every binned feature, held as one flat block.
//
// Layout: feature f owns bin_slots(f) * n_classes consecutive cells, bin-major
// (cell = bin * n_classes + class): 2 slots (false, true) for a binary binned
// feature, numeric_bin_cap slots for a numeric one. One allocation per block,
// span views per feature; cells are row counts (HistogramCount), never float
// sums, so a bin is observed exactly when one of its class counts is nonzero,
// and subtracting a child from its parent gives exactly what building the
// other child from its rows would give.
//
// Building (ClassHistogramBuilder::build), for one node's rows:
//   1. Gather the rows' classes once into list order.
//   2. If the rows are first, first + 1, ... (the root's list) every column is
//      read sequentially; otherwise through the row list.
//   3. Sparse columns with rows not in ascending order: when two or more
//      sparse columns are built, the rows are sorted once so that each column
//      is a merge walk instead of a binary search per row.
//   4. Every feature's cells are zeroed and counted; with threads > 1 the
//      features run in parallel (one task per row group or column-read
//      feature, each writing only its own features' cells), so the block
//      never depends on the thread count.
// Growth keeps about depth + 1 blocks alive: the parent's block is handed to
// the larger child and subtracted in place, the smaller child's is built into a
// block from the pool (ClassHistogramPool), and a finished node returns its
// block to the pool.
// A block or builder is owned by one growth; build parallelises internally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/tree/block_pool.h"
#include "core/tree/class_histogram.h"
#include "core/tree/partition.h"
#include "data/column_view.h"
#include "data/table_access.h"

namespace kestrune {

struct ClassHistogramLayout {
    std::size_t n_classes = 0;
    std::vector<std::size_t> offsets;  // first cell of each feature; one extra entry: the cell count
    std::vector<std::uint8_t> binary;  // per feature: a binary binned feature (2 slots)

    static ClassHistogramLayout for_table(const TableAccess& table, std::size_t n_classes);

    std::size_t feature_count() const { return binary.size(); }
    std::size_t cell_count() const { return offsets.back(); }
    std::size_t bin_slots(std::size_t feature) const {
        return (offsets[feature + 1] - offsets[feature]) / n_classes;
    }
};

// The histogram of one feature over one node's rows (a read view).
struct ClassFeatureHistogram {
    std::span<const HistogramCount> cells;  // bin_slots * n_classes, bin-major
    std::size_t n_classes;
    bool binary;  // bins are then 0 (false side) and 1 (true side)

    std::size_t bin_slots() const { return cells.size() / n_classes; }
    std::span<const HistogramCount> bin(std::size_t b) const { return cells.subspan(b * n_classes, n_classes); }
    std::uint64_t bin_total(std::size_t b) const {
        std::uint64_t total = 0;
        for (HistogramCount c : bin(b)) total += c;
        return total;
    }
    // A bin is observed when it holds at least one row.
    bool observed(std::size_t b) const {
        for (HistogramCount c : bin(b)) {
            if (c != 0) return true;
        }
        return false;
    }
    std::vector<std::uint16_t> observed_bins() const;
};

class ClassHistogramBlock {
public:
    explicit ClassHistogramBlock(const ClassHistogramLayout& layout)
        : layout_(&layout), cells_(layout.cell_count()) {}

    const ClassHistogramLayout& layout() const { return *layout_; }
    ClassFeatureHistogram feature(std::size_t f) const {
        return {feature_cells(f), layout_->n_classes, layout_->binary[f] != 0};
    }
    std::span<const HistogramCount> feature_cells(std::size_t f) const {
        return std::span<const HistogramCount>(cells_).subspan(layout_->offsets[f],
                                                               layout_->offsets[f + 1] - layout_->offsets[f]);
    }
    std::span<HistogramCount> feature_cells(std::size_t f) {
        return std::span<HistogramCount>(cells_).subspan(layout_->offsets[f],
                                                         layout_->offsets[f + 1] - layout_->offsets[f]);
    }
    std::span<const HistogramCount> cells() const { return cells_; }
    // Every feature's cells (for kernels that fill several features at once).
    std::span<HistogramCount> all_cells() { return cells_; }

    // Turns the parent's histograms (this block) into those of the larger
    // child: every cell minus the built smaller child's cell. Exact, since
    // cells are counts.
    void subtract(const ClassHistogramBlock& built_child);

private:
    const ClassHistogramLayout* layout_;
    std::vector<HistogramCount> cells_;
};

using ClassHistogramPool = BlockPool<ClassHistogramBlock, ClassHistogramLayout>;

// How a builder reads 8-bit and bit columns. RowGroups copies them once into
// row-major groups of up to a few dozen features (one byte per row and
// feature), so a node whose rows are scattered over the table reads one cache
// line per row and group instead of one per row and feature; the copy costs
// about one pass over the table. Columns reads the table's columns directly.
// Counts are the same either way.
enum class ColumnPacking { Columns, RowGroups };

class ClassHistogramBuilder {
public:
    // The views borrow the table's buffers; the table and class_of_row must
    // outlive the builder. With RowGroups the groups are sized here (their
    // count a multiple of `threads`, so that every thread gets equal work)
    // and the copy is made by prepare(), or by the first build.
    ClassHistogramBuilder(const TableAccess& table, std::span<const std::uint32_t> class_of_row,
                          std::size_t n_classes, ColumnPacking packing = ColumnPacking::Columns,
                          std::size_t threads = 1);

    const ClassHistogramLayout& layout() const { return layout_; }
    const BinnedColumnView& view(std::size_t feature) const { return views_[feature]; }
    std::size_t row_group_count() const { return groups_.size(); }

    // Makes the row-group copy if there is one to make and it is not made yet,
    // in parallel over groups when threads > 1. A first build over all rows
    // in order makes it itself, counting each block as it is copied.
    void prepare(std::size_t threads);

    // Overwrites every cell of `block` with the class counts of `rows`.
    // Returns the number of (row, feature) updates it made.
    std::uint64_t build(ClassHistogramBlock& block, std::span<const RowIndex> rows, std::size_t threads);

private:
    // An uninitialised byte buffer: packing writes every byte, so zero-filling
    // first would be a wasted pass; large buffers ask for huge pages to cut
    // the page faults of first touch.
    class PackedBytes {
    public:
        PackedBytes() = default;
        explicit PackedBytes(std::size_t size);
        std::uint8_t* data() const { return bytes_.get(); }

    private:
        struct Free {
            void operator()(std::uint8_t* p) const;
        };
        std::unique_ptr<std::uint8_t[], Free> bytes_;
    };

    struct RowGroup {
        std::vector<std::size_t> features;   // ascending binned feature indices
        std::vector<std::size_t> cell_base;  // each feature's first cell in a block
        PackedBytes bins;                    // n_rows x features.size(), row-major
    };

    void allocate_row_groups();
    void pack_block(std::size_t group, std::size_t start, std::size_t count, std::span<const RowIndex> order,
                    std::span<const std::uint32_t> storage);

    ClassHistogramLayout layout_;
    std::size_t n_rows_ = 0;
    bool packed_ = false;
    std::span<const std::uint32_t> shared_row_map_;  // the one row map of every packed column, if any
    std::vector<std::vector<std::uint8_t>> staging_;  // per group: a block of rows, column by column
    std::vector<BinnedColumnView> views_;
    std::vector<RowGroup> groups_;
    std::vector<std::size_t> column_features_;  // features read from their columns
    std::vector<std::size_t> sparse_features_;
    std::span<const std::uint32_t> class_of_row_;
    std::vector<std::uint32_t> gathered_classes_;  // scratch: classes in list order
    std::vector<RowIndex> sorted_rows_;            // scratch: rows sorted for sparse columns
};

// Which child of a split is built by scanning its rows; the other one's
// histograms come from subtraction. The smaller child costs the fewest
// updates; on equal sizes the left one, a fixed rule so that every run
// scans the same rows.
enum class BuiltChild { Left, Right };
inline BuiltChild choose_built_child(std::size_t left_rows, std::size_t right_rows) {
    return left_rows <= right_rows ? BuiltChild::Left : BuiltChild::Right;
}

}  // namespace kestrune
