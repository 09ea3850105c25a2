// ProbabilityMatrix: class probabilities of a batch of rows as one flat,
// row-major buffer (rows x width), the shape every probability prediction
// returns and the buffer the Python binding hands to NumPy as it stands.
//
//   1. zeros(rows, width) sizes the buffer once, every cell 0.0;
//   2. predictors fill it in place through row(r), a span of `width` cells,
//      so no row ever needs a vector of its own;
//   3. append(more) concatenates another batch of the same width (batched
//      inputs predicted piece by piece).
// Invariants: cells.size() == rows * width; width is the class count even
// when there are no rows, so an empty result keeps the shape a full one has.
// A plain value: safe to share between threads once filled; filling distinct
// rows from distinct threads is safe too.
#pragma once

#include <cassert>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace kestrune {

struct ProbabilityMatrix {
    std::size_t rows = 0;
    std::size_t width = 0;      // entries per row: one per class
    std::vector<double> cells;  // row r occupies [r * width, (r + 1) * width)

    static ProbabilityMatrix zeros(std::size_t rows, std::size_t width) {
        return ProbabilityMatrix{rows, width, std::vector<double>(rows * width, 0.0)};
    }

    std::span<double> row(std::size_t r) { return std::span<double>(cells).subspan(r * width, width); }
    std::span<const double> row(std::size_t r) const {
        return std::span<const double>(cells).subspan(r * width, width);
    }

    // Rows of `more` after this matrix's own. A matrix without rows takes
    // `more` over as it is (its width included, even with no rows in it); a
    // batch without rows leaves a filled matrix unchanged.
    void append(ProbabilityMatrix more) {
        if (rows == 0) {
            *this = std::move(more);
            return;
        }
        if (more.rows == 0) return;
        assert(more.width == width && "batches of one model share its class count");
        cells.insert(cells.end(), more.cells.begin(), more.cells.end());
        rows += more.rows;
    }

    bool operator==(const ProbabilityMatrix&) const = default;
};

}  // namespace kestrune
