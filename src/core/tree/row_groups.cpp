#include "core/tree/row_groups.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <variant>

#include "parallel/parallel.h"

namespace kestrune {

namespace {

// A group's row should fill about a cache line (a scattered row costs one
// line fetch, shared by every feature of the group), while the group's
// histograms stay in L2. Measured on 1M rows: with two classes 38 to 64
// features per group run at about 0.5 ns per update at any node density, 25
// at 0.7 to 0.9, a whole 150-feature row at 0.8 to 1.4; regression moments
// (24 bytes a bin) run best at 32 features of 128 bins.
constexpr std::size_t kGroupHistogramBytes = 96 * 1024;
constexpr std::size_t kMinGroupWidth = 8;
constexpr std::size_t kMaxGroupWidth = 64;
// Past this size the copy is not made (the columns are read instead):
// ensembles train one tree per thread, each with its own copy.
constexpr std::size_t kMaxPackedBytes = std::size_t{2} << 30;

}  // namespace

RowGroups::RowGroups(std::span<const BinnedColumnView> views, std::span<const std::size_t> feature_bytes,
                     std::size_t n_rows, RowPacking packing, std::size_t threads)
    : views_(views), n_rows_(n_rows) {
    std::vector<std::size_t> packed;
    for (std::size_t f = 0; f < views.size(); ++f) {
        if (packing == RowPacking::RowGroups && packable(views[f])) {
            packed.push_back(f);
        } else {
            column_features_.push_back(f);
        }
    }
    if (packed.size() < 2 || n_rows == 0 || n_rows > kMaxPackedBytes / packed.size()) {
        column_features_.insert(column_features_.end(), packed.begin(), packed.end());
        std::sort(column_features_.begin(), column_features_.end());
        return;
    }

    // Groups of near-equal width, as many as fill the histogram budget with
    // features of the average size, and a multiple of the thread count.
    std::size_t bytes = 0;
    for (std::size_t f : packed) bytes += feature_bytes[f];
    const std::size_t average_bytes = std::max<std::size_t>(bytes / packed.size(), 1);
    const std::size_t max_width = std::clamp(kGroupHistogramBytes / average_bytes, kMinGroupWidth, kMaxGroupWidth);
    std::size_t group_count = (packed.size() + max_width - 1) / max_width;
    const std::size_t parts = std::max<std::size_t>(threads, 1);
    group_count = std::min(packed.size(), (group_count + parts - 1) / parts * parts);
    groups_.resize(group_count);
    for (std::size_t g = 0; g < group_count; ++g) {
        const std::size_t first = packed.size() * g / group_count;
        const std::size_t last = packed.size() * (g + 1) / group_count;
        groups_[g].features.assign(packed.begin() + static_cast<std::ptrdiff_t>(first),
                                   packed.begin() + static_cast<std::ptrdiff_t>(last));
    }
    const std::span<const std::uint32_t> map = views[packed.front()].row_map;
    const bool shared = std::all_of(packed.begin(), packed.end(), [&](std::size_t f) {
        return views[f].row_map.data() == map.data() && views[f].row_map.size() == map.size();
    });
    if (shared && map.size() == n_rows) shared_row_map_ = map;
}

RowGroups::PackedBytes::PackedBytes(std::size_t size) {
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

void RowGroups::PackedBytes::Free::operator()(std::uint8_t* p) const { std::free(p); }

void RowGroups::allocate() {
    // Allocated before any parallel region: a failed allocation must not
    // throw out of a worker.
    staging_.resize(groups_.size());
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        groups_[g].bins = PackedBytes(n_rows_ * groups_[g].features.size());
        staging_[g].resize(groups_[g].features.size() * kBlockRows);
    }
}

// Copies `count` rows of group g's columns into its row-major bytes: the rows
// start, start + 1, ... when `order` is empty; otherwise the rows
// order[start], order[start + 1], ..., read from storage rows storage[start],
// ... (a row-mapped view, visited in storage order).
void RowGroups::pack_block(std::size_t g, std::size_t start, std::size_t count, std::span<const RowIndex> order,
                           std::span<const std::uint32_t> storage) {
    static_assert(std::endian::native == std::endian::little);
    Group& group = groups_[g];
    const std::size_t width = group.features.size();
    std::uint8_t* const stage = staging_[g].data();
    for (std::size_t j = 0; j < width; ++j) {
        std::uint8_t* const column = stage + j * kBlockRows;
        const BinnedColumnView& view = views_[group.features[j]];
        std::visit(
            [&](const auto& columns) {
                using Storage = std::decay_t<decltype(columns)>;
                if constexpr (std::is_same_v<Storage, BinnedColumnView::U8> ||
                              std::is_same_v<Storage, BinnedColumnView::Bits>) {
                    const auto read = column_reader::reader_for(columns);
                    if (!order.empty()) {
                        for (std::size_t i = 0; i < count; ++i) {
                            column[i] = static_cast<std::uint8_t>(read(storage[start + i]));
                        }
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
                word |= static_cast<std::uint64_t>(stage[(j + b) * kBlockRows + i]) << (8 * b);
            }
            std::memcpy(out + j, &word, sizeof word);
        }
        for (; j < width; ++j) out[j] = stage[j * kBlockRows + i];
    }
}

void RowGroups::pack(std::size_t threads) {
    if (packed_ || groups_.empty()) return;
    allocate();
    std::vector<RowIndex> order;
    std::vector<std::uint32_t> storage;
    if (!shared_row_map_.empty()) {
        // A counting sort of the sampled rows by storage row.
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
        for (std::size_t start = 0; start < n_rows_; start += kBlockRows) {
            pack_block(g, start, std::min(n_rows_ - start, kBlockRows), order, storage);
        }
    });
    packed_ = true;
}

}  // namespace kestrune
