// Two read-only views that ensembles wrap around a training table, so members
// train on it without copying a column.
//
// NoCanaryTable(base): the base with its canary columns cut off. The real
// binned columns come first, so binned_feature_count is the base's n_features
// and canaries is 0; every other operation forwards unchanged. Forest trees
// train through it and therefore never see a canary.
//
// SampledTable(base, rows): row i of the view is row rows[i] of the base; a
// row may appear many times (bootstrap samples) or not at all. n_rows is the
// list length; the per-row operations (target_value, feature_value,
// binned_value, binned_boolean_value) read the mapped row; every
// feature-level operation forwards. For the learners' hot loops,
// binned_column_view is the base's view with row_map set to the list:
//   1. at construction, when the base's views already carry a row map (a
//      sample of a sample), the two maps are composed once into an owned
//      list, so a read costs one indirection however deep the nesting;
//   2. otherwise the view's own list is the map.
// Every column of a base view shares one row map or none (true of each table
// of this library: a sample maps all its columns alike).
//
// Feature preprocessing: both views forward the base's recorded boundaries.
// For a sampled view that is deliberate. A member tree's numeric splits are
// bin ids of the base's binning, so its boundaries must be the base's for the
// tree's thresholds to mean anything; recomputing them from a sample's values
// would also sort every column again for every member. The ensemble records
// the same boundaries once for itself.
//
// Neither view owns its base: the base must outlive the view. Both are
// immutable and safe for concurrent reads, as the base is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/table_access.h"

namespace kestrune {

// Forwards every operation to the base unchanged; a view overrides what it
// changes.
class ForwardingTable : public TableAccess {
public:
    explicit ForwardingTable(const TableAccess& base) : base_(base) {}

    std::size_t n_rows() const override { return base_.n_rows(); }
    std::size_t n_features() const override { return base_.n_features(); }
    std::size_t canaries() const override { return base_.canaries(); }
    std::uint64_t numeric_bin_cap() const override { return base_.numeric_bin_cap(); }
    std::size_t binned_feature_count() const override { return base_.binned_feature_count(); }
    double feature_value(std::size_t feature, std::size_t row) const override {
        return base_.feature_value(feature, row);
    }
    bool is_binary_feature(std::size_t feature) const override { return base_.is_binary_feature(feature); }
    std::uint16_t binned_value(std::size_t binned_feature, std::size_t row) const override {
        return base_.binned_value(binned_feature, row);
    }
    std::optional<bool> binned_boolean_value(std::size_t binned_feature, std::size_t row) const override {
        return base_.binned_boolean_value(binned_feature, row);
    }
    BinnedColumnKind binned_column_kind(std::size_t binned_feature) const override {
        return base_.binned_column_kind(binned_feature);
    }
    std::size_t bin_slot_count(std::size_t binned_feature) const override {
        return base_.bin_slot_count(binned_feature);
    }
    bool is_binary_binned_feature(std::size_t binned_feature) const override {
        return base_.is_binary_binned_feature(binned_feature);
    }
    double target_value(std::size_t row) const override { return base_.target_value(row); }
    bool is_canary_binned_feature(std::size_t binned_feature) const override {
        return base_.is_canary_binned_feature(binned_feature);
    }
    NumericBins numeric_bins() const override { return base_.numeric_bins(); }
    BinnedColumnView binned_column_view(std::size_t binned_feature) const override {
        return base_.binned_column_view(binned_feature);
    }
    const FeaturePreprocessing* recorded_feature_preprocessing(std::size_t feature) const override {
        return base_.recorded_feature_preprocessing(feature);
    }

protected:
    const TableAccess& base_;
};

class NoCanaryTable final : public ForwardingTable {
public:
    explicit NoCanaryTable(const TableAccess& base) : ForwardingTable(base) {}

    std::size_t canaries() const override { return 0; }
    // The real binned columns come first.
    std::size_t binned_feature_count() const override { return base_.n_features(); }
};

class SampledTable final : public ForwardingTable {
public:
    SampledTable(const TableAccess& base, std::vector<std::uint32_t> rows);

    // Row i of this view is row rows()[i] of the base.
    std::span<const std::uint32_t> rows() const { return rows_; }

    std::size_t n_rows() const override { return rows_.size(); }
    double feature_value(std::size_t feature, std::size_t row) const override {
        return base_.feature_value(feature, rows_[row]);
    }
    std::uint16_t binned_value(std::size_t binned_feature, std::size_t row) const override {
        return base_.binned_value(binned_feature, rows_[row]);
    }
    std::optional<bool> binned_boolean_value(std::size_t binned_feature, std::size_t row) const override {
        return base_.binned_boolean_value(binned_feature, rows_[row]);
    }
    double target_value(std::size_t row) const override { return base_.target_value(rows_[row]); }
    BinnedColumnView binned_column_view(std::size_t binned_feature) const override;

private:
    std::vector<std::uint32_t> rows_;
    // The base's row map (empty when it has none) and, composed with it, the
    // storage row of each of this view's rows (empty when the base has no map:
    // rows_ is then the storage row list itself).
    std::span<const std::uint32_t> base_map_;
    std::vector<std::uint32_t> composed_;
};

}  // namespace kestrune
