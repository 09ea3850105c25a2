// Rank binning of numeric features.
//
// A numeric feature becomes small integer bin ids that depend only on the rank
// of each value among the sorted distinct values of its column:
//   1. A column whose values are all +0.0 or 1.0 (IEEE total order, so -0.0
//      and NaN are not) is binary and is not binned.
//   2. Otherwise (value, row) pairs are sorted stably in the feature order
//      (the total order, with every NaN, of either sign and any payload, one
//      missing value above +inf) and grouped into runs of equal values; d is
//      the number of groups, n of values.
//   3. The bin count B: Auto -> the largest power of two not above
//      min(128, d, max(1, n / 2)) (1 below 2); Fixed(k) -> max(1, min(d, k)).
//   4. Each group gets one bin: Auto -> floor(r * B / n) with r the sorted
//      position of its first value; Fixed -> floor(g * (B - 1) / (d - 1)) with
//      g the group index (0 when d = 1).
//   5. The boundary list records, for each bin that occurs, the largest value
//      placed in it (the positive quiet NaN for the bin holding the NaNs); a
//      model bins new values with it.
// Invariant: every NaN lands in the top bin, which is where bin_for_value
// sends a NaN, so training and prediction agree on missing values. -0.0 stays
// below and apart from +0.0.
// Binning and boundaries come from one sort (bin_feature); the public
// functions below are views of that single pass.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "data/columns.h"

namespace kestrune {

inline constexpr std::size_t MAX_NUMERIC_BINS = 128;

struct NumericBins {
    struct Auto {
        bool operator==(const Auto&) const = default;
    };
    struct Fixed {
        std::uint64_t k;
        bool operator==(const Fixed&) const = default;
    };
    std::variant<Auto, Fixed> mode = Auto{};

    static NumericBins automatic() { return NumericBins{Auto{}}; }
    static NumericBins fixed(std::uint64_t k) { return NumericBins{Fixed{k}}; }

    // 128 for Auto, k for Fixed(k): the most bins a column may receive.
    std::uint64_t cap() const;
    bool operator==(const NumericBins&) const = default;
};

struct NumericBinBoundary {
    std::uint16_t bin;
    double upper_bound;
    bool operator==(const NumericBinBoundary&) const = default;
};

// What a model keeps per real feature to bin new values like training values.
struct FeaturePreprocessing {
    struct Numeric {
        std::vector<NumericBinBoundary> bin_boundaries;
        bool operator==(const Numeric&) const = default;
    };
    struct Binary {
        bool operator==(const Binary&) const = default;
    };
    std::variant<Numeric, Binary> kind;

    bool is_binary() const { return std::holds_alternative<Binary>(kind); }
    bool operator==(const FeaturePreprocessing&) const = default;
};

// True exactly for +0.0 and 1.0.
bool is_binary_value(double value);
bool all_binary_values(std::span<const double> values);

FeatureColumn build_feature_column(std::vector<double> values);
BinnedFeatureColumn build_binned_feature_column(std::span<const double> values, NumericBins bins);
std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values, NumericBins bins);

// The single sort behind the two functions above: the binned column (Binary
// for a binary column) and the feature's preprocessing record (Binary, or
// Numeric with the boundary list).
struct BinnedNumericFeature {
    BinnedFeatureColumn column;
    FeaturePreprocessing preprocessing;
};
BinnedNumericFeature bin_feature(std::span<const double> values, NumericBins bins);

// The bin of a new value under a boundary list: the first boundary whose
// upper_bound is >= value; the last one for larger values and NaN; 0 when empty.
std::uint16_t bin_for_value(std::span<const NumericBinBoundary> boundaries, double value);

}  // namespace kestrune
