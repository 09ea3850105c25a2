// The IEEE 754 total order on doubles, as an unsigned key.
//
// Flipping every bit of a negative value and only the sign bit of a
// non-negative one turns the bit pattern into an unsigned integer whose order
// is the total order: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
// Used wherever feature values or labels are "totally ordered" (binning, class
// labels, best-score comparisons); plain comparisons stay where a rule says
// "strictly greater". Pure functions, safe everywhere.
#pragma once

#include <bit>
#include <cstdint>

namespace kestrune {

constexpr std::uint64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const std::uint64_t sign_mask = std::uint64_t{0} - (bits >> 63);  // all ones when negative
    return bits ^ (sign_mask | (std::uint64_t{1} << 63));
}

constexpr double from_total_order_key(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) ? key ^ (std::uint64_t{1} << 63) : ~key;
    return std::bit_cast<double>(bits);
}

constexpr bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }
constexpr bool total_order_equal(double a, double b) { return total_order_key(a) == total_order_key(b); }

}  // namespace kestrune
