// What dense and sparse training tables share: shape, binning setting,
// targets, binned column kinds and the feature preprocessing recorded while
// binning. Copies share every buffer.
#pragma once

#include <cstddef>
#include <vector>

#include "data/buffer.h"
#include "data/table_access.h"

namespace kestrune {

class TableBase : public TableAccess {
public:
    std::size_t n_rows() const override { return n_rows_; }
    std::size_t n_features() const override { return n_features_; }
    std::size_t canaries() const override { return canaries_; }
    std::size_t binned_feature_count() const override { return kinds_.size(); }
    BinnedColumnKind binned_column_kind(std::size_t binned_feature) const override { return kinds_[binned_feature]; }
    double target_value(std::size_t row) const override { return targets_[row]; }
    NumericBins numeric_bins() const override { return bins_; }
    const FeaturePreprocessing* recorded_feature_preprocessing(std::size_t feature) const override {
        return &preprocessing_[feature];
    }
    // A numeric column's ids are those its boundary list records, the
    // largest last; a canary copy holds its source's ids.
    std::size_t bin_slot_count(std::size_t binned_feature) const override;

    const NumericBins& bins() const { return bins_; }
    const SharedArray<double>& targets() const { return targets_; }
    const SharedArray<BinnedColumnKind>& binned_column_kinds() const { return kinds_; }
    const SharedArray<FeaturePreprocessing>& feature_preprocessing() const { return preprocessing_; }

protected:
    TableBase(NumericBins bins, std::vector<double> targets, std::size_t n_rows, std::size_t n_features,
              std::size_t canaries, std::vector<FeaturePreprocessing> preprocessing);

private:
    NumericBins bins_;
    SharedArray<double> targets_;
    std::size_t n_rows_;
    std::size_t n_features_;
    std::size_t canaries_;
    SharedArray<BinnedColumnKind> kinds_;
    SharedArray<FeaturePreprocessing> preprocessing_;
};

}  // namespace kestrune
