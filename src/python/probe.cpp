/*
 * Implements probe.h's vocabulary directly on the CPython API. Lookups turn only AttributeError
 * into a null object. Conversions either answer nothing, clearing Python's error, or raise it, and
 * the list conversions are built on list_of. NumPy state is filled on first use, once numpy is
 * already loaded, and kept in a function-local static; every ndarray, scalar and dtype query goes
 * through it. numeric_dtype reads a dtype in a fixed order: array kind, then dtype.kind,
 * is_integer(), is_numeric() and to_python().
 */
#include "python/probe.h"

namespace kestrune::python {

py::object lookup(py::handle x, const char* name) {
    PyObject* found = PyObject_GetAttrString(x.ptr(), name);
    if (found == nullptr) {
        // Any other exception, such as one raised by a property getter, is still set, so
        // error_already_set carries it up unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    // PyObject_GetAttrString returns a new reference; stealing it keeps the count balanced when
    // the object is released.
    return py::reinterpret_steal<py::object>(found);
}

// has() performs a full lookup, so a property getter still runs and its non-AttributeError
// failures propagate here too.
bool has(py::handle x, const char* name) { return static_cast<bool>(lookup(x, name)); }

py::object call(const py::object& method) {
    PyObject* result = PyObject_CallNoArgs(method.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object call_if_present(py::handle x, const char* name) {
    const py::object method = lookup(x, name);
    return method ? call(method) : py::object();
}

std::string type_name(py::handle x) { return Py_TYPE(x.ptr())->tp_name; }

void raise_cannot_convert(py::handle x, const char* target) {
    throw py::type_error("'" + type_name(x) + "' object cannot be converted to '" + target + "'");
}

std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> as_string(py::handle x) {
    if (!PyUnicode_Check(x.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(x.ptr(), &size);
    // Encoding fails for a str with lone surrogates; here that only answers nothing, whereas utf8
    // raises UnicodeEncodeError.
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::int64_t> as_int(py::handle x) {
    const long long value = PyLong_AsLongLong(x.ptr());
    // -1 is also a legitimate value, so only PyErr_Occurred tells failure apart; a value beyond
    // the signed 64-bit range lands here too and answers nothing.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return value;
}

namespace {

// The value, or nothing with Python's error set.
std::optional<std::uint64_t> index_as_u64(py::handle x) {
    // __index__ refuses floats with TypeError, while bools and NumPy integers pass; the error
    // stays set for the caller.
    PyObject* index = PyNumber_Index(x.ptr());
    if (index == nullptr) return std::nullopt;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // A negative or too large value fails here with OverflowError set; to_u64 raises it and
    // as_unsigned clears it.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return value;
}

}  // namespace

std::uint64_t to_u64(py::handle x) {
    // For example, -1 raises OverflowError and 1.5 raises TypeError, exactly as Python reports
    // them.
    if (const auto value = index_as_u64(x)) return *value;
    throw py::error_already_set();
}

std::optional<std::uint64_t> as_unsigned(py::handle x) {
    const auto value = index_as_u64(x);
    if (!value) PyErr_Clear();
    return value;
}

std::int64_t to_i64(py::handle x) {
    PyObject* index = PyNumber_Index(x.ptr());
    if (index == nullptr) throw py::error_already_set();
    const long long value = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

std::optional<StringList> string_list(py::handle x) { return list_of<std::string>(x, as_string); }

std::optional<std::vector<StringList>> nested_string_list(py::handle x) {
    return list_of<StringList>(x, string_list);
}

std::optional<IntList> int_list(py::handle x) { return list_of<std::int64_t>(x, as_int); }

std::optional<std::vector<IntList>> nested_int_list(py::handle x) { return list_of<IntList>(x, int_list); }

namespace {

// What is kept of NumPy once it is loaded. The references are never
// released: the module stays loaded for the life of the interpreter.
struct NumpyProbe {
    const py::detail::npy_api* api = nullptr;
    PyObject* bool_type = nullptr;
    PyObject* complex_type = nullptr;
};

const NumpyProbe* numpy_probe() {
    static NumpyProbe probe;
    // api is assigned only after both scalar types are fetched, so a non-null api marks a fully
    // filled probe.
    if (probe.api != nullptr) return &probe;
    static PyObject* const name = PyUnicode_InternFromString("numpy");
    // PyImport_GetModule only consults sys.modules and never imports; a null result with no error
    // set means numpy is not loaded yet.
    PyObject* numpy = PyImport_GetModule(name);
    if (numpy == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    const py::object module = py::reinterpret_steal<py::object>(numpy);
    probe.bool_type = py::object(module.attr("bool_")).release().ptr();
    probe.complex_type = py::object(module.attr("complexfloating")).release().ptr();
    probe.api = &py::detail::npy_api::get();
    return &probe;
}

bool is_instance_of(py::handle x, PyObject* type) {
    return PyObject_TypeCheck(x.ptr(), reinterpret_cast<PyTypeObject*>(type)) != 0;
}

}  // namespace

const py::detail::npy_api* loaded_numpy() {
    const NumpyProbe* probe = numpy_probe();
    return probe == nullptr ? nullptr : probe->api;
}

bool is_ndarray(py::handle x) {
    const auto* api = loaded_numpy();
    return api != nullptr && api->PyArray_Check_(x.ptr());
}

bool is_exact_ndarray(py::handle x) {
    const auto* api = loaded_numpy();
    // Compares the type object itself, so any ndarray subclass answers false here while is_ndarray
    // answers true.
    return api != nullptr && Py_TYPE(x.ptr()) == api->PyArray_Type_;
}

// reinterpret_borrow performs no check, so x must already be known to be an ndarray.
char array_kind(py::handle x) { return py::reinterpret_borrow<py::array>(x).dtype().kind(); }

bool is_numpy_bool(py::handle x) {
    const NumpyProbe* probe = numpy_probe();
    return probe != nullptr && is_instance_of(x, probe->bool_type);
}

bool is_numpy_complex(py::handle x) {
    const NumpyProbe* probe = numpy_probe();
    return probe != nullptr && is_instance_of(x, probe->complex_type);
}

namespace {

NumericDtype numeric_dtype_of_kind(char kind) {
    switch (kind) {
        case 'b':
        case 'i':
        case 'u':
            return NumericDtype::Integral;
        case 'f':
        // Complex counts as Real, so a complex dtype is numeric but never integral.
        case 'c':
            return NumericDtype::Real;
        default:
            return NumericDtype::None;
    }
}

// dtype.name() is exactly True; a missing method answers no.
bool answers_true(py::handle dtype, const char* name) {
    const py::object method = lookup(dtype, name);
    // Identity with True: a NumPy bool or the integer 1 returned by the method does not count.
    return method && call(method).ptr() == Py_True;
}

}  // namespace

NumericDtype numeric_dtype(py::handle x) {
    if (is_ndarray(x)) return numeric_dtype_of_kind(array_kind(x));
    const py::object dtype = lookup(x, "dtype");
    if (!dtype) return NumericDtype::None;
    // kind must be a one-character str: 'f' gives Real, 'i' Integral, while 'O' or 'U' give None.
    if (const py::object kind = lookup(dtype, "kind")) {
        const auto text = as_string(kind);
        return text && text->size() == 1 ? numeric_dtype_of_kind((*text)[0]) : NumericDtype::None;
    }
    if (answers_true(dtype, "is_integer")) return NumericDtype::Integral;
    if (answers_true(dtype, "is_numeric")) return NumericDtype::Real;
    if (const py::object to_python = lookup(dtype, "to_python")) {
        // A dtype whose to_python() is exactly the bool type counts as integral even though
        // is_numeric() did not answer True.
        if (call(to_python).ptr() == reinterpret_cast<PyObject*>(&PyBool_Type)) return NumericDtype::Integral;
    }
    return NumericDtype::None;
}

}  // namespace kestrune::python
