// The losses and node values of the regression learner.
//
//   - accumulate_stats: the RegressionBinStats (stats.h) of targets in order.
//   - sse(stats) = sum_squares - sum^2 / count (0 without rows): the squared
//     error from accumulators, used by histogram scoring.
//   - squared_error_loss(y) = sum (y - mean)^2 in two passes (the mean first),
//     the Mean criterion's regression_loss; it does not cancel the way sse does
//     when the targets sit far from zero.
//   - median_of_sorted: the middle element, or the average of the two middle
//     ones; median_of: the same by selection, for unsorted targets;
//   - absolute_error_loss(y, m) = sum |y - m|, the Median criterion's
//     regression_loss.
//   - node_value_and_variance: mean (or a given median) and variance =
//     sum_squares / n - mean^2; no variance for an empty set.
// Every sum runs over its span in order, so equal inputs give bit-identical
// results. Pure functions; thread-safe.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/stats.h"

namespace kestrune {

inline RegressionBinStats accumulate_stats(std::span<const double> y) {
    RegressionBinStats stats;
    for (double v : y) stats.add(v);
    return stats;
}

inline double sse(const RegressionBinStats& s) {
    if (s.count == 0) return 0.0;
    return s.sum_squares - s.sum * s.sum / static_cast<double>(s.count);
}

// SSE(parent) - (SSE(left) + SSE(right)), in exactly this order everywhere.
inline double squared_error_decrease(const RegressionBinStats& parent, const RegressionBinStats& left,
                                     const RegressionBinStats& right) {
    return sse(parent) - (sse(left) + sse(right));
}

// Two passes over y in order: the mean, then the squared deviations.
inline double squared_error_loss(std::span<const double> y) {
    if (y.empty()) return 0.0;
    double sum = 0.0;
    for (double v : y) sum += v;
    const double mean = sum / static_cast<double>(y.size());
    double loss = 0.0;
    for (double v : y) loss += (v - mean) * (v - mean);
    return loss;
}

// `sorted` ascending; 0 when empty.
inline double median_of_sorted(std::span<const double> sorted) {
    const std::size_t n = sorted.size();
    if (n == 0) return 0.0;
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

// The median of y (not reordered): selection instead of a sort; `scratch` is
// resized as needed.
inline double median_of(std::span<const double> y, std::vector<double>& scratch) {
    const std::size_t n = y.size();
    if (n == 0) return 0.0;
    scratch.assign(y.begin(), y.end());
    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    if (n % 2 == 1) return *middle;
    const double lower = *std::max_element(scratch.begin(), middle);
    return (lower + *middle) / 2.0;
}

inline double absolute_error_loss(std::span<const double> y, double median) {
    double loss = 0.0;
    for (double v : y) loss += std::fabs(v - median);
    return loss;
}

struct ValueAndVariance {
    double value;
    std::optional<double> variance;
};

// The mean (or `median` when given) and the variance of a set with these
// accumulators; value 0 and no variance when it is empty.
inline ValueAndVariance node_value_and_variance(const RegressionBinStats& s,
                                                std::optional<double> median = std::nullopt) {
    if (s.count == 0) return {0.0, std::nullopt};
    const double n = static_cast<double>(s.count);
    const double mean = s.sum / n;
    return {median.value_or(mean), s.sum_squares / n - mean * mean};
}

}  // namespace kestrune
