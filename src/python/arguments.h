// Typed arguments of binding functions, converted the way a binding layer
// converts parameters, so that this module (not pybind11) decides each
// exception type and message: a value of the wrong kind raises TypeError
// "argument '{name}': '{type}' object cannot be converted to '{expected}'".
// Only True and False pass as bool: an integer flag would hide a misplaced
// positional argument.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace kestrune::python {

[[noreturn]] void raise_argument_type(std::string_view name, pybind11::handle value, const char* expected);
std::string str_argument(pybind11::handle value, std::string_view name);
bool bool_argument(pybind11::handle value, std::string_view name);

}  // namespace kestrune::python
