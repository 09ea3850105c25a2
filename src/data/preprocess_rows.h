// preprocess_rows: the shape check and transpose of row-major training input,
// the first step of building a table from rows.
//
//   1. The row count must equal the target count, else MismatchedLengths.
//   2. The first row's length is the feature count (0 without rows); the
//      first row of another length, by index, fails with RaggedRow.
//   3. Value [r][f] becomes columns[f][r]; the targets move in unchanged.
// Values are copied bit for bit: -0.0, NaN and infinities pass through to the
// binning, which decides what they mean. Nothing partial survives a failure.
// A pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "data/table_error.h"

namespace kestrune {

struct PreparedColumns {
    std::vector<std::vector<double>> columns;  // one value list per feature, in row order
    std::vector<double> targets;
    std::size_t n_rows = 0;
    std::size_t n_features = 0;
};

std::expected<PreparedColumns, DenseTableError> preprocess_rows(
    const std::vector<std::vector<double>>& rows, std::vector<double> targets);

}  // namespace kestrune
