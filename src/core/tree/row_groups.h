// RowGroups: a one-time row-major copy of a table's 8-bit and bit columns,
// so that a node whose rows are scattered over the table reads one cache line
// per row and group instead of one per row and feature.
//
//   1. Planning (constructor): with RowPacking::RowGroups, the packable views
//      (8-bit and bit columns) are split into groups of near-equal width; a
//      group is as wide as keeps its features' histogram slots within a cache
//      budget (between 8 and 64 features), and the group count is a multiple
//      of the thread count so that every thread gets equal work. With fewer
//      than two packable columns, no rows, or a copy above the byte cap, no
//      group is made and every feature is read from its column.
//   2. Copying (pack, or pack_block by a first build over all rows that counts
//      each block while it is still in cache): blocks of rows, each column's
//      bytes into a staging area, then every row assembled eight bytes per
//      store. Through a row map (a bootstrap sample in draw order) the rows
//      are visited in storage order, so every column is read sequentially.
// Bins are the same bytes whichever way a feature is read, so results never
// depend on the grouping. Owned by one growth; pack parallelises over groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/tree/column_reader.h"

namespace kestrune {

// Whether a histogram builder copies its 8-bit and bit columns into row
// groups. The copy costs about one pass over those columns and as many bytes
// again; it pays off once nodes below the root build histograms.
enum class RowPacking { Columns, RowGroups };

class RowGroups {
public:
    // `feature_bytes[f]`: the bytes of feature f's histogram slots. The views
    // borrow the table's buffers, which must outlive this object.
    RowGroups(std::span<const BinnedColumnView> views, std::span<const std::size_t> feature_bytes,
              std::size_t n_rows, RowPacking packing, std::size_t threads);

    std::size_t group_count() const { return groups_.size(); }
    std::span<const std::size_t> group_features(std::size_t g) const { return groups_[g].features; }
    const std::uint8_t* group_bins(std::size_t g) const { return groups_[g].bins.data(); }
    // Features read from their columns, ascending.
    std::span<const std::size_t> column_features() const { return column_features_; }

    bool packed() const { return packed_; }
    // Whether a build over rows 0, 1, ..., n_rows - 1 may copy block by block
    // as it counts (not through a row map, whose copy runs in storage order).
    bool can_pack_while_counting() const { return !packed_ && !groups_.empty() && shared_row_map_.empty(); }

    // The whole copy, in parallel over groups when threads > 1; nothing when
    // already made or there are no groups.
    void pack(std::size_t threads);
    // Block-wise copying by a first build: allocate, copy rows [start, start
    // + count) of group g for each block, then mark_packed.
    void allocate();
    void pack_block(std::size_t g, std::size_t start, std::size_t count) { pack_block(g, start, count, {}, {}); }
    void mark_packed() { packed_ = true; }

    // Rows per block of the copy: a block's output stays in L1 while each
    // column adds its byte to every row of it.
    static constexpr std::size_t kBlockRows = 512;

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

    struct Group {
        std::vector<std::size_t> features;  // ascending binned feature indices
        PackedBytes bins;                   // n_rows x features.size(), row-major
    };

    void pack_block(std::size_t g, std::size_t start, std::size_t count, std::span<const RowIndex> order,
                    std::span<const std::uint32_t> storage);

    std::span<const BinnedColumnView> views_;
    std::size_t n_rows_ = 0;
    bool packed_ = false;
    std::span<const std::uint32_t> shared_row_map_;   // the one row map of every packed column, if any
    std::vector<Group> groups_;
    std::vector<std::vector<std::uint8_t>> staging_;  // per group: a block of rows, column by column
    std::vector<std::size_t> column_features_;
};

}  // namespace kestrune
