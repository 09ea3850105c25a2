// Probing arbitrary Python objects: the small vocabulary that input
// conversion (convert.h) and train()'s task inference (train_binding.h) both
// speak, so that "x has a method", "the method's result converts to a list
// of strings" and "this is a NumPy array" mean one thing everywhere.
//
// Rules:
//   1. x has a method when attribute lookup succeeds; a lookup that fails with
//      AttributeError means "no such method" (the error is cleared), any other
//      failure propagates, and so does anything a called method raises.
//   2. A value converts to a list when it is a sequence other than str whose
//      every element converts to the element type; a failed conversion only
//      answers no (its Python error is cleared).
//   3. NumPy is never imported here: until some code has imported it no
//      ndarray can exist, so "is this an ndarray" is false while numpy is not
//      in sys.modules. Once it is, its C API and the scalar types probed below
//      are looked up once and kept for the life of the process.
//   4. A dtype is read, never guessed from a type name: a NumPy array by its
//      dtype's kind; any other object by its `dtype` attribute, whose `kind`
//      (NumPy and pandas dtypes) is a one-character str, or, without `kind`,
//      whose predicates is_integer() / is_numeric() answer exactly True
//      (polars), a to_python() of exactly `bool` counting as integral too
//      (polars leaves Boolean out of its numeric types, yet it converts to a
//      NumPy bool array). Anything else about a dtype answers "not numeric".
//
// Elsewhere: what is probed in which order (convert.h, train_binding.h);
// reading array buffers (buffer/strided_reader.h).
// Everything here needs the interpreter lock.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::python {

namespace py = pybind11;

// --- attributes and calls ---------------------------------------------------

// The attribute, or a null object when the lookup fails with AttributeError.
py::object lookup(py::handle x, const char* name);
bool has(py::handle x, const char* name);
// method(), without arguments.
py::object call(const py::object& method);
// x.name(), or a null object when x has no such attribute.
py::object call_if_present(py::handle x, const char* name);

// --- texts and numbers ------------------------------------------------------

// The name of x's type as Python prints it ("int", "numpy.ndarray").
std::string type_name(py::handle x);
// TypeError "'{type}' object cannot be converted to '{target}'", the binding
// layer's wording for a value of the wrong kind.
[[noreturn]] void raise_cannot_convert(py::handle x, const char* target);
// UTF-8 of a str (UnicodeEncodeError for lone surrogates propagates).
std::string utf8(py::handle text);
// A str's text, or nothing when x is not a str or cannot be encoded.
std::optional<std::string> as_string(py::handle x);
// A signed 64-bit integer through Python's integer protocol (bools and NumPy
// integers pass, floats do not), or nothing.
std::optional<std::int64_t> as_int(py::handle x);
// An unsigned 64-bit integer through the integer protocol (__index__), or
// nothing: a non-integer, a negative or a too large value.
std::optional<std::uint64_t> as_unsigned(py::handle x);
// The same, raising what Python raises: TypeError for a non-integer,
// OverflowError for a negative or too large value.
std::uint64_t to_u64(py::handle x);
std::int64_t to_i64(py::handle x);

// --- iteration ---------------------------------------------------------------

// Runs fn on each item of an iterable (iteration errors propagate).
template <class Fn>
void for_each_item(py::handle iterable, Fn&& fn) {
    PyObject* iterator = PyObject_GetIter(iterable.ptr());
    if (iterator == nullptr) throw py::error_already_set();
    const py::object hold_iterator = py::reinterpret_steal<py::object>(iterator);
    while (PyObject* item = PyIter_Next(iterator)) fn(py::reinterpret_steal<py::object>(item));
    if (PyErr_Occurred()) throw py::error_already_set();
}

// x as a list of T when it converts to one (rule 2): `element` maps one item
// to an optional T. A str never converts, not even to a list of characters.
template <class T, class Element>
std::optional<std::vector<T>> list_of(py::handle x, Element&& element) {
    if (!x || PyUnicode_Check(x.ptr()) || !PySequence_Check(x.ptr())) return std::nullopt;
    PyObject* fast = PySequence_Fast(x.ptr(), "");
    if (fast == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const py::object hold = py::reinterpret_steal<py::object>(fast);
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast);
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        std::optional<T> item = element(py::handle(PySequence_Fast_GET_ITEM(fast, i)));
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
    }
    return out;
}

using StringList = std::vector<std::string>;
using IntList = std::vector<std::int64_t>;

std::optional<StringList> string_list(py::handle x);
std::optional<std::vector<StringList>> nested_string_list(py::handle x);
std::optional<IntList> int_list(py::handle x);
std::optional<std::vector<IntList>> nested_int_list(py::handle x);

// --- NumPy -------------------------------------------------------------------

// NumPy's C API, or nullptr while numpy is not loaded (rule 3).
const py::detail::npy_api* loaded_numpy();
// An ndarray, subclasses included.
bool is_ndarray(py::handle x);
// Exactly ndarray, not a subclass: only then is iteration known to yield the
// buffer's cells and tolist() known to be NumPy's own.
bool is_exact_ndarray(py::handle x);
// The dtype kind character of an ndarray ('b', 'i', 'u', 'f', 'c', 'U', 'O',
// ...); x must be an ndarray.
char array_kind(py::handle x);
// A NumPy bool scalar (numpy.bool_).
bool is_numpy_bool(py::handle x);
// A NumPy complex scalar (any numpy.complexfloating), whose float conversion
// would drop the imaginary part with only a warning.
bool is_numpy_complex(py::handle x);

// --- dtypes ------------------------------------------------------------------

// What x's dtype says it holds (rule 4): integral (boolean, signed or
// unsigned integers), other numbers (floating point, complex, decimal), or
// nothing numeric (no dtype, strings, objects, dates, ...).
enum class NumericDtype { None, Integral, Real };
NumericDtype numeric_dtype(py::handle x);

}  // namespace kestrune::python
