/*
 * Formats doubles as text from the shortest round-trip digits given by std::to_chars.
 * format_message_float always writes positional notation. format_document_float writes positional
 * notation with a trailing ".0" for whole numbers while the decimal point position lies in (-5,
 * 16], and mantissa-exponent form otherwise. Both write NaN, inf and -inf for non-finite values
 * and keep the sign of zero.
 */
#include "data/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kestrune {
namespace {

// Shortest round-trip significant digits of a finite non-zero |value| and the
// position of the decimal point relative to the first digit: value equals
// 0.digits x 10^point.
struct ShortestDigits {
    std::string digits;
    int point = 0;
};

ShortestDigits shortest_digits(double magnitude) {
    char buffer[64];
    // With no precision given, scientific format yields the shortest round-trip digits: 1234.5
    // becomes "1.2345e+03".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    ShortestDigits out;
    for (char c : text.substr(0, e)) {
        if (c != '.') out.digits.push_back(c);
    }
    int exponent = 0;
    const std::string_view exp_text = text.substr(e + 1);
    const char* begin = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
    // A leading '+' is skipped because from_chars does not accept it, while a '-' is parsed. For
    // "1.2345e+03" the exponent is 3, so point is 4.
    std::from_chars(begin, exp_text.data() + exp_text.size(), exponent);
    out.point = exponent + 1;
    return out;
}

// Digits laid out without an exponent; `point` may lie before, inside or past them.
std::string plain_layout(const ShortestDigits& d) {
    const int length = static_cast<int>(d.digits.size());
    std::string text;
    // Digits "123" with point -2 give "0.00123".
    if (d.point <= 0) {
        text.append("0.").append(static_cast<std::size_t>(-d.point), '0').append(d.digits);
    } else if (d.point >= length) {
        // Digits "15" with point 4 give "1500".
        text.append(d.digits).append(static_cast<std::size_t>(d.point - length), '0');
    } else {
        // Digits "12345" with point 4 give "1234.5".
        text.append(d.digits, 0, static_cast<std::size_t>(d.point)).append(1, '.').append(d.digits, static_cast<std::size_t>(d.point));
    }
    return text;
}

const char* non_finite_text(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string format_message_float(double value) {
    if (!std::isfinite(value)) return non_finite_text(value);
    // signbit rather than a comparison, so -0.0 keeps its sign.
    std::string text = std::signbit(value) ? "-" : "";
    if (value == 0.0) return text.append("0");
    return text.append(plain_layout(shortest_digits(std::fabs(value))));
}

std::string format_document_float(double value) {
    if (!std::isfinite(value)) return non_finite_text(value);
    std::string text = std::signbit(value) ? "-" : "";
    if (value == 0.0) return text.append("0.0");
    const ShortestDigits d = shortest_digits(std::fabs(value));
    const int length = static_cast<int>(d.digits.size());
    // 1e15 has point 16 and prints "1000000000000000.0", while 1e16 has point 17 and prints
    // "1e16". 1e-5 has point -4 and prints "0.00001", while 1e-6 has point -5 and prints "1e-6".
    if (d.point > -5 && d.point <= 16) {
        text.append(plain_layout(d));
        if (d.point >= length) text.append(".0");
        return text;
    }
    text.append(d.digits, 0, 1);
    // The exponent is point - 1, with no plus sign or zero padding: 1.5e20 has digits "15" and
    // point 21, giving "1.5e20".
    if (length > 1) text.append(1, '.').append(d.digits, 1);
    return text.append(1, 'e').append(std::to_string(d.point - 1));
}

}  // namespace kestrune
