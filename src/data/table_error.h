// DenseTableError: why a training table could not be built. Each variant
// renders one fixed message through message(); nothing partial survives a
// failed construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace kestrune {

struct DenseTableError {
    struct MismatchedLengths {
        std::size_t x_rows;
        std::size_t y_values;
    };
    struct RaggedRow {
        std::size_t row;
        std::size_t expected;
        std::size_t found;
    };
    struct NonBinarySparseColumn {
        std::size_t column;
    };
    // Produced when parsing a user's bins argument, never by the constructors.
    struct InvalidBins {
        std::uint64_t value;
    };

    std::variant<MismatchedLengths, RaggedRow, NonBinarySparseColumn, InvalidBins> kind;

    std::string message() const;
};

}  // namespace kestrune
