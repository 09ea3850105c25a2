/*
 * Classifies JSON number tokens with one hand-written scan, shape_of, that both public functions
 * share. It walks an optional sign, the integer part, an optional fraction and exponent, and then
 * trailing whitespace. It records validity, sign, whether the token is integral, and the integer
 * digits. is_json_number uses only validity. parse_json_unsigned maps the shape to a status and
 * converts non-negative integers with from_chars.
 */
#include "core/ir/json_number_text.h"

#include <charconv>

namespace kestrune::ir {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The parts of a well-formed token.
struct NumberShape {
    bool valid = false;
    bool negative = false;
    bool integral = true;
    std::string_view digits;  // integer part without the sign
};

NumberShape shape_of(std::string_view token) {
    NumberShape shape;
    std::size_t i = 0;
    const std::size_t n = token.size();
    const auto digits_from = [&](std::size_t start) {
        std::size_t end = start;
        while (end < n && is_digit(token[end])) ++end;
        return end;
    };
    if (i < n && token[i] == '-') {
        shape.negative = true;
        ++i;
    }
    const std::size_t int_start = i;
    // A leading zero ends the integer part, so "01" stops after "0" and then fails validity
    // because "1" is left over.
    if (i < n && token[i] == '0') ++i;
    else if (i < n && is_digit(token[i])) i = digits_from(i);
    else return shape;
    shape.digits = token.substr(int_start, i - int_start);
    if (i < n && token[i] == '.') {
        const std::size_t end = digits_from(i + 1);
        // A dot with no digits after it, as in "1.", returns with valid still false.
        if (end == i + 1) return shape;
        shape.integral = false;
        i = end;
    }
    if (i < n && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
        const std::size_t end = digits_from(i);
        // An exponent without digits, such as "1e" or "1e+", is invalid.
        if (end == i) return shape;
        shape.integral = false;
        i = end;
    }
    while (i < n && is_space(token[i])) ++i;
    // The token is valid only when the scan consumed every character.
    shape.valid = i == n;
    return shape;
}

}  // namespace

bool is_json_number(std::string_view token) { return shape_of(token).valid; }

JsonUnsignedParse parse_json_unsigned(std::string_view token) {
    using Status = JsonUnsignedParse::Status;
    const NumberShape shape = shape_of(token);
    if (!shape.valid) return {Status::Malformed};
    if (!shape.integral) return {Status::NotAnInteger};
    if (shape.negative) {
        // A leading zero stops the integer part, so the digits equal "0" only for -0. Every other
        // negative integer is out of range.
        return shape.digits == "0" ? JsonUnsignedParse{Status::Value, 0} : JsonUnsignedParse{Status::OutOfRange};
    }
    std::uint64_t value = 0;
    const auto result = std::from_chars(shape.digits.data(), shape.digits.data() + shape.digits.size(), value);
    // The digits are non-empty decimal, so the only possible error is overflow. For example,
    // 18446744073709551616 (2^64) gives OutOfRange.
    if (result.ec != std::errc{}) return {Status::OutOfRange};
    return {Status::Value, value};
}

}  // namespace kestrune::ir
