/*
 * Builds a Table from rows or from columns, choosing the sparse form when every column is binary
 * and the dense form otherwise. Row input is first validated and transposed by preprocess_rows and
 * then takes the column path.
 */
#include "data/table.h"

#include <algorithm>

#include "data/preprocess_rows.h"

namespace kestrune {

std::expected<Table, DenseTableError> Table::with_options(const std::vector<std::vector<double>>& rows,
                                                          std::vector<double> targets, std::size_t canaries,
                                                          NumericBins bins, std::size_t threads) {
    auto prepared = preprocess_rows(rows, std::move(targets));
    // Shape errors from preprocess_rows are passed on unchanged.
    if (!prepared) return std::unexpected(prepared.error());
    return from_columns_with_options(std::move(prepared->columns), std::move(prepared->targets), prepared->n_rows,
                                     canaries, bins, threads);
}

std::expected<Table, DenseTableError> Table::from_columns_with_options(std::vector<std::vector<double>> columns,
                                                                       std::vector<double> targets,
                                                                       std::size_t n_rows, std::size_t canaries,
                                                                       NumericBins bins, std::size_t threads) {
    // Only the target count is checked here; the length of each column is left to the callers.
    if (n_rows != targets.size()) {
        return std::unexpected(DenseTableError{DenseTableError::MismatchedLengths{n_rows, targets.size()}});
    }
    const std::size_t n_features = columns.size();
    // One non-binary column anywhere makes the whole table dense. With no columns, all_of is true,
    // so a featureless table is sparse.
    const bool all_binary = std::all_of(columns.begin(), columns.end(),
                                        [](const std::vector<double>& c) { return all_binary_values(c); });
    if (all_binary) {
        // columns goes by reference here because SparseTable::from_columns only reads it to build
        // its row lists.
        return Table{SparseTable::from_columns(columns, std::move(targets), n_rows, n_features, canaries, bins)};
    }
    return Table{
        DenseTable::from_columns(std::move(columns), std::move(targets), n_rows, n_features, canaries, bins, threads)};
}

}  // namespace kestrune
