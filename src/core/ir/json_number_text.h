// Classifying the text of a JSON number token, for the reader's type and
// range rules.
//
//   1. The token must match the JSON number grammar
//      -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? ; trailing whitespace
//      (which a tokenizer may leave attached) is allowed, nothing else.
//   2. A token with a fraction or an exponent is not an integer, whatever
//      its value (1.0 and 1e2 are not unsigned integers).
//   3. An integer is read as an unsigned 64-bit value; a negative one is out
//      of range, except "-0", which is zero.
// Floats are parsed elsewhere (correctly rounded by the JSON library); this
// file only tells a malformed token from a well-formed one it cannot hold.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrune::ir {

bool is_json_number(std::string_view token);

struct JsonUnsignedParse {
    enum class Status { Value, NotAnInteger, OutOfRange, Malformed };
    Status status = Status::Malformed;
    std::uint64_t value = 0;
};
JsonUnsignedParse parse_json_unsigned(std::string_view token);

}  // namespace kestrune::ir
