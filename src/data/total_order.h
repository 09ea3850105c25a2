// The IEEE 754 total order on doubles, as an unsigned key, and the order of
// feature values built on it.
//
// 1. total_order_key: flipping every bit of a negative value and only the sign
//    bit of a non-negative one turns the bit pattern into an unsigned integer
//    whose order is the total order:
//    -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
//    Used wherever labels or scores are "totally ordered" (class labels,
//    best-score comparisons, gradient ranks); plain comparisons stay where a
//    rule says "strictly greater".
// 2. feature_order_key: the same key, except that every NaN (either sign, any
//    payload) is one value, the positive quiet NaN, above +inf. Used where
//    training bins feature values.
// Invariant: both keys keep -0.0 below and apart from +0.0.
// Pure functions, safe everywhere.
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

// A NaN feature value means "missing", whatever its sign or payload: NumPy
// and pandas give 0/0 and inf - inf the sign bit, and a model sends every NaN
// to its top bin at prediction time. Training must group all NaNs in that
// same place, or rows that trained at the bottom are predicted at the top.
inline constexpr std::uint64_t kCanonicalNaNBits = 0x7FF8'0000'0000'0000;  // positive quiet NaN

constexpr bool is_nan_bits(std::uint64_t bits) {
    return (bits & ~(std::uint64_t{1} << 63)) > 0x7FF0'0000'0000'0000;  // all-ones exponent, non-zero fraction
}

constexpr std::uint64_t feature_order_key(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return total_order_key(std::bit_cast<double>(is_nan_bits(bits) ? kCanonicalNaNBits : bits));
}

constexpr bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }
constexpr bool total_order_equal(double a, double b) { return total_order_key(a) == total_order_key(b); }

}  // namespace kestrune
