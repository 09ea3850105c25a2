/*
 * Each accessor checks the exact Python type and, on a mismatch, throws through
 * raise_argument_type, so every argument error shares one TypeError format.
 */
#include "python/arguments.h"

#include "python/probe.h"

namespace kestrune::python {

namespace py = pybind11;

void raise_argument_type(std::string_view name, py::handle value, const char* expected) {
    throw py::type_error("argument '" + std::string(name) + "': '" + type_name(value) +
                         "' object cannot be converted to '" + expected + "'");
}

std::string str_argument(py::handle value, std::string_view name) {
    if (!PyUnicode_Check(value.ptr())) raise_argument_type(name, value, "str");
    return utf8(value);
}

bool bool_argument(py::handle value, std::string_view name) {
    if (!PyBool_Check(value.ptr())) raise_argument_type(name, value, "bool");
    // After PyBool_Check passes, comparing with the Py_True singleton decides the value.
    return value.ptr() == Py_True;
}

}  // namespace kestrune::python
