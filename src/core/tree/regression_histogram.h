// Per-node histograms of regression targets (count, sum, sum of squares per
// bin) for every binned feature, held as one flat block: the Mean criterion's
// split search reads them instead of the rows.
//
// Layout: feature f owns bin_slots(f) consecutive RegressionBinStats: 2 for a
// binary binned feature (false, true), numeric_bin_cap for a numeric one. A
// bin is observed when its integer count is positive, never judged by a sum.
//
// Building (RegressionHistogramBuilder::build), for one node's rows and their
// targets gathered in list order:
//   1. Every feature's slots are zeroed, then each row in list order adds its
//      target to the slot of its bin (count + 1, sum + y, sum of squares +
//      y * y).
//   2. Bins are read through the column's typed view (8- or 16-bit ids, bits,
//      or a sparse ones list; a row map when the table is a sample), or, for
//      8-bit and bit columns when the builder packs rows, from row groups:
//      a one-time row-major copy (at most 1 GiB) of up to 32 such columns per
//      group, so a node whose
//      rows are scattered over the table fetches one cache line per row and
//      group instead of one per row and feature. Both read the same bins in
//      the same order, so they give identical blocks.
//   3. With threads > 1 the work is spread as one task per row group or
//      column-read feature; each task owns its features' slots and adds rows
//      in list order, so the block never depends on the thread count.
// Subtraction (RegressionHistogramBlock::subtract) turns a parent's block into
// its larger child's, slot by slot: counts exactly, sums up to rounding. Which
// child is built is fixed (choose_built_child: the smaller, left on ties), so
// the rounding is the same on every run.
// Blocks come from a pool, so depth-first growth keeps about depth + 2 alive.
// A block or builder is owned by one growth; build parallelises internally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/tree/block_pool.h"
#include "core/tree/partition.h"
#include "core/tree/regression_stats.h"
#include "data/column_view.h"
#include "data/table_access.h"

namespace kestrune {

struct RegressionHistogramLayout {
    std::vector<std::size_t> offsets;  // first slot of each feature; one extra entry: the slot count
    std::vector<std::uint8_t> binary;  // per feature: a binary binned feature (2 slots)

    static RegressionHistogramLayout for_table(const TableAccess& table);

    std::size_t feature_count() const { return binary.size(); }
    std::size_t slot_count() const { return offsets.back(); }
    std::size_t bin_slots(std::size_t feature) const { return offsets[feature + 1] - offsets[feature]; }
};

// One feature's histogram over one node's rows (a read view).
struct RegressionFeatureHistogram {
    std::span<const RegressionBinStats> bins;
    bool binary;  // bins are then 0 (false side) and 1 (true side)

    // Ascending bins holding at least one row.
    std::vector<std::uint16_t> observed_bins() const;
};

class RegressionHistogramBlock {
public:
    explicit RegressionHistogramBlock(const RegressionHistogramLayout& layout)
        : layout_(&layout), slots_(layout.slot_count()) {}

    const RegressionHistogramLayout& layout() const { return *layout_; }
    RegressionFeatureHistogram feature(std::size_t f) const {
        return {feature_slots(f), layout_->binary[f] != 0};
    }
    std::span<const RegressionBinStats> feature_slots(std::size_t f) const {
        return std::span<const RegressionBinStats>(slots_).subspan(layout_->offsets[f], layout_->bin_slots(f));
    }
    std::span<RegressionBinStats> feature_slots(std::size_t f) {
        return std::span<RegressionBinStats>(slots_).subspan(layout_->offsets[f], layout_->bin_slots(f));
    }
    std::span<const RegressionBinStats> slots() const { return slots_; }
    // Every feature's slots (for kernels that fill several features at once).
    std::span<RegressionBinStats> all_slots() { return slots_; }

    // This block (a parent's) becomes its larger child's: every slot minus
    // the built smaller child's slot.
    void subtract(const RegressionHistogramBlock& built_child);

private:
    const RegressionHistogramLayout* layout_;
    std::vector<RegressionBinStats> slots_;
};

using RegressionHistogramPool = BlockPool<RegressionHistogramBlock, RegressionHistogramLayout>;

// Adds, for each listed row in order, targets[i] (the target of rows[i]) to
// out[bin of rows[i]]. `out` must hold a slot for every bin the column holds.
void add_regression_stats(const BinnedColumnView& view, std::span<const RowIndex> rows,
                          std::span<const double> targets, std::span<RegressionBinStats> out);

// Row-group kernel: `packed` holds `width` bins per row, row-major; bin j of
// row r is packed[r * width + j] and its statistics go to out[slot_base[j] +
// bin]. targets[i] is the target of rows[i].
void add_row_group_regression_stats(const std::uint8_t* packed, std::size_t width,
                                    std::span<const std::size_t> slot_base, std::span<const RowIndex> rows,
                                    std::span<const double> targets, std::span<RegressionBinStats> out);

// Whether a builder copies its 8-bit and bit columns into row groups. The
// copy costs about one pass over those columns and as many bytes again; it
// pays off once nodes below the root build histograms.
enum class RowPacking { Columns, RowGroups };

class RegressionHistogramBuilder {
public:
    // The views borrow the table's buffers; the table must outlive the builder.
    // With RowGroups the groups are sized here (their count a multiple of
    // `threads`, so that every thread gets equal work) and copied by the
    // first build.
    explicit RegressionHistogramBuilder(const TableAccess& table, RowPacking packing = RowPacking::Columns,
                                        std::size_t threads = 1);

    const RegressionHistogramLayout& layout() const { return layout_; }
    const BinnedColumnView& view(std::size_t feature) const { return views_[feature]; }
    std::size_t row_group_count() const { return groups_.size(); }

    // Overwrites every slot of `block` with the statistics of `rows`, whose
    // targets in list order are `targets`.
    void build(RegressionHistogramBlock& block, std::span<const RowIndex> rows, std::span<const double> targets,
               std::size_t threads);

private:
    struct RowGroup {
        std::vector<std::size_t> features;   // ascending binned feature indices
        std::vector<std::size_t> slot_base;  // each feature's first slot in a block
        std::unique_ptr<std::uint8_t[]> bins;  // n_rows x features.size(), row-major
    };

    void pack(std::size_t threads);

    RegressionHistogramLayout layout_;
    std::vector<BinnedColumnView> views_;
    std::vector<RowGroup> groups_;
    std::vector<std::size_t> column_features_;  // read from their columns
    std::size_t n_rows_ = 0;
    bool packed_ = false;
};

}  // namespace kestrune
