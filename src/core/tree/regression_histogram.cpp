#include "core/tree/regression_histogram.h"

#include <algorithm>
#include <cassert>
#include <type_traits>
#include <variant>

#include "core/parallel.h"
#include "core/tree/column_reader.h"

namespace kestrune {

RegressionHistogramLayout RegressionHistogramLayout::for_table(const TableAccess& table) {
    RegressionHistogramLayout layout;
    const std::size_t features = table.binned_feature_count();
    const auto numeric_slots = static_cast<std::size_t>(table.numeric_bin_cap());
    layout.offsets.reserve(features + 1);
    layout.binary.reserve(features);
    std::size_t offset = 0;
    for (std::size_t f = 0; f < features; ++f) {
        const bool binary = table.is_binary_binned_feature(f);
        layout.offsets.push_back(offset);
        layout.binary.push_back(binary ? 1 : 0);
        offset += binary ? 2 : numeric_slots;
    }
    layout.offsets.push_back(offset);
    return layout;
}

std::vector<std::uint16_t> RegressionFeatureHistogram::observed_bins() const {
    std::vector<std::uint16_t> observed;
    for (std::size_t b = 0; b < bins.size(); ++b) {
        if (bins[b].count != 0) observed.push_back(static_cast<std::uint16_t>(b));
    }
    return observed;
}

void RegressionHistogramBlock::subtract(const RegressionHistogramBlock& built_child) {
    assert(built_child.slots_.size() == slots_.size());
    RegressionBinStats* __restrict out = slots_.data();
    const RegressionBinStats* __restrict in = built_child.slots_.data();
    for (std::size_t i = 0; i < slots_.size(); ++i) out[i] -= in[i];
}

namespace {

// A row group's bins of one row should fill about half a cache line while the
// group's histograms (32 features x 128 bins x 24 bytes) stay in L2.
constexpr std::size_t kMaxGroupWidth = 32;
// Rows per block when copying columns into groups: the block's output stays
// in L1 while each column adds its byte to every row of it.
constexpr std::size_t kPackRowBlock = 512;
// Past this many bytes the copy is not made (the columns are read instead):
// ensembles train one tree per thread, each with its own copy.
constexpr std::size_t kMaxPackedBytes = std::size_t{1} << 30;
// How far ahead the row-group kernel prefetches a scattered row: enough rows
// to cover a miss to memory, few enough to stay in L1.
constexpr std::size_t kPrefetchDistance = 16;



// Dense storage. The bins of the next rows are loaded before the current
// rows' slots are updated, so the loads overlap the read-modify-writes; each
// slot still receives its rows in list order. The bins of rows far ahead are
// prefetched: a scattered node misses the cache on nearly every row.
template <class Rows, class Read, class Map>
void accumulate_dense(const Rows& rows, Read read, Map map, const double* __restrict y,
                      RegressionBinStats* __restrict out) {
    constexpr std::size_t kAhead = 64;
    const std::size_t n = rows.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        if constexpr (requires { read.bins; }) {
            if (i + kAhead + 4 <= n) {
                for (std::size_t j = 0; j < 4; ++j) __builtin_prefetch(read.bins + map(rows[i + kAhead + j]));
            }
        }
        const std::uint32_t b0 = read(map(rows[i]));
        const std::uint32_t b1 = read(map(rows[i + 1]));
        const std::uint32_t b2 = read(map(rows[i + 2]));
        const std::uint32_t b3 = read(map(rows[i + 3]));
        out[b0].add(y[i]);
        out[b1].add(y[i + 1]);
        out[b2].add(y[i + 2]);
        out[b3].add(y[i + 3]);
    }
    for (; i < n; ++i) out[read(map(rows[i]))].add(y[i]);
}

// Sparse storage: bin 1 exactly for the rows in the ascending ones list. When
// the node's storage rows are ascending (the root, every left child of an
// ascending list) one forward walk finds each row's membership, galloping
// over long gaps; otherwise a binary search per row.
template <class Rows, class Map>
void accumulate_sparse(const Rows& rows, std::span<const std::size_t> ones, Map map, const double* __restrict y,
                       RegressionBinStats* __restrict out) {
    const std::size_t n = rows.size();
    bool ascending = true;
    for (std::size_t i = 1; i < n && ascending; ++i) ascending = map(rows[i - 1]) <= map(rows[i]);
    const std::size_t* const one = ones.data();
    const std::size_t m = ones.size();
    if (!ascending) {
        for (std::size_t i = 0; i < n; ++i) {
            const bool set = std::binary_search(one, one + m, map(rows[i]));
            out[set ? 1 : 0].add(y[i]);
        }
        return;
    }
    std::size_t p = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = map(rows[i]);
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
        out[p < m && one[p] == s ? 1 : 0].add(y[i]);
    }
}

template <class Rows>
void accumulate(const BinnedColumnView& view, const Rows& rows, std::span<const double> targets,
                std::span<RegressionBinStats> out) {
    visit_column_reader(view, [&](auto read, auto map) {
        if constexpr (std::is_same_v<decltype(read), column_reader::Sparse>) {
            assert(out.size() >= 2);
            accumulate_sparse(rows, read.ones, map, targets.data(), out.data());
        } else {
            accumulate_dense(rows, read, map, targets.data(), out.data());
        }
    });
}

bool rows_are_consecutive(std::span<const RowIndex> rows) {
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i] != rows[0] + i) return false;
    }
    return true;
}

}  // namespace

