// Test fixture: a table given directly by its bin ids (8-bit numeric
// columns), so a test can put rows in bins a real binning would renumber
// (bins 1 and 4 with nothing between) and declare columns to be canaries.
// Columns n_features.. are the canary copies, copy-major, as in real tables.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "data/table_access.h"

namespace kestrune::test_fixtures {

class BinTable final : public TableAccess {
public:
    BinTable(std::vector<std::vector<std::uint8_t>> columns, std::vector<double> targets, std::size_t canaries = 0)
        : columns_(std::move(columns)), targets_(std::move(targets)), canaries_(canaries) {}

    std::size_t n_rows() const override { return targets_.size(); }
    std::size_t n_features() const override { return columns_.size() / (1 + canaries_); }
    std::size_t canaries() const override { return canaries_; }
    std::size_t binned_feature_count() const override { return columns_.size(); }
    double feature_value(std::size_t f, std::size_t row) const override { return columns_[f][row]; }
    bool is_binary_feature(std::size_t) const override { return false; }
    std::uint16_t binned_value(std::size_t f, std::size_t row) const override { return columns_[f][row]; }
    std::optional<bool> binned_boolean_value(std::size_t, std::size_t) const override { return std::nullopt; }
    BinnedColumnKind binned_column_kind(std::size_t f) const override {
        const std::size_t n = n_features();
        if (f < n) return {BinnedColumnKind::Real{f}};
        return {BinnedColumnKind::Canary{(f - n) % n, (f - n) / n}};
    }
    bool is_binary_binned_feature(std::size_t) const override { return false; }
    double target_value(std::size_t row) const override { return targets_[row]; }
    NumericBins numeric_bins() const override { return NumericBins::fixed(8); }
    BinnedColumnView binned_column_view(std::size_t f) const override {
        return {BinnedColumnView::U8{columns_[f].data()}, {}};
    }

private:
    std::vector<std::vector<std::uint8_t>> columns_;
    std::vector<double> targets_;
    std::size_t canaries_;
};

}  // namespace kestrune::test_fixtures
