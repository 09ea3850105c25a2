// Canary columns: shuffled copies of the real binned features.
//
// A canary keeps its source's multiset of bin ids but loses any relation to
// the target; a learner whose best split is a canary stops growing there.
//   1. The seed of copy c of feature f in a table of n rows is
//      CANARY_SEED_BASE ^ (c << 32) ^ (n << 16) ^ f (wrapping): it depends on
//      nothing else, so equal inputs give identical canaries.
//   2. The source's entries (8-bit ids, 16-bit ids, or one byte per boolean)
//      are copied in row order and shuffled by a SeededRng made from the seed.
//   3. The result has the source's storage kind.
// A sparse column is expanded to one byte per row, shuffled the same way, and
// its ones listed again in ascending order.
// Table constructors call these after the real binned columns exist, copy by
// copy and feature by feature (append_canary_columns). Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/columns.h"

namespace kestrune {

inline constexpr std::uint64_t CANARY_SEED_BASE = 0xA11CE5EEDull;

std::uint64_t canary_seed(std::size_t copy_index, std::size_t n_rows, std::size_t feature_index);

BinnedFeatureColumn shuffle_canary_column(const BinnedFeatureColumn& source, std::size_t copy_index,
                                          std::size_t feature_index);
SparseBinaryColumn shuffle_sparse_binary_column(const SparseBinaryColumn& source, std::size_t n_rows,
                                                std::size_t copy_index, std::size_t feature_index);

// The kinds of a table's binned columns: Real 0..n_features-1, then Canary
// (f, c) at n_features + c * n_features + f.
std::vector<BinnedColumnKind> binned_column_kinds(std::size_t n_features, std::size_t canaries);

// Appends the canary copies of the first n_features columns in construction
// order (copy-major, then feature order). `shuffle_one(column, copy, feature)`
// makes one canary.
template <class Column, class ShuffleOne>
void append_canary_columns(std::vector<Column>& columns, std::size_t n_features, std::size_t canaries,
                           ShuffleOne&& shuffle_one) {
    columns.reserve(n_features * (1 + canaries));
    for (std::size_t c = 0; c < canaries; ++c) {
        for (std::size_t f = 0; f < n_features; ++f) columns.push_back(shuffle_one(columns[f], c, f));
    }
}

}  // namespace kestrune
