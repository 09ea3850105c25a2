// Column types of the training tables.
//
// FeatureColumn holds a real feature's raw values (Numeric doubles, or Binary
// bits for 0/1 features). BinnedFeatureColumn holds the bin ids a learner
// splits on: U8 when every id is below 256, U16 otherwise, Binary bits for a
// binary feature. SparseBinaryColumn lists, ascending and without repeats, the
// rows where a binary feature is 1. BinnedColumnKind says whether a binned
// column is a real feature or a canary copy of one.
// All storage is immutable and shared between clones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "data/buffer.h"

namespace kestrune {

struct FeatureColumn {
    struct Numeric {
        SharedArray<double> values;
    };
    struct Binary {
        BitArray values;
    };
    std::variant<Numeric, Binary> storage;

    bool is_binary() const { return std::holds_alternative<Binary>(storage); }
};

struct BinnedFeatureColumn {
    struct U8 {
        SharedArray<std::uint8_t> bins;
    };
    struct U16 {
        SharedArray<std::uint16_t> bins;
    };
    struct Binary {
        BitArray values;
    };
    std::variant<U8, U16, Binary> storage;

    bool is_binary() const { return std::holds_alternative<Binary>(storage); }
    std::size_t size() const;
    std::uint16_t value(std::size_t row) const;
};

struct SparseBinaryColumn {
    SharedArray<std::size_t> rows;  // ascending, no repeats, all below the table's n_rows

    bool contains(std::size_t row) const;
};

struct BinnedColumnKind {
    struct Real {
        std::size_t source_index;
        bool operator==(const Real&) const = default;
    };
    struct Canary {
        std::size_t source_index;
        std::size_t copy_index;
        bool operator==(const Canary&) const = default;
    };
    std::variant<Real, Canary> kind;

    bool is_canary() const { return std::holds_alternative<Canary>(kind); }
    std::size_t source_index() const {
        return std::visit([](const auto& k) { return k.source_index; }, kind);
    }
    bool operator==(const BinnedColumnKind&) const = default;
};

inline bool SparseBinaryColumn::contains(std::size_t row) const {
    return std::binary_search(rows.begin(), rows.end(), row);
}

inline std::size_t BinnedFeatureColumn::size() const {
    return std::visit(
        [](const auto& c) {
            if constexpr (requires { c.bins; }) return c.bins.size();
            else return c.values.size();
        },
        storage);
}

inline std::uint16_t BinnedFeatureColumn::value(std::size_t row) const {
    return std::visit(
        [row](const auto& c) -> std::uint16_t {
            if constexpr (requires { c.bins; }) return c.bins[row];
            else return c.values[row] ? 1 : 0;
        },
        storage);
}

}  // namespace kestrune
