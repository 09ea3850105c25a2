// Test helper: GoogleTest prints a ProbabilityMatrix as its shape and rows
// instead of a byte dump when an expectation on one fails.
#pragma once

#include <ostream>

#include "core/model/probability_matrix.h"

namespace kestrune {

inline void PrintTo(const ProbabilityMatrix& matrix, std::ostream* os) {
    *os << matrix.rows << "x" << matrix.width << " {";
    for (std::size_t r = 0; r < matrix.rows; ++r) {
        *os << (r == 0 ? "" : ", ") << "{";
        for (std::size_t k = 0; k < matrix.width; ++k) *os << (k == 0 ? "" : ", ") << matrix.row(r)[k];
        *os << "}";
    }
    if (matrix.cells.size() != matrix.rows * matrix.width) *os << " (" << matrix.cells.size() << " cells)";
    *os << "}";
}

}  // namespace kestrune