void add_regression_stats(const BinnedColumnView& view, std::span<const RowIndex> rows,
                          std::span<const double> targets, std::span<RegressionBinStats> out) {
    assert(targets.size() == rows.size());
    accumulate(view, ListedRows{rows.data(), rows.size()}, targets, out);
}

void add_row_group_regression_stats(const std::uint8_t* packed, std::size_t width,
                                    std::span<const std::size_t> slot_base, std::span<const RowIndex> rows,
                                    std::span<const double> targets, std::span<RegressionBinStats> out) {
    assert(slot_base.size() == width && targets.size() == rows.size());
    const std::size_t n = rows.size();
    const std::size_t* const base = slot_base.data();
    RegressionBinStats* const slots = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kPrefetchDistance < n) {
            const std::uint8_t* ahead = packed + static_cast<std::size_t>(rows[i + kPrefetchDistance]) * width;
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + width - 1);
        }
        const std::uint8_t* const bins = packed + static_cast<std::size_t>(rows[i]) * width;
        const double y = targets[i];
        const double y2 = y * y;  // what RegressionBinStats::add adds, computed once per row
        for (std::size_t j = 0; j < width; ++j) {
            RegressionBinStats& slot = slots[base[j] + bins[j]];
            slot.count += 1;
            slot.sum += y;
            slot.sum_squares += y2;
        }
    }
}

RegressionHistogramBuilder::RegressionHistogramBuilder(const TableAccess& table, RowPacking packing,
                                                       std::size_t threads)
    : layout_(RegressionHistogramLayout::for_table(table)), n_rows_(table.n_rows()) {
    views_.reserve(layout_.feature_count());
    std::vector<std::size_t> packed;
    for (std::size_t f = 0; f < layout_.feature_count(); ++f) {
        views_.push_back(table.binned_column_view(f));
        if (packing == RowPacking::RowGroups && packable(views_.back())) {
            packed.push_back(f);
        } else {
            column_features_.push_back(f);
        }
    }
    if (packed.size() < 2 || n_rows_ == 0 || n_rows_ > kMaxPackedBytes / packed.size()) {
        column_features_.insert(column_features_.end(), packed.begin(), packed.end());
        std::sort(column_features_.begin(), column_features_.end());
        return;
    }
    // Groups of near-equal width, a multiple of the thread count of them.
    const std::size_t parts = std::max<std::size_t>(threads, 1);
    std::size_t group_count = (packed.size() + kMaxGroupWidth - 1) / kMaxGroupWidth;
    group_count = std::min(packed.size(), (group_count + parts - 1) / parts * parts);
    groups_.resize(group_count);
    for (std::size_t g = 0; g < group_count; ++g) {
        const std::size_t first = packed.size() * g / group_count;
        const std::size_t last = packed.size() * (g + 1) / group_count;
        for (std::size_t i = first; i < last; ++i) {
            groups_[g].features.push_back(packed[i]);
            groups_[g].slot_base.push_back(layout_.offsets[packed[i]]);
        }
    }
}

void RegressionHistogramBuilder::pack(std::size_t threads) {
    // Allocated before the parallel region: a failed allocation must not
    // throw out of a worker. Every byte is written below, so none is zeroed.
    for (RowGroup& group : groups_) group.bins.reset(new std::uint8_t[n_rows_ * group.features.size()]);
    parallel_for(threads, groups_.size(), [&](std::size_t g) {
        RowGroup& group = groups_[g];
        const std::size_t width = group.features.size();
        for (std::size_t start = 0; start < n_rows_; start += kPackRowBlock) {
            const std::size_t end = std::min(n_rows_, start + kPackRowBlock);
            for (std::size_t j = 0; j < width; ++j) {
                visit_column_reader(views_[group.features[j]], [&](auto read, auto map) {
                    for (std::size_t r = start; r < end; ++r) {
                        group.bins[r * width + j] = static_cast<std::uint8_t>(read(map(static_cast<RowIndex>(r))));
                    }
                });
            }
        }
    });
    packed_ = true;
}

void RegressionHistogramBuilder::build(RegressionHistogramBlock& block, std::span<const RowIndex> rows,
                                       std::span<const double> targets, std::size_t threads) {
    assert(targets.size() == rows.size());
    if (!packed_ && !groups_.empty()) pack(threads);
    const bool consecutive = !rows.empty() && rows_are_consecutive(rows);
    parallel_for(threads, groups_.size() + column_features_.size(), [&](std::size_t task) {
        if (task < groups_.size()) {
            const RowGroup& group = groups_[task];
            for (std::size_t f : group.features) {
                const std::span<RegressionBinStats> slots = block.feature_slots(f);
                std::fill(slots.begin(), slots.end(), RegressionBinStats{});
            }
            add_row_group_regression_stats(group.bins.get(), group.features.size(), group.slot_base, rows, targets,
                                           block.all_slots());
            return;
        }
        const std::size_t f = column_features_[task - groups_.size()];
        const std::span<RegressionBinStats> slots = block.feature_slots(f);
        std::fill(slots.begin(), slots.end(), RegressionBinStats{});
        if (consecutive) {
            accumulate(views_[f], ConsecutiveRows{rows[0], rows.size()}, targets, slots);
        } else {
            accumulate(views_[f], ListedRows{rows.data(), rows.size()}, targets, slots);
        }
    });
}

}  // namespace kestrune
