#include "core/ir/non_finite_bounds.h"

#include <cmath>
#include <limits>

namespace kestrune::ir {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The ascending non-finite values below every finite one, for `count` slots
// ending just before the first finite bound: ..., -NaN, -NaN, -inf.
void fill_below(std::span<NumericBinBoundary> slots) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].upper_bound = i + 1 == slots.size() ? -kInf : -kNaN;
    }
}

// The ascending non-finite values above every finite one: +inf, NaN, NaN, ...
void fill_above(std::span<NumericBinBoundary> slots) {
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].upper_bound = i == 0 ? kInf : kNaN;
}

}  // namespace

void restore_non_finite_bounds(std::span<NumericBinBoundary> boundaries) {
    const auto is_finite = [](const NumericBinBoundary& b) { return std::isfinite(b.upper_bound); };
    std::size_t first = 0;
    while (first < boundaries.size() && !is_finite(boundaries[first])) ++first;
    if (first == boundaries.size()) {
        // No finite anchor: one bin takes everything; otherwise the lowest and
        // highest non-finite values come first, then NaN, then -NaN in front.
        const std::size_t n = boundaries.size();
        if (n == 1) {
            boundaries[0].upper_bound = kNaN;
        } else if (n == 2) {
            fill_below(boundaries.first(1));
            fill_above(boundaries.last(1));
        } else if (n >= 3) {
            fill_below(boundaries.first(n - 2));
            fill_above(boundaries.last(2));
        }
        return;
    }
    std::size_t end = boundaries.size();
    while (!is_finite(boundaries[end - 1])) --end;
    fill_below(boundaries.first(first));
    fill_above(boundaries.subspan(end));
}

}  // namespace kestrune::ir
