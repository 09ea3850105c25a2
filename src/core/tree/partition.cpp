#include "core/tree/partition.h"

namespace kestrune {

namespace {

// How many rows ahead the partition prefetches the bin it will read.
constexpr std::size_t kPrefetchRows = 32;

template <class Read, class Map>
std::size_t partition_by_threshold(std::span<RowIndex> rows, Read read, Map map, std::uint32_t threshold) {
    RowIndex* const p = rows.data();
    const std::size_t n = rows.size();
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if constexpr (requires { read.bins; }) {
            if (i + kPrefetchRows < n) __builtin_prefetch(read.bins + map(p[i + kPrefetchRows]));
        }
        const RowIndex r = p[i];
        const bool left = read(map(r)) <= threshold;
        const RowIndex other = p[k];
        p[i] = left ? other : r;
        p[k] = left ? r : other;  // when i == k both stores write r
        k += left ? 1 : 0;
    }
    return k;
}

}  // namespace

std::size_t partition_rows_by_bin(std::span<RowIndex> rows, const BinnedColumnView& view, std::uint32_t threshold) {
    return visit_column_reader(view, [&](auto read, auto map) -> std::size_t {
        return partition_by_threshold(rows, read, map, threshold);
    });
}

}  // namespace kestrune
