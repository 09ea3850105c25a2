/*
 * Makes canary columns, shuffled copies of binned feature columns, each driven by a seed that
 * canary_seed derives from the copy index, the row count and the feature index.
 * shuffle_canary_column dispatches on the storage kind: bin-id arrays are copied and shuffled as
 * they are, while bit columns go out to one byte per row and back. Sparse columns are spread to
 * one byte per row, shuffled with the same seed rule and collected again. binned_column_kinds
 * lists real features first, then canaries copy by copy, the same order DenseTable::from_columns
 * appends them.
 */
#include "data/canary.h"

#include "data/seeded_rng.h"

namespace kestrune {
namespace {

template <class T>
std::vector<T> shuffled_copy(std::span<const T> source, std::uint64_t seed) {
    std::vector<T> values(source.begin(), source.end());
    SeededRng rng = SeededRng::from_seed(seed);
    rng.shuffle(std::span<T>(values));
    return values;
}

// Booleans are shuffled as bytes; the element width never changes the draws.
std::vector<std::uint8_t> bytes_of(const BitArray& bits) {
    std::vector<std::uint8_t> bytes(bits.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = bits[i] ? 1 : 0;
    return bytes;
}

BitArray bits_of(const std::vector<std::uint8_t>& bytes) {
    return BitArray::from_predicate(bytes.size(), [&](std::size_t i) { return bytes[i] != 0; });
}

}  // namespace

// Each field is shifted to its own region: copy 1, 10 rows, feature 2 give CANARY_SEED_BASE ^
// 0x100000000 ^ 0xA0000 ^ 2. Row counts or feature indices of 65536 or more reach into the next
// field's bits.
std::uint64_t canary_seed(std::size_t copy_index, std::size_t n_rows, std::size_t feature_index) {
    return CANARY_SEED_BASE ^ (static_cast<std::uint64_t>(copy_index) << 32) ^
           (static_cast<std::uint64_t>(n_rows) << 16) ^ static_cast<std::uint64_t>(feature_index);
}

BinnedFeatureColumn shuffle_canary_column(const BinnedFeatureColumn& source, std::size_t copy_index,
                                          std::size_t feature_index) {
    // The row count comes from the source itself, so a canary depends only on the source column
    // and the two indices.
    const std::uint64_t seed = canary_seed(copy_index, source.size(), feature_index);
    return std::visit(
        [&](const auto& column) -> BinnedFeatureColumn {
            using Column = std::decay_t<decltype(column)>;
            if constexpr (std::is_same_v<Column, BinnedFeatureColumn::Binary>) {
                const auto bytes = bytes_of(column.values);
                return {Column{bits_of(shuffled_copy<std::uint8_t>(bytes, seed))}};
            } else {
                using Id = std::decay_t<decltype(column.bins[0])>;
                // Id follows the source element type, so a U8 source stays U8 and a U16 source
                // stays U16.
                return {Column{SharedArray<Id>(shuffled_copy<Id>(column.bins.span(), seed))}};
            }
        },
        source.storage);
}

SparseBinaryColumn shuffle_sparse_binary_column(const SparseBinaryColumn& source, std::size_t n_rows,
                                                std::size_t copy_index, std::size_t feature_index) {
    std::vector<std::uint8_t> bytes(n_rows, 0);
    // Every listed row must be below n_rows, as the column type requires, or this write goes past
    // the vector.
    for (std::size_t row : source.rows) bytes[row] = 1;
    SeededRng rng = SeededRng::from_seed(canary_seed(copy_index, n_rows, feature_index));
    rng.shuffle(std::span<std::uint8_t>(bytes));
    std::vector<std::size_t> rows;
    // A shuffle only permutes the bytes, so the number of ones is unchanged and this reserve is
    // exact.
    rows.reserve(source.rows.size());
    // Scanning in index order yields rows that are ascending and free of repeats, as
    // SparseBinaryColumn requires.
    for (std::size_t i = 0; i < n_rows; ++i) {
        if (bytes[i]) rows.push_back(i);
    }
    return SparseBinaryColumn{SharedArray<std::size_t>(std::move(rows))};
}

std::vector<BinnedColumnKind> binned_column_kinds(std::size_t n_features, std::size_t canaries) {
    std::vector<BinnedColumnKind> kinds;
    // The final size is exactly n_features * (1 + canaries).
    kinds.reserve(n_features * (1 + canaries));
    for (std::size_t f = 0; f < n_features; ++f) kinds.push_back({BinnedColumnKind::Real{f}});
    for (std::size_t c = 0; c < canaries; ++c) {
        for (std::size_t f = 0; f < n_features; ++f) kinds.push_back({BinnedColumnKind::Canary{f, c}});
    }
    return kinds;
}

}  // namespace kestrune
