#include "data/value_sort.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <numeric>

#include "data/total_order.h"

namespace kestrune {
namespace {

constexpr std::size_t kRadixThreshold = 256;

SortedValues comparison_sort(std::span<const double> values) {
    SortedValues out;
    out.rows.resize(values.size());
    std::iota(out.rows.begin(), out.rows.end(), std::uint32_t{0});
    std::vector<std::uint64_t> keys(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) keys[i] = total_order_key(values[i]);
    std::stable_sort(out.rows.begin(), out.rows.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    out.keys.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out.keys[i] = keys[out.rows[i]];
    return out;
}

}  // namespace

void radix_sort_by_key(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& rows) {
    assert(keys.size() == rows.size());
    const std::size_t n = keys.size();
    if (n == 0) return;
    std::vector<std::uint64_t> keys_scratch(n);
    std::vector<std::uint32_t> rows_scratch(n);

    // One pass counts all eight byte positions.
    std::array<std::array<std::uint32_t, 256>, 8> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = keys[i];
        for (std::size_t b = 0; b < 8; ++b) ++counts[b][(key >> (8 * b)) & 0xFF];
    }

    for (std::size_t b = 0; b < 8; ++b) {
        auto& count = counts[b];
        const std::uint64_t first_digit = (keys[0] >> (8 * b)) & 0xFF;
        if (count[first_digit] == n) continue;  // every key agrees here: the pass would not move anything
        std::array<std::uint32_t, 256> offset;
        std::uint32_t running = 0;
        for (std::size_t d = 0; d < 256; ++d) {
            offset[d] = running;
            running += count[d];
        }
        const unsigned shift = static_cast<unsigned>(8 * b);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t key = keys[i];
            const std::uint32_t dst = offset[(key >> shift) & 0xFF]++;
            keys_scratch[dst] = key;
            rows_scratch[dst] = rows[i];
        }
        keys.swap(keys_scratch);
        rows.swap(rows_scratch);
    }
}

SortedValues sort_values_by_total_order(std::span<const double> values) {
    assert(values.size() < (std::size_t{1} << 32));
    if (values.size() < kRadixThreshold) return comparison_sort(values);
    SortedValues out{std::vector<std::uint64_t>(values.size()), std::vector<std::uint32_t>(values.size())};
    for (std::size_t i = 0; i < values.size(); ++i) {
        out.keys[i] = total_order_key(values[i]);
        out.rows[i] = static_cast<std::uint32_t>(i);
    }
    radix_sort_by_key(out.keys, out.rows);
    return out;
}

}  // namespace kestrune
