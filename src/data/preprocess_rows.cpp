/*
 * Checks that row-major input is rectangular and matches the targets, then copies it into one
 * value vector per feature for the table builders.
 */
#include "data/preprocess_rows.h"

#include <utility>

namespace kestrune {

std::expected<PreparedColumns, DenseTableError> preprocess_rows(const std::vector<std::vector<double>>& rows,
                                                                 std::vector<double> targets) {
    if (rows.size() != targets.size()) {
        return std::unexpected(DenseTableError{DenseTableError::MismatchedLengths{rows.size(), targets.size()}});
    }
    // Every later row is compared with the first row's length: rows {{1,2},{3}} fail at index 1
    // with expected 2 and actual 1.
    const std::size_t n_features = rows.empty() ? 0 : rows.front().size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() != n_features) {
            return std::unexpected(DenseTableError{DenseTableError::RaggedRow{r, n_features, rows[r].size()}});
        }
    }
    PreparedColumns out;
    out.n_rows = rows.size();
    out.n_features = n_features;
    // All columns are sized before copying, so the loop below only writes. The checks above
    // guarantee that each rows[r] has n_features entries.
    out.columns.assign(n_features, std::vector<double>(rows.size()));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t f = 0; f < n_features; ++f) out.columns[f][r] = rows[r][f];
    }
    out.targets = std::move(targets);
    return out;
}

}  // namespace kestrune
