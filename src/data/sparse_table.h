// SparseTable: a training table of binary features stored as the ascending
// lists of rows where each feature is 1.
//
// The real binned columns share the feature lists; canary copies follow.
// Membership is a binary search, so per-cell reads cost O(log ones).
// Immutable after construction; copies share all buffers; thread-safe reads.
#pragma once

#include <expected>
#include <vector>

#include "data/table_base.h"
#include "data/table_error.h"

namespace kestrune {

class SparseTable final : public TableBase {
public:
    // columns hold only 0.0 and 1.0; each becomes the list of rows holding 1.0.
    static SparseTable from_columns(const std::vector<std::vector<double>>& columns, std::vector<double> targets,
                                    std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                    NumericBins bins);

    // columns[f] lists rows where feature f is 1, in any order, repeats allowed.
    static std::expected<SparseTable, DenseTableError> from_sparse_binary_columns_with_options(
        std::size_t n_rows, std::size_t n_features, std::vector<std::vector<std::size_t>> columns,
        std::vector<double> targets, std::size_t canaries, NumericBins bins);

    const std::vector<SparseBinaryColumn>& feature_columns() const { return feature_columns_; }
    const std::vector<SparseBinaryColumn>& binned_feature_columns() const { return binned_feature_columns_; }

    double feature_value(std::size_t feature, std::size_t row) const override {
        return feature_columns_[feature].contains(row) ? 1.0 : 0.0;
    }
    bool is_binary_feature(std::size_t) const override { return true; }
    std::uint16_t binned_value(std::size_t binned_feature, std::size_t row) const override {
        return binned_feature_columns_[binned_feature].contains(row) ? 1 : 0;
    }
    std::optional<bool> binned_boolean_value(std::size_t binned_feature, std::size_t row) const override {
        return binned_feature_columns_[binned_feature].contains(row);
    }
    bool is_binary_binned_feature(std::size_t) const override { return true; }
    BinnedColumnView binned_column_view(std::size_t binned_feature) const override {
        return BinnedColumnView{BinnedColumnView::SparseRows{binned_feature_columns_[binned_feature].rows.span()}, {}};
    }

private:
    SparseTable(std::vector<SparseBinaryColumn> feature_columns, std::vector<double> targets, std::size_t n_rows,
                std::size_t canaries, NumericBins bins);

    std::vector<SparseBinaryColumn> feature_columns_;
    std::vector<SparseBinaryColumn> binned_feature_columns_;
};

}  // namespace kestrune
