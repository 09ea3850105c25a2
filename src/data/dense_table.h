// DenseTable: a training table whose features are stored column by column.
//
// from_columns, per real feature in order:
//   1. bins the values once (rank bins, or bits for a 0/1 feature) and keeps
//      the boundary list from that same sort;
//   2. keeps the raw values (Numeric) or shares the bits of the binned column
//      (Binary);
// then appends the canary columns and the kinds.
// Immutable after construction; copies share all buffers; thread-safe reads.
#pragma once

#include <vector>

#include "data/table_base.h"

namespace kestrune {

class DenseTable final : public TableBase {
public:
    // columns[f] holds feature f's value in every row (n_rows entries each).
    // Features, then canary copies, are prepared on up to `threads` threads.
    static DenseTable from_columns(std::vector<std::vector<double>> columns, std::vector<double> targets,
                                   std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                   NumericBins bins, std::size_t threads = 1);

    const std::vector<FeatureColumn>& feature_columns() const { return feature_columns_; }
    const std::vector<BinnedFeatureColumn>& binned_feature_columns() const { return binned_feature_columns_; }

    double feature_value(std::size_t feature, std::size_t row) const override;
    bool is_binary_feature(std::size_t feature) const override { return feature_columns_[feature].is_binary(); }
    std::uint16_t binned_value(std::size_t binned_feature, std::size_t row) const override {
        return binned_feature_columns_[binned_feature].value(row);
    }
    std::optional<bool> binned_boolean_value(std::size_t binned_feature, std::size_t row) const override;
    bool is_binary_binned_feature(std::size_t binned_feature) const override {
        return binned_feature_columns_[binned_feature].is_binary();
    }
    BinnedColumnView binned_column_view(std::size_t binned_feature) const override;

private:
    DenseTable(NumericBins bins, std::vector<double> targets, std::size_t n_rows, std::size_t n_features,
               std::size_t canaries, std::vector<FeaturePreprocessing> preprocessing,
               std::vector<FeatureColumn> feature_columns, std::vector<BinnedFeatureColumn> binned_feature_columns);

    std::vector<FeatureColumn> feature_columns_;
    std::vector<BinnedFeatureColumn> binned_feature_columns_;
};

}  // namespace kestrune
