#include "core/tree/class_histogram_block.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <variant>

#include "core/parallel.h"
#include "core/tree/column_reader.h"

namespace kestrune {

ClassHistogramLayout ClassHistogramLayout::for_table(const TableAccess& table, std::size_t n_classes) {
    ClassHistogramLayout layout;
    layout.n_classes = n_classes;
    const std::size_t features = table.binned_feature_count();
    const std::size_t numeric_slots = static_cast<std::size_t>(table.numeric_bin_cap());
    layout.offsets.reserve(features + 1);
    layout.binary.reserve(features);
    std::size_t offset = 0;
    for (std::size_t f = 0; f < features; ++f) {
        const bool binary = table.is_binary_binned_feature(f);
        layout.offsets.push_back(offset);
        layout.binary.push_back(binary ? 1 : 0);
        offset += (binary ? 2 : numeric_slots) * n_classes;
    }
    layout.offsets.push_back(offset);
    return layout;
}

std::vector<std::uint16_t> ClassFeatureHistogram::observed_bins() const {
    std::vector<std::uint16_t> bins;
    const std::size_t slots = bin_slots();
    for (std::size_t b = 0; b < slots; ++b) {
        if (observed(b)) bins.push_back(static_cast<std::uint16_t>(b));
    }
    return bins;
}

void ClassHistogramBlock::subtract(const ClassHistogramBlock& built_child) {
    assert(built_child.cells_.size() == cells_.size());
    HistogramCount* __restrict out = cells_.data();
    const HistogramCount* __restrict in = built_child.cells_.data();
    const std::size_t n = cells_.size();
    for (std::size_t i = 0; i < n; ++i) out[i] -= in[i];
}

namespace {

// Row groups: a group's row should fill about a cache line (a scattered row
// costs one line fetch, shared by every feature of the group), while the
// group's histograms stay within L1 or close to it. Measured on 1M rows with
// two classes: 38 to 64 features per group run at about 0.5 ns per update at
// any node density, 25 at 0.7 to 0.9, a whole 150-feature row at 0.8 to 1.4.
constexpr std::size_t kGroupHistogramBytes = 64 * 1024;
constexpr std::size_t kMinGroupWidth = 8;
constexpr std::size_t kMaxGroupWidth = 64;
// The packed copy is skipped past this size (the columns are read instead).
constexpr std::size_t kMaxPackedBytes = std::size_t{4} << 30;
// Rows per block when transposing columns into groups, so that the block's
// output stays in cache while each column adds its byte to every row.
constexpr std::size_t kPackRowBlock = 512;


}  // namespace

ClassHistogramBuilder::ClassHistogramBuilder(const TableAccess& table, std::span<const std::uint32_t> class_of_row,
                                             std::size_t n_classes, ColumnPacking packing, std::size_t threads)
    : layout_(ClassHistogramLayout::for_table(table, n_classes)), class_of_row_(class_of_row) {
    const std::size_t features = layout_.feature_count();
    views_.reserve(features);
    std::vector<std::size_t> packed;
    for (std::size_t f = 0; f < features; ++f) {
        views_.push_back(table.binned_column_view(f));
        if (std::holds_alternative<BinnedColumnView::SparseRows>(views_.back().storage)) sparse_features_.push_back(f);
        if (packing == ColumnPacking::RowGroups && packable(views_.back())) {
            packed.push_back(f);
        } else {
            column_features_.push_back(f);
        }
    }
    const std::size_t n_rows = table.n_rows();
    if (packed.size() < 2 || n_rows == 0 || n_rows > kMaxPackedBytes / packed.size()) {
        column_features_.insert(column_features_.end(), packed.begin(), packed.end());
        std::sort(column_features_.begin(), column_features_.end());
        return;
    }

    // Groups of near-equal width, as many as fill the histogram budget, and a
    // multiple of the thread count so that every thread gets equal work.
    const std::size_t feature_bytes = static_cast<std::size_t>(table.numeric_bin_cap()) * n_classes * sizeof(HistogramCount);
    const std::size_t max_width =
        std::clamp(kGroupHistogramBytes / std::max<std::size_t>(feature_bytes, 1), kMinGroupWidth, kMaxGroupWidth);
    std::size_t group_count = (packed.size() + max_width - 1) / max_width;
    const std::size_t parts = std::max<std::size_t>(threads, 1);
    group_count = std::min(packed.size(), (group_count + parts - 1) / parts * parts);
    groups_.resize(group_count);
    for (std::size_t g = 0; g < group_count; ++g) {
        const std::size_t first = packed.size() * g / group_count;
        const std::size_t last = packed.size() * (g + 1) / group_count;
        for (std::size_t i = first; i < last; ++i) {
            groups_[g].features.push_back(packed[i]);
            groups_[g].cell_base.push_back(layout_.offsets[packed[i]]);
        }
    }
    n_rows_ = n_rows;
    const std::span<const std::uint32_t> map = views_[packed.front()].row_map;
    const bool shared = std::all_of(packed.begin(), packed.end(), [&](std::size_t f) {
        return views_[f].row_map.data() == map.data() && views_[f].row_map.size() == map.size();
    });
    if (shared && map.size() == n_rows) shared_row_map_ = map;
}

ClassHistogramBuilder::PackedBytes::PackedBytes(std::size_t size) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (size >= kHugePage) {
        const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
        void* p = std::aligned_alloc(kHugePage, rounded);
        if (p == nullptr) throw std::bad_alloc();
        // Advice only: without transparent huge pages this changes nothing.
        (void)madvise(p, rounded, MADV_HUGEPAGE);
        bytes_.reset(static_cast<std::uint8_t*>(p));
        return;
    }
    void* p = std::malloc(std::max<std::size_t>(size, 1));
    if (p == nullptr) throw std::bad_alloc();
    bytes_.reset(static_cast<std::uint8_t*>(p));
}

