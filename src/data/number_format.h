// The two ways this system prints a double.
//
// format_message_float (error messages, histogram texts): shortest decimal that
//   reads back to the same value, never an exponent, no trailing ".0"
//   (2.0 -> "2", 1e-7 -> "0.0000001", 1e21 -> "1000000000000000000000"),
//   "NaN", "inf", "-inf", and "-0" for negative zero.
// format_document_float (model documents): the same shortest digits, always
//   with a fraction or an exponent: plain decimal while the decimal point sits
//   within 16 digits of the first digit and at most 5 zeros follow it
//   (1.0 -> "1.0", 0.25, 1e15 -> "1000000000000000.0", 0.00001), exponent form
//   otherwise with no "+" and no padded exponent (1e-7 -> "1e-7",
//   1e21 -> "1e21", 1.5e300). Non-finite values have no document text; the
//   JSON writer emits null for them (this function returns "NaN"/"inf"/"-inf"
//   only so that it never fails).
//
// Algorithm: std::to_chars in scientific form yields the shortest significant
// digits and the decimal exponent; each function lays those digits out.
// Both are pure and thread-safe.
#pragma once

#include <string>

namespace kestrune {

std::string format_message_float(double value);
std::string format_document_float(double value);

}  // namespace kestrune
