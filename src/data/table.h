// Table: a training table, dense or sparse, built once and never changed.
//
// with_options checks and transposes row-major input; from_columns_with_options
// takes feature columns directly (what array conversion produces) with the
// same checks that apply to columns. Either way, a table whose every value is
// +0.0 or 1.0 is sparse (a table without features too), otherwise dense.
// Failures are DenseTableError values; nothing partial survives.
#pragma once

#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "data/dense_table.h"
#include "data/sparse_table.h"

namespace kestrune {

struct Table {
    std::variant<DenseTable, SparseTable> storage;

    static std::expected<Table, DenseTableError> with_options(const std::vector<std::vector<double>>& rows,
                                                              std::vector<double> targets, std::size_t canaries,
                                                              NumericBins bins, std::size_t threads = 1);
    // columns[f] must hold n_rows values (an internal invariant of callers).
    // `threads`: how many threads may prepare the columns; the table does
    // not depend on it.
    static std::expected<Table, DenseTableError> from_columns_with_options(std::vector<std::vector<double>> columns,
                                                                           std::vector<double> targets,
                                                                           std::size_t n_rows, std::size_t canaries,
                                                                           NumericBins bins,
                                                                           std::size_t threads = 1);

    const TableAccess& access() const {
        return std::visit([](const auto& t) -> const TableAccess& { return t; }, storage);
    }
    bool is_sparse() const { return std::holds_alternative<SparseTable>(storage); }
    // "dense" or "sparse".
    std::string_view kind_name() const { return is_sparse() ? "sparse" : "dense"; }
};

}  // namespace kestrune
