// Per-bin statistics of the tree learners: what one histogram slot holds and
// what one row adds to it.
//
// A statistics type S (the BinStatistics concept) names:
//   - S::Cell, the histogram's storage unit; one bin slot is width() cells
//     (class counts: one count per class; moments and gradients: one cell);
//   - S::Value, what a row contributes (its class index, its target, its
//     gradient and hessian);
//   - add(slot, value): one row into a slot;
//   - rows(slot, width): the slot's integer row count. Emptiness, observed
//     bins and min_samples_leaf always read it, never a float sum;
//   - kExact: the cells are integers, so adding rows in any order, or
//     subtracting a child's block from its parent's, gives exactly what a
//     build over the rows gives. Float statistics depend on the order of
//     their sums, so their builds keep rows in list order and a block is
//     never rebuilt where it was once subtracted.
// The three types:
//   1. ClassCountStats: counts[bin * n_classes + class] (HistogramCount);
//   2. MomentStats: RegressionBinStats (count, sum, sum of squares) per bin;
//   3. GradientStats: GradientBinStats (count, gradient sum, hessian sum).
// Plain values; thread-safe.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kestrune {

using HistogramCount = std::uint32_t;

// Row count, target sum and sum of squares of a set of regression rows.
struct RegressionBinStats {
    std::uint64_t count = 0;
    double sum = 0.0;
    double sum_squares = 0.0;

    void add(double y) {
        count += 1;
        sum += y;
        sum_squares += y * y;
    }
    RegressionBinStats& operator+=(const RegressionBinStats& other) {
        count += other.count;
        sum += other.sum;
        sum_squares += other.sum_squares;
        return *this;
    }
    RegressionBinStats& operator-=(const RegressionBinStats& other) {
        count -= other.count;
        sum -= other.sum;
        sum_squares -= other.sum_squares;
        return *this;
    }
    friend RegressionBinStats operator-(RegressionBinStats a, const RegressionBinStats& b) { return a -= b; }
    friend RegressionBinStats operator+(RegressionBinStats a, const RegressionBinStats& b) { return a += b; }
    bool operator==(const RegressionBinStats&) const = default;
};

// A row's first and second derivative of the loss.
struct GradientPair {
    double gradient = 0.0;
    double hessian = 0.0;
    bool operator==(const GradientPair&) const = default;
};

// Row count, gradient sum G and hessian sum H of a set of rows.
struct GradientBinStats {
    std::uint64_t count = 0;
    double gradient = 0.0;
    double hessian = 0.0;

    void add(const GradientPair& row) {
        count += 1;
        gradient += row.gradient;
        hessian += row.hessian;
    }
    GradientBinStats& operator+=(const GradientBinStats& other) {
        count += other.count;
        gradient += other.gradient;
        hessian += other.hessian;
        return *this;
    }
    GradientBinStats& operator-=(const GradientBinStats& other) {
        count -= other.count;
        gradient -= other.gradient;
        hessian -= other.hessian;
        return *this;
    }
    friend GradientBinStats operator-(GradientBinStats a, const GradientBinStats& b) { return a -= b; }
    friend GradientBinStats operator+(GradientBinStats a, const GradientBinStats& b) { return a += b; }
    bool operator==(const GradientBinStats&) const = default;
};

struct ClassCountStats {
    using Cell = HistogramCount;
    using Value = std::uint32_t;  // the row's class index
    static constexpr bool kExact = true;

    std::size_t n_classes = 0;

    std::size_t width() const { return n_classes; }
    static void add(Cell* slot, Value class_index) { ++slot[class_index]; }
    static std::uint64_t rows(const Cell* slot, std::size_t width) {
        std::uint64_t total = 0;
        for (std::size_t k = 0; k < width; ++k) total += slot[k];
        return total;
    }
};

// One cell per slot whose type sums rows with add() and reports `count`.
template <class CellType, class ValueType>
struct SingleCellStats {
    using Cell = CellType;
    using Value = ValueType;
    static constexpr bool kExact = false;
    static constexpr std::size_t kWidth = 1;

    static constexpr std::size_t width() { return 1; }
    static void add(Cell* slot, const Value& value) { slot->add(value); }
    static std::uint64_t rows(const Cell* slot, std::size_t /*width*/) { return slot->count; }
};

using MomentStats = SingleCellStats<RegressionBinStats, double>;
using GradientStats = SingleCellStats<GradientBinStats, GradientPair>;

template <class S>
concept BinStatistics = requires(const S& stats, typename S::Cell* slot, const typename S::Value& value) {
    { stats.width() } -> std::convertible_to<std::size_t>;
    { S::add(slot, value) };
    { S::rows(slot, std::size_t{1}) } -> std::convertible_to<std::uint64_t>;
    { S::kExact } -> std::convertible_to<bool>;
};

static_assert(BinStatistics<ClassCountStats>);
static_assert(BinStatistics<MomentStats>);
static_assert(BinStatistics<GradientStats>);

// Calls fn with the slot width as a compile-time constant where one is known
// (single-cell statistics, two classes), otherwise as a runtime value, so the
// hot kernels multiply by a constant in the common cases.
template <class S, class Fn>
decltype(auto) with_slot_width(const S& stats, Fn&& fn) {
    if constexpr (requires { S::kWidth; }) {
        return fn(std::integral_constant<std::size_t, S::kWidth>{});
    } else {
        if (stats.width() == 2) return fn(std::integral_constant<std::size_t, 2>{});
        return fn(stats.width());
    }
}

}  // namespace kestrune
