#include "core/tree/histogram.h"

#include <algorithm>
#include <cassert>
#include <variant>

#include "core/tree/histogram_kernels.h"
#include "parallel/parallel.h"

namespace kestrune {

HistogramLayout HistogramLayout::for_table(const TableAccess& table, std::size_t width) {
    HistogramLayout layout;
    layout.width = width;
    const std::size_t features = table.binned_feature_count();
    layout.offsets.reserve(features + 1);
    layout.binary.reserve(features);
    std::size_t offset = 0;
    for (std::size_t f = 0; f < features; ++f) {
        const bool binary = table.is_binary_binned_feature(f);
        layout.offsets.push_back(offset);
        layout.binary.push_back(binary ? 1 : 0);
        offset += (binary ? 2 : table.bin_slot_count(f)) * width;
    }
    layout.offsets.push_back(offset);
    return layout;
}

namespace {

std::vector<BinnedColumnView> views_of(const TableAccess& table) {
    std::vector<BinnedColumnView> views;
    views.reserve(table.binned_feature_count());
    for (std::size_t f = 0; f < table.binned_feature_count(); ++f) views.push_back(table.binned_column_view(f));
    return views;
}

template <class Cell>
std::vector<std::size_t> feature_bytes(const HistogramLayout& layout) {
    std::vector<std::size_t> bytes(layout.feature_count());
    for (std::size_t f = 0; f < bytes.size(); ++f) bytes[f] = (layout.offsets[f + 1] - layout.offsets[f]) * sizeof(Cell);
    return bytes;
}

bool rows_are_consecutive(std::span<const RowIndex> rows) {
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i] != rows[0] + i) return false;
    }
    return true;
}

// Storage rows of the list in ascending order (a row map may reorder them).
bool storage_rows_ascending(std::span<const RowIndex> rows, const BinnedColumnView& view) {
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::size_t previous = view.has_row_map() ? view.row_map[rows[i - 1]] : rows[i - 1];
        const std::size_t current = view.has_row_map() ? view.row_map[rows[i]] : rows[i];
        if (current < previous) return false;
    }
    return true;
}

}  // namespace

template <BinStatistics S>
HistogramBuilder<S>::HistogramBuilder(const TableAccess& table, S stats, std::span<const Value> values_by_row,
                                      RowPacking packing, std::size_t threads)
    : stats_(stats),
      layout_(HistogramLayout::for_table(table, stats.width())),
      views_(views_of(table)),
      values_by_row_(values_by_row),
      groups_(views_, feature_bytes<typename S::Cell>(layout_), table.n_rows(), packing, threads),
      n_rows_(table.n_rows()) {
    for (std::size_t f = 0; f < views_.size(); ++f) {
        if (std::holds_alternative<BinnedColumnView::SparseRows>(views_[f].storage)) sparse_features_.push_back(f);
    }
    group_cell_base_.resize(groups_.group_count());
    for (std::size_t g = 0; g < groups_.group_count(); ++g) {
        for (std::size_t f : groups_.group_features(g)) group_cell_base_[g].push_back(layout_.offsets[f]);
    }
}

