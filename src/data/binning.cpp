#include "data/binning.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "data/total_order.h"
#include "data/value_sort.h"

namespace kestrune {
namespace {

constexpr std::uint64_t kPositiveZeroKey = total_order_key(0.0);
constexpr std::uint64_t kOneKey = total_order_key(1.0);

BitArray ones_of(std::span<const double> values) {
    return BitArray::from_predicate(values.size(), [&](std::size_t i) { return total_order_key(values[i]) == kOneKey; });
}

std::uint64_t bin_count(NumericBins bins, std::uint64_t n, std::uint64_t distinct) {
    if (const auto* fixed = std::get_if<NumericBins::Fixed>(&bins.mode)) {
        return std::max<std::uint64_t>(1, std::min(distinct, fixed->k));
    }
    const std::uint64_t m = std::min<std::uint64_t>({MAX_NUMERIC_BINS, distinct, std::max<std::uint64_t>(1, n / 2)});
    return m < 2 ? 1 : std::bit_floor(m);
}

// Bin ids per row (in row order) and the boundary list of a non-binary column.
template <class BinId>
std::vector<NumericBinBoundary> assign_bins(const SortedValues& sorted, NumericBins bins, std::vector<BinId>& bin_of_row) {
    const std::size_t n = sorted.keys.size();
    std::uint64_t distinct = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 || sorted.keys[i] != sorted.keys[i - 1]) ++distinct;
    }
    const std::uint64_t b = bin_count(bins, n, distinct);
    const bool is_auto = std::holds_alternative<NumericBins::Auto>(bins.mode);
    // Only the low 16 bits of B - 1 take part in the Fixed formula; bin ids are 16-bit.
    const std::uint64_t fixed_span = (b - 1) & 0xFFFF;

    std::vector<NumericBinBoundary> boundaries;
    std::uint64_t group = 0;
    std::size_t start = 0;
    while (start < n) {
        std::size_t end = start + 1;
        while (end < n && sorted.keys[end] == sorted.keys[start]) ++end;
        std::uint64_t bin;
        if (is_auto) bin = static_cast<std::uint64_t>(start) * b / n;
        else bin = distinct == 1 ? 0 : group * fixed_span / (distinct - 1);
        const auto id = static_cast<std::uint16_t>(bin);
        for (std::size_t i = start; i < end; ++i) bin_of_row[sorted.rows[i]] = static_cast<BinId>(id);
        const double value = from_total_order_key(sorted.keys[start]);
        if (!boundaries.empty() && boundaries.back().bin == id) boundaries.back().upper_bound = value;
        else boundaries.push_back(NumericBinBoundary{id, value});
        ++group;
        start = end;
    }
    return boundaries;
}

// Bin ids stay below B <= cap, so a cap of at most 256 settles the 8-bit width
// before any bin is known.
bool cap_fits_u8(NumericBins bins) { return bins.cap() <= 256; }

}  // namespace

std::uint64_t NumericBins::cap() const {
    if (const auto* fixed = std::get_if<Fixed>(&mode)) return fixed->k;
    return MAX_NUMERIC_BINS;
}

bool is_binary_value(double value) {
    const std::uint64_t key = total_order_key(value);
    return key == kPositiveZeroKey || key == kOneKey;
}

bool all_binary_values(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), is_binary_value);
}

FeatureColumn build_feature_column(std::vector<double> values) {
    if (all_binary_values(values)) return FeatureColumn{FeatureColumn::Binary{ones_of(values)}};
    return FeatureColumn{FeatureColumn::Numeric{SharedArray<double>(std::move(values))}};
}

BinnedNumericFeature bin_feature(std::span<const double> values, NumericBins bins) {
    if (all_binary_values(values)) {
        return {BinnedFeatureColumn{BinnedFeatureColumn::Binary{ones_of(values)}},
                FeaturePreprocessing{FeaturePreprocessing::Binary{}}};
    }
    const SortedValues sorted = sort_feature_values(values);
    if (cap_fits_u8(bins)) {
        std::vector<std::uint8_t> ids(values.size());
        auto boundaries = assign_bins(sorted, bins, ids);
        return {BinnedFeatureColumn{BinnedFeatureColumn::U8{SharedArray<std::uint8_t>(std::move(ids))}},
                FeaturePreprocessing{FeaturePreprocessing::Numeric{std::move(boundaries)}}};
    }
    std::vector<std::uint16_t> ids(values.size());
    auto boundaries = assign_bins(sorted, bins, ids);
    FeaturePreprocessing preprocessing{FeaturePreprocessing::Numeric{std::move(boundaries)}};
    const auto& recorded = std::get<FeaturePreprocessing::Numeric>(preprocessing.kind).bin_boundaries;
    if (recorded.back().bin < 256) {
        std::vector<std::uint8_t> narrow(ids.begin(), ids.end());
        return {BinnedFeatureColumn{BinnedFeatureColumn::U8{SharedArray<std::uint8_t>(std::move(narrow))}},
                std::move(preprocessing)};
    }
    return {BinnedFeatureColumn{BinnedFeatureColumn::U16{SharedArray<std::uint16_t>(std::move(ids))}},
            std::move(preprocessing)};
}

BinnedFeatureColumn build_binned_feature_column(std::span<const double> values, NumericBins bins) {
    return bin_feature(values, bins).column;
}

std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values, NumericBins bins) {
    if (values.empty()) return {};
    // Callers ask only for non-binary features, but a 0/1 column still has a
    // well-defined boundary list, so it is binned like any other here.
    const SortedValues sorted = sort_feature_values(values);
    std::vector<std::uint16_t> ids(values.size());
    return assign_bins(sorted, bins, ids);
}

std::uint16_t bin_for_value(std::span<const NumericBinBoundary> boundaries, double value) {
    if (boundaries.empty()) return 0;
    // Bounds ascend in the total order, so NaN bounds sit only at the ends
    // (training puts its one NaN bound last; a document may hold either) and
    // never satisfy ">=": the search runs over the comparable middle.
    auto first = boundaries.begin();
    auto last = boundaries.end();
    while (first != last && std::isnan(first->upper_bound)) ++first;
    while (last != first && std::isnan((last - 1)->upper_bound)) --last;
    if (!std::isnan(value)) {
        const auto it = std::lower_bound(first, last, value,
                                         [](const NumericBinBoundary& b, double v) { return b.upper_bound < v; });
        if (it != last) return it->bin;
    }
    return boundaries.back().bin;
}

}  // namespace kestrune
