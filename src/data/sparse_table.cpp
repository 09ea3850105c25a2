/*
 * Builds sparse tables of binary features, either from dense 0/1 columns or from lists of row
 * indices. Each list is made ascending and unique before the private constructor shares it with
 * the binned columns and appends shuffled canary copies.
 */
#include "data/sparse_table.h"

#include <algorithm>

#include "data/canary.h"

namespace kestrune {

// Every real feature is recorded as Binary preprocessing. binned_feature_columns_ is initialised
// from feature_columns_ after that member is moved in, which works because feature_columns_ is
// declared first.
SparseTable::SparseTable(std::vector<SparseBinaryColumn> feature_columns, std::vector<double> targets,
                         std::size_t n_rows, std::size_t canaries, NumericBins bins)
    : TableBase(bins, std::move(targets), n_rows, feature_columns.size(), canaries,
                std::vector<FeaturePreprocessing>(feature_columns.size(), FeaturePreprocessing{FeaturePreprocessing::Binary{}})),
      feature_columns_(std::move(feature_columns)),
      binned_feature_columns_(feature_columns_) {
    // Canary columns are appended after the real ones. Each is produced by
    // shuffle_sparse_binary_column from its source column, the row count and the indices that
    // append_canary_columns passes.
    append_canary_columns(binned_feature_columns_, feature_columns_.size(), canaries,
                          [n_rows](const SparseBinaryColumn& source, std::size_t c, std::size_t f) {
                              return shuffle_sparse_binary_column(source, n_rows, c, f);
                          });
}

SparseTable SparseTable::from_columns(const std::vector<std::vector<double>>& columns, std::vector<double> targets,
                                      std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                      NumericBins bins) {
    std::vector<SparseBinaryColumn> lists;
    lists.reserve(n_features);
    for (std::size_t f = 0; f < n_features; ++f) {
        std::vector<std::size_t> rows;
        // Rows are visited in increasing order, so each list comes out ascending and without
        // repeats. Only values exactly equal to 1.0 count, so the column {0, 1, 1, 0} gives {1,
        // 2}.
        for (std::size_t r = 0; r < columns[f].size(); ++r) {
            if (columns[f][r] == 1.0) rows.push_back(r);
        }
        lists.push_back(SparseBinaryColumn{SharedArray<std::size_t>(std::move(rows))});
    }
    return SparseTable(std::move(lists), std::move(targets), n_rows, canaries, bins);
}

std::expected<SparseTable, DenseTableError> SparseTable::from_sparse_binary_columns_with_options(
    std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns,
    std::vector<double> targets, std::size_t canaries, NumericBins bins) {
    if (n_rows != targets.size()) {
        return std::unexpected(DenseTableError{DenseTableError::MismatchedLengths{n_rows, targets.size()}});
    }
    if (columns.size() != n_features) {
        // A feature-count mismatch is reported as RaggedRow, with columns.size() in both the index
        // and the actual-length fields.
        return std::unexpected(DenseTableError{DenseTableError::RaggedRow{columns.size(), n_features, columns.size()}});
    }
    std::vector<SparseBinaryColumn> lists;
    lists.reserve(n_features);
    for (std::size_t f = 0; f < columns.size(); ++f) {
        auto& rows = columns[f];
        // Sorting and then dropping adjacent duplicates turns {4, 1, 4} into {1, 4}. After that
        // only the last entry needs the bound check against n_rows.
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        if (!rows.empty() && rows.back() >= n_rows) {
            // One out-of-range row fails the whole build, and the lists already prepared are
            // dropped with it.
            return std::unexpected(DenseTableError{DenseTableError::NonBinarySparseColumn{f}});
        }
        lists.push_back(SparseBinaryColumn{SharedArray<std::size_t>(std::move(rows))});
    }
    return SparseTable(std::move(lists), std::move(targets), n_rows, canaries, bins);
}

}  // namespace kestrune