template <BinStatistics S>
std::uint64_t HistogramBuilder<S>::build(HistogramBlock<S>& block, std::span<const RowIndex> rows,
                                         std::span<const Value> gathered, std::size_t threads) {
    assert(block.layout().cell_count() == layout_.cell_count());
    assert(gathered.empty() || gathered.size() == rows.size());
    const std::size_t n = rows.size();
    const std::span<const std::size_t> column_features = groups_.column_features();

    const bool consecutive = n > 0 && rows_are_consecutive(rows);
    // Values in list order: a consecutive run's are a slice of the values by
    // row; otherwise the caller's, or gathered here once when a column read
    // needs them or more than one pass reads them (one scattered read per
    // row instead of one per row and pass). A single row group reads them by
    // row itself.
    std::span<const Value> by_position = gathered;
    const bool several_passes = groups_.group_count() + column_features.size() > 1;
    if (consecutive) {
        by_position = values_by_row_.subspan(rows[0], n);
    } else if (by_position.empty() && (several_passes || !column_features.empty())) {
        gathered_.resize(n);
        for (std::size_t i = 0; i < n; ++i) gathered_[i] = values_by_row_[rows[i]];
        by_position = gathered_;
    }

    // The first build over every row in order (a root) copies the row groups
    // and counts each block of rows while it is still in cache, instead of
    // copying first and reading the copy back.
    const bool pack_while_counting = groups_.can_pack_while_counting() && consecutive && rows[0] == 0 && n == n_rows_;
    if (pack_while_counting) {
        groups_.allocate();
    } else {
        groups_.pack(threads);
    }

    // Exact statistics may take their rows in any order: one sort, shared by
    // every sparse column, turns each from a binary search per row into a
    // merge walk. Every sparse column of a table shares its row map, so the
    // first one's order serves all; the kernel re-checks the order anyway.
    std::span<const RowIndex> sparse_rows = rows;
    if constexpr (S::kExact) {
        if (!consecutive && sparse_features_.size() >= 2 &&
            !storage_rows_ascending(rows, views_[sparse_features_.front()])) {
            const BinnedColumnView& first = views_[sparse_features_.front()];
            sorted_rows_.assign(rows.begin(), rows.end());
            if (first.has_row_map()) {
                const auto map = first.row_map;
                std::sort(sorted_rows_.begin(), sorted_rows_.end(),
                          [&](RowIndex a, RowIndex b) { return map[a] < map[b]; });
            } else {
                std::sort(sorted_rows_.begin(), sorted_rows_.end());
            }
            sparse_rows = sorted_rows_;
        }
    }
    const bool sparse_sorted = sparse_rows.data() != rows.data();
    const ValuesByRow<Value> by_row{values_by_row_.data()};
    const ValuesByPosition<Value> in_order{by_position.data()};

    // One task per row group, then one per column-read feature; every task
    // writes only the cells of its own features.
    const std::size_t group_count = groups_.group_count();
    parallel_for(threads, group_count + column_features.size(), [&](std::size_t task) {
        if (task < group_count) {
            const std::span<const std::size_t> features = groups_.group_features(task);
            for (std::size_t f : features) {
                const std::span<typename S::Cell> cells = block.feature_cells(f);
                std::fill(cells.begin(), cells.end(), typename S::Cell{});
            }
            const auto count_rows = [&](std::span<const RowIndex> part, std::size_t offset) {
                if (by_position.empty()) {
                    accumulate_row_group(stats_, groups_.group_bins(task), features.size(), group_cell_base(task),
                                         part, by_row, block.all_cells());
                } else {
                    accumulate_row_group(stats_, groups_.group_bins(task), features.size(), group_cell_base(task),
                                         part, ValuesByPosition<Value>{by_position.data() + offset},
                                         block.all_cells());
                }
            };
            if (pack_while_counting) {
                for (std::size_t start = 0; start < n; start += RowGroups::kBlockRows) {
                    const std::size_t count = std::min(n - start, RowGroups::kBlockRows);
                    groups_.pack_block(task, start, count);
                    count_rows(rows.subspan(start, count), start);
                }
                return;
            }
            count_rows(rows, 0);
            return;
        }
        const std::size_t f = column_features[task - group_count];
        const std::span<typename S::Cell> cells = block.feature_cells(f);
        std::fill(cells.begin(), cells.end(), typename S::Cell{});
        const BinnedColumnView& view = views_[f];
        if (sparse_sorted && std::holds_alternative<BinnedColumnView::SparseRows>(view.storage)) {
            accumulate_column(stats_, view, ListedRows{sparse_rows.data(), n}, by_row, cells);
        } else if (consecutive) {
            accumulate_column(stats_, view, ConsecutiveRows{rows[0], n}, in_order, cells);
        } else {
            accumulate_column(stats_, view, ListedRows{rows.data(), n}, in_order, cells);
        }
    });
    if (pack_while_counting) groups_.mark_packed();
    return static_cast<std::uint64_t>(n) * layout_.feature_count();
}

template class HistogramBuilder<ClassCountStats>;
template class HistogramBuilder<MomentStats>;
template class HistogramBuilder<GradientStats>;

}  // namespace kestrune
