// TableAccess: the read interface every table offers its learners.
//
// Two index spaces: real features 0..n_features (raw values, preprocessing,
// model feature indices) and binned features 0..binned_feature_count (what
// learners split on; the first n_features coincide with the real features,
// canary copies follow). Callers always pass in-range indices.
//
// Besides the per-cell operations, a table exposes:
//   - numeric_bins(): the binning setting that built its binned columns, so a
//     learner can record the feature preprocessing that reproduces them;
//   - binned_column_view(): typed contiguous storage for histogram passes,
//     and bin_slot_count(): the bin ids a binned column can hold;
//   - recorded_feature_preprocessing(): the preprocessing computed when the
//     table was built, when this view covers exactly the training rows, or
//     is an ensemble's sample of them, whose members keep the table's
//     binning (nullptr otherwise, and the learner computes it from feature
//     values).
// Implementations are immutable and safe for concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "data/binning.h"
#include "data/column_view.h"
#include "data/columns.h"

namespace kestrune {

class TableAccess {
public:
    virtual ~TableAccess() = default;

    virtual std::size_t n_rows() const = 0;
    virtual std::size_t n_features() const = 0;
    virtual std::size_t canaries() const = 0;
    virtual std::uint64_t numeric_bin_cap() const { return numeric_bins().cap(); }
    virtual std::size_t binned_feature_count() const = 0;
    virtual double feature_value(std::size_t feature, std::size_t row) const = 0;
    virtual bool is_binary_feature(std::size_t feature) const = 0;
    virtual std::uint16_t binned_value(std::size_t binned_feature, std::size_t row) const = 0;
    virtual std::optional<bool> binned_boolean_value(std::size_t binned_feature, std::size_t row) const = 0;
    virtual BinnedColumnKind binned_column_kind(std::size_t binned_feature) const = 0;
    virtual bool is_binary_binned_feature(std::size_t binned_feature) const = 0;
    virtual double target_value(std::size_t row) const = 0;
    // How many bin ids a binned feature can hold (every id it holds is below
    // it): 2 for a binary binned feature, otherwise at most numeric_bin_cap().
    // Histograms give each feature this many slots, so a finely capped table
    // of coarse columns does not pay for bins no row can fall in.
    virtual std::size_t bin_slot_count(std::size_t binned_feature) const {
        return is_binary_binned_feature(binned_feature) ? 2 : static_cast<std::size_t>(numeric_bin_cap());
    }
    virtual bool is_canary_binned_feature(std::size_t binned_feature) const {
        return binned_column_kind(binned_feature).is_canary();
    }

    virtual NumericBins numeric_bins() const = 0;
    virtual BinnedColumnView binned_column_view(std::size_t binned_feature) const = 0;
    virtual const FeaturePreprocessing* recorded_feature_preprocessing(std::size_t /*feature*/) const {
        return nullptr;
    }
};

// One FeaturePreprocessing per real feature: Binary for binary features,
// otherwise the boundary list of the feature's values over all rows of the
// table under the table's binning setting. Reuses what the table recorded at
// construction, so no column is sorted twice.
std::vector<FeaturePreprocessing> capture_feature_preprocessing(const TableAccess& table);

}  // namespace kestrune