void ClassHistogramBuilder::PackedBytes::Free::operator()(std::uint8_t* p) const { std::free(p); }

void ClassHistogramBuilder::allocate_row_groups() {
    // Allocated before any parallel region: a failed allocation must not
    // throw out of a worker.
    staging_.resize(groups_.size());
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        groups_[g].bins = PackedBytes(n_rows_ * groups_[g].features.size());
        staging_[g].resize(groups_[g].features.size() * kPackRowBlock);
    }
}

// Copies `count` rows of group g's columns into its row-major bytes: the
// rows start, start + 1, ... when `order` is empty; otherwise the rows
// order[start], order[start + 1], ..., read from storage rows
// storage[start], ... (a row-mapped view, visited in storage order). Each
// column's bytes are read into a staging area, then every row is assembled
// from it eight bytes per store.
void ClassHistogramBuilder::pack_block(std::size_t g, std::size_t start, std::size_t count,
                                       std::span<const RowIndex> order, std::span<const std::uint32_t> storage) {
    static_assert(std::endian::native == std::endian::little);
    RowGroup& group = groups_[g];
    const std::size_t width = group.features.size();
    std::uint8_t* const stage = staging_[g].data();
    for (std::size_t j = 0; j < width; ++j) {
        std::uint8_t* const column = stage + j * kPackRowBlock;
        const BinnedColumnView& view = views_[group.features[j]];
        std::visit(
            [&](const auto& columns) {
                using Storage = std::decay_t<decltype(columns)>;
                if constexpr (std::is_same_v<Storage, BinnedColumnView::U8> ||
                              std::is_same_v<Storage, BinnedColumnView::Bits>) {
                    const auto read = column_reader::reader_for(columns);
                    if (!order.empty()) {
                        for (std::size_t i = 0; i < count; ++i) column[i] = static_cast<std::uint8_t>(read(storage[start + i]));
                    } else if (view.has_row_map()) {
                        for (std::size_t i = 0; i < count; ++i) {
                            column[i] = static_cast<std::uint8_t>(read(view.row_map[start + i]));
                        }
                    } else {
                        for (std::size_t i = 0; i < count; ++i) column[i] = static_cast<std::uint8_t>(read(start + i));
                    }
                } else {
                    assert(false && "only 8-bit and bit columns are packed");
                }
            },
            view.storage);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t row = order.empty() ? start + i : order[start + i];
        std::uint8_t* const out = group.bins.data() + row * width;
        std::size_t j = 0;
        for (; j + 8 <= width; j += 8) {
            std::uint64_t word = 0;
            for (std::size_t b = 0; b < 8; ++b) {
                word |= static_cast<std::uint64_t>(stage[(j + b) * kPackRowBlock + i]) << (8 * b);
            }
            std::memcpy(out + j, &word, sizeof word);
        }
        for (; j < width; ++j) out[j] = stage[j * kPackRowBlock + i];
    }
}

void ClassHistogramBuilder::prepare(std::size_t threads) {
    if (packed_ || groups_.empty()) return;
    allocate_row_groups();
    // Through a row map (a bootstrap sample in draw order) the rows are
    // copied in storage order: every column is then read sequentially, and
    // each row's bytes are written to its own place instead. Reading in the
    // view's order would jump across every column for every row.
    std::vector<RowIndex> order;
    std::vector<std::uint32_t> storage;
    if (!shared_row_map_.empty()) {
        const std::span<const std::uint32_t> map = shared_row_map_;
        const std::uint32_t largest = *std::max_element(map.begin(), map.end());
        std::vector<std::uint32_t> first(static_cast<std::size_t>(largest) + 2, 0);
        for (std::uint32_t s : map) ++first[s + 1];
        for (std::size_t s = 1; s < first.size(); ++s) first[s] += first[s - 1];
        order.resize(map.size());
        storage.resize(map.size());
        for (std::size_t r = 0; r < map.size(); ++r) {
            const std::uint32_t position = first[map[r]]++;
            order[position] = static_cast<RowIndex>(r);
            storage[position] = map[r];
        }
    }
    parallel_for(threads, groups_.size(), [&](std::size_t g) {
        for (std::size_t start = 0; start < n_rows_; start += kPackRowBlock) {
            pack_block(g, start, std::min(n_rows_ - start, kPackRowBlock), order, storage);
        }
    });
    packed_ = true;
}

namespace {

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

std::uint64_t ClassHistogramBuilder::build(ClassHistogramBlock& block, std::span<const RowIndex> rows,
                                           std::size_t threads) {
    assert(&block.layout() == &layout_ || block.layout().cell_count() == layout_.cell_count());
    const std::size_t n = rows.size();
    const std::size_t n_classes = layout_.n_classes;

    const bool consecutive = n > 0 && rows_are_consecutive(rows);
    // Column-read features read classes once per row and feature: gather
    // them into list order (a consecutive run already is). Row groups read
    // each row's class once for the whole group, by row.
    std::span<const std::uint32_t> classes;
    if (consecutive) {
        classes = class_of_row_.subspan(rows[0], n);
    } else if (!column_features_.empty()) {
        gathered_classes_.resize(n);
        for (std::size_t i = 0; i < n; ++i) gathered_classes_[i] = class_of_row_[rows[i]];
        classes = std::span<const std::uint32_t>(gathered_classes_.data(), n);
    }

    // The first build over every row in order (a root) packs the row groups
    // and counts each block of rows while it is still in cache, instead of
    // packing first and reading the copy back.
    const bool pack_while_counting = !packed_ && !groups_.empty() && shared_row_map_.empty() && consecutive &&
                                     rows[0] == 0 && n == n_rows_;
    if (pack_while_counting) {
        allocate_row_groups();
    } else {
        prepare(threads);
    }

    // Sparse columns read from an unordered list pay a binary search per row
    // and column; one sort, shared by all of them, turns each into a merge walk.
    // Every sparse column of a table shares its row map (one wrapper), so the
    // first one's order serves all; the kernel re-checks the order anyway.
    std::span<const RowIndex> sparse_rows = rows;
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
    const bool sparse_sorted = sparse_rows.data() != rows.data();

    // One task per row group, then one per column-read feature; every task
    // writes only the cells of its own features.
    parallel_for(threads, groups_.size() + column_features_.size(), [&](std::size_t task) {
        if (task < groups_.size()) {
            const RowGroup& group = groups_[task];
            for (std::size_t f : group.features) {
                const std::span<HistogramCount> cells = block.feature_cells(f);
                std::fill(cells.begin(), cells.end(), HistogramCount{0});
            }
            if (pack_while_counting) {
                for (std::size_t start = 0; start < n; start += kPackRowBlock) {
                    const std::size_t count = std::min(n - start, kPackRowBlock);
                    pack_block(task, start, count, {}, {});
                    add_row_group_class_counts(group.bins.data(), group.features.size(), group.cell_base,
                                               rows.subspan(start, count), class_of_row_, n_classes, block.all_cells());
                }
                return;
            }
            add_row_group_class_counts(group.bins.data(), group.features.size(), group.cell_base, rows, class_of_row_,
                                       n_classes, block.all_cells());
            return;
        }
        const std::size_t f = column_features_[task - groups_.size()];
        const std::span<HistogramCount> cells = block.feature_cells(f);
        std::fill(cells.begin(), cells.end(), HistogramCount{0});
        const BinnedColumnView& view = views_[f];
        if (sparse_sorted && std::holds_alternative<BinnedColumnView::SparseRows>(view.storage)) {
            add_class_counts(view, sparse_rows, class_of_row_, n_classes, cells);
        } else if (consecutive) {
            add_consecutive_class_counts(view, rows[0], classes, n_classes, cells);
        } else {
            add_gathered_class_counts(view, rows, classes, n_classes, cells);
        }
    });
    if (pack_while_counting) packed_ = true;
    return static_cast<std::uint64_t>(n) * layout_.feature_count();
}

}  // namespace kestrune
