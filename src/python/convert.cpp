#include "python/convert.h"

#include <pybind11/numpy.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "data/sparse_table.h"
#include "data/table_error.h"
#include "python/py_table.h"

namespace kestrune::python {
namespace {

// ---------------------------------------------------------------------------
// Python plumbing

// Probed methods may hand back objects that are probed again; a chain that
// never ends must become RecursionError, not a native stack overflow.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The attribute, or a null object when the lookup fails with AttributeError;
// any other failure of the lookup propagates.
py::object lookup(py::handle x, const char* name) {
    PyObject* found = PyObject_GetAttrString(x.ptr(), name);
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(found);
}

bool has(py::handle x, const char* name) { return static_cast<bool>(lookup(x, name)); }

py::object call(const py::object& method) {
    PyObject* result = PyObject_CallNoArgs(method.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// x.name(), when x has that attribute.
py::object call_if_present(py::handle x, const char* name) {
    py::object method = lookup(x, name);
    return method ? call(method) : py::object();
}

std::string type_name(py::handle x) { return Py_TYPE(x.ptr())->tp_name; }

[[noreturn]] void raise_cannot_convert(py::handle x, const char* target) {
    throw py::type_error("'" + type_name(x) + "' object cannot be converted to '" + target + "'");
}

// UTF-8 of a str (failing with UnicodeEncodeError for lone surrogates).
std::string utf8(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// A str's text, or nothing (error cleared) when it is not a str or cannot be
// encoded: "does it convert to a string" in the probing sense.
std::optional<std::string> try_string(py::handle x) {
    if (!PyUnicode_Check(x.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(x.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// Python's own integer protocol (__index__), then the unsigned 64-bit range:
// TypeError for non-integers, OverflowError for negative or too large values.
std::uint64_t to_u64(py::handle x) {
    PyObject* index = PyNumber_Index(x.ptr());
    if (index == nullptr) throw py::error_already_set();
    const unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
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

// Runs fn on each item of an iterable (iteration errors propagate).
template <class Fn>
void for_each_item(py::handle iterable, Fn&& fn) {
    PyObject* iterator = PyObject_GetIter(iterable.ptr());
    if (iterator == nullptr) throw py::error_already_set();
    py::object hold_iterator = py::reinterpret_steal<py::object>(iterator);
    while (PyObject* item = PyIter_Next(iterator)) fn(py::reinterpret_steal<py::object>(item));
    if (PyErr_Occurred()) throw py::error_already_set();
}

// A sequence (not a str) read as a list of non-negative integers, as shapes
// are read.
std::vector<std::uint64_t> unsigned_list(py::handle x) {
    if (PyUnicode_Check(x.ptr()) || !PySequence_Check(x.ptr())) raise_cannot_convert(x, "Sequence[int]");
    std::vector<std::uint64_t> out;
    for_each_item(x, [&](const py::object& item) { out.push_back(to_u64(item)); });
    return out;
}

// ---------------------------------------------------------------------------
// NumPy buffers

// The cell types read straight from an array buffer. The first four are the
// element types the conversion rules name; the others are read from buffers
// only where the rules iterate an exact ndarray, which yields NumPy scalars
// whose float conversion is the plain C conversion used here.
enum class Element { F64, Bool, I64, I32, F32, I8, I16, U8, U16, U32, U64 };

// NumPy's C API once numpy is loaded. Until some code imported numpy no
// ndarray can exist, so the module never imports numpy on its own.
const py::detail::npy_api* numpy_api() {
    static const py::detail::npy_api* api = nullptr;
    if (api == nullptr) {
        PyObject* modules = PyImport_GetModuleDict();
        if (!PyDict_Check(modules) || PyDict_GetItemString(modules, "numpy") == nullptr) return nullptr;
        api = &py::detail::npy_api::get();
    }
    return api;
}

bool is_ndarray(py::handle x) {
    const auto* api = numpy_api();
    return api != nullptr && api->PyArray_Check_(x.ptr());
}

// Exactly ndarray, not a subclass: only then is iteration known to yield the
// buffer's cells.
bool is_exact_ndarray(py::handle x) {
    const auto* api = numpy_api();
    return api != nullptr && Py_TYPE(x.ptr()) == api->PyArray_Type_;
}

struct ArrayShape {
    const char* data;
    int ndim;
    const Py_intptr_t* dims;
    const Py_intptr_t* strides;
};

ArrayShape array_shape(py::handle a) {
    const auto* proxy = py::detail::array_proxy(a.ptr());
    return {proxy->data, proxy->nd, proxy->dimensions, proxy->strides};
}

PyObject* array_descr(py::handle a) { return py::detail::array_proxy(a.ptr())->descr; }

// float64, bool, int64, int32 under NumPy's dtype equivalence (a byte-swapped
// float64 is not float64).
std::optional<Element> listed_element(py::handle a) {
    const auto& api = *numpy_api();
    PyObject* descr = array_descr(a);
    if (api.PyArray_EquivTypes_(descr, py::dtype::of<double>().ptr())) return Element::F64;
    if (api.PyArray_EquivTypes_(descr, py::dtype::of<bool>().ptr())) return Element::Bool;
    if (api.PyArray_EquivTypes_(descr, py::dtype::of<std::int64_t>().ptr())) return Element::I64;
    if (api.PyArray_EquivTypes_(descr, py::dtype::of<std::int32_t>().ptr())) return Element::I32;
    return std::nullopt;
}

// Any native-endian bool, integer, float32 or float64 cell type.
std::optional<Element> numeric_element(py::handle a) {
    const py::dtype dtype = py::reinterpret_borrow<py::array>(a).dtype();
    const char order = dtype.byteorder();
    if ((order != '=' && order != '|') || dtype.has_fields()) return std::nullopt;
    const auto size = dtype.itemsize();
    switch (dtype.kind()) {
        case 'b':
            if (size == 1) return Element::Bool;
            break;
        case 'f':
            if (size == 8) return Element::F64;
            if (size == 4) return Element::F32;
            break;
        case 'i':
            if (size == 8) return Element::I64;
            if (size == 4) return Element::I32;
            if (size == 2) return Element::I16;
            if (size == 1) return Element::I8;
            break;
        case 'u':
            if (size == 8) return Element::U64;
            if (size == 4) return Element::U32;
            if (size == 2) return Element::U16;
            if (size == 1) return Element::U8;
            break;
        default:
            break;
    }
    return std::nullopt;
}

// Cells are loaded with memcpy: array buffers need not be aligned.
template <class T>
struct Cell {
    static double read(const char* p) {
        T value;
        std::memcpy(&value, p, sizeof value);
        return static_cast<double>(value);
    }
};
// NumPy treats any non-zero byte as True.
template <>
struct Cell<bool> {
    static double read(const char* p) { return *reinterpret_cast<const unsigned char*>(p) != 0 ? 1.0 : 0.0; }
};

template <class Fn>
decltype(auto) with_cell_type(Element element, Fn&& fn) {
    switch (element) {
        case Element::F64: return fn(std::type_identity<double>{});
        case Element::Bool: return fn(std::type_identity<bool>{});
        case Element::I64: return fn(std::type_identity<std::int64_t>{});
        case Element::I32: return fn(std::type_identity<std::int32_t>{});
        case Element::F32: return fn(std::type_identity<float>{});
        case Element::I8: return fn(std::type_identity<std::int8_t>{});
        case Element::I16: return fn(std::type_identity<std::int16_t>{});
        case Element::U8: return fn(std::type_identity<std::uint8_t>{});
        case Element::U16: return fn(std::type_identity<std::uint16_t>{});
        case Element::U32: return fn(std::type_identity<std::uint32_t>{});
        case Element::U64: return fn(std::type_identity<std::uint64_t>{});
    }
    return fn(std::type_identity<double>{});
}

// The cells base, base + stride, ... as doubles: a random-access iterator,
// so std::vector can size itself once and construct its elements straight
// from the buffer (no zero-filling pass over memory that is then overwritten).
template <class T>
class CellIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = double;

    CellIterator(const char* cell, std::ptrdiff_t stride) : cell_(cell), stride_(stride) {}

    double operator*() const { return Cell<T>::read(cell_); }
    double operator[](difference_type i) const { return Cell<T>::read(cell_ + i * stride_); }
    CellIterator& operator++() {
        cell_ += stride_;
        return *this;
    }
    CellIterator operator++(int) {
        CellIterator before = *this;
        cell_ += stride_;
        return before;
    }
    CellIterator& operator--() {
        cell_ -= stride_;
        return *this;
    }
    CellIterator operator--(int) {
        CellIterator before = *this;
        cell_ -= stride_;
        return before;
    }
    CellIterator& operator+=(difference_type n) {
        cell_ += n * stride_;
        return *this;
    }
    CellIterator& operator-=(difference_type n) {
        cell_ -= n * stride_;
        return *this;
    }
    friend CellIterator operator+(CellIterator it, difference_type n) { return it += n; }
    friend CellIterator operator+(difference_type n, CellIterator it) { return it += n; }
    friend CellIterator operator-(CellIterator it, difference_type n) { return it -= n; }
    // Iterators of one sequence only: the index difference.
    friend difference_type operator-(const CellIterator& a, const CellIterator& b) {
        return a.stride_ == 0 ? 0 : (a.cell_ - b.cell_) / a.stride_;
    }
    friend bool operator==(const CellIterator& a, const CellIterator& b) { return a.cell_ == b.cell_; }
    friend auto operator<=>(const CellIterator& a, const CellIterator& b) { return (a - b) <=> 0; }

private:
    const char* cell_;
    std::ptrdiff_t stride_;
};

// Large columns are written once from end to end; backing them with huge
// pages (as NumPy does for its own large arrays) saves most of the page
// faults of that first touch. Only untouched reserved capacity is advised.
void advise_huge_pages(const std::vector<double>& column) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(column.data() + column.size());
    const auto end = reinterpret_cast<std::uintptr_t>(column.data() + column.capacity());
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = end & ~(kHugePage - 1);
    // Advice only: a refusal changes nothing but speed.
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)column;
#endif
}

// Appends n cells starting at base, stride bytes apart.
template <class T>
void append_cells(std::vector<double>& out, const char* base, std::size_t n, std::ptrdiff_t stride) {
    if constexpr (std::is_same_v<T, double>) {
        const bool aligned = reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0;
        if (stride == static_cast<std::ptrdiff_t>(sizeof(double)) && aligned) {
            const auto* first = reinterpret_cast<const double*>(base);
            out.insert(out.end(), first, first + n);
            return;
        }
    }
    // A zero stride (a broadcast view) repeats one cell; the iterator cannot
    // measure such a sequence, so it is filled directly.
    if (stride == 0) {
        out.insert(out.end(), n, n == 0 ? 0.0 : Cell<T>::read(base));
        return;
    }
    const CellIterator<T> first(base, stride);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
}

// Appends the cells of a 1-D array.
void append_1d(py::handle a, Element element, std::vector<double>& out) {
    const ArrayShape s = array_shape(a);
    out.reserve(out.size() + static_cast<std::size_t>(s.dims[0]));
    advise_huge_pages(out);
    with_cell_type(element, [&]<class T>(std::type_identity<T>) {
        append_cells<T>(out, s.data, static_cast<std::size_t>(s.dims[0]), s.strides[0]);
    });
}

// Cells of a 2-D array in row-major (logical) order.
std::vector<double> read_2d_row_major(py::handle a, Element element) {
    const ArrayShape s = array_shape(a);
    const auto rows = static_cast<std::size_t>(s.dims[0]);
    const auto cols = static_cast<std::size_t>(s.dims[1]);
    std::vector<double> out;
    out.reserve(rows * cols);
    with_cell_type(element, [&]<class T>(std::type_identity<T>) {
        for (std::size_t r = 0; r < rows; ++r) {
            append_cells<T>(out, s.data + static_cast<std::ptrdiff_t>(r) * s.strides[0], cols, s.strides[1]);
        }
    });
    return out;
}

// The transpose of a row-major (or any strided) 2-D buffer into columns.
// Rows go in tiles of kTileRows: the source lines of one tile stay in cache
// while every column is extended by the tile's cells, so the source is read
// once and each column written sequentially. A column that is already
// contiguous in the source (F order) is read in one pass instead.
template <class T>
void transpose_into_columns(const ArrayShape& s, std::vector<std::vector<double>>& columns) {
    constexpr std::size_t kTileRows = 256;
    const auto n = static_cast<std::size_t>(s.dims[0]);
    const auto m = static_cast<std::size_t>(s.dims[1]);
    const std::ptrdiff_t row_stride = s.strides[0];
    const std::ptrdiff_t col_stride = s.strides[1];
    for (auto& column : columns) {
        column.reserve(n);
        advise_huge_pages(column);
    }
    if (row_stride == static_cast<std::ptrdiff_t>(sizeof(T)) || n <= kTileRows) {
        for (std::size_t j = 0; j < m; ++j) {
            append_cells<T>(columns[j], s.data + static_cast<std::ptrdiff_t>(j) * col_stride, n, row_stride);
        }
        return;
    }
    for (std::size_t r0 = 0; r0 < n; r0 += kTileRows) {
        const std::size_t count = std::min(kTileRows, n - r0);
        const char* tile = s.data + static_cast<std::ptrdiff_t>(r0) * row_stride;
        for (std::size_t j = 0; j < m; ++j) {
            append_cells<T>(columns[j], tile + static_cast<std::ptrdiff_t>(j) * col_stride, count, row_stride);
        }
    }
}

ColumnMatrix read_columns(py::handle a, Element element) {
    const ArrayShape s = array_shape(a);
    ColumnMatrix out;
    out.n_rows = static_cast<std::size_t>(s.dims[0]);
    if (out.n_rows == 0) return out;  // no rows: no features, as rows would give
    out.columns.resize(static_cast<std::size_t>(s.dims[1]));
    with_cell_type(element, [&]<class T>(std::type_identity<T>) { transpose_into_columns<T>(s, out.columns); });
    return out;
}

// The element type of x when x is an exact ndarray of the given rank that
// iteration would read cell by cell.
std::optional<Element> iterable_array_element(py::handle x, int ndim) {
    if (!is_exact_ndarray(x) || array_shape(x).ndim != ndim) return std::nullopt;
    return numeric_element(x);
}

// ---------------------------------------------------------------------------
// Iteration

bool is_numpy_bool(PyObject* o) {
    const char* name = Py_TYPE(o)->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// Appends every element of an iterable, each through extract_scalar.
void append_scalars(py::handle iterable, std::vector<double>& out) {
    PyObject* o = iterable.ptr();
    if (const auto element = iterable_array_element(iterable, 1)) {
        append_1d(iterable, *element, out);
        return;
    }
    if (PyList_CheckExact(o)) {
        // Re-read the size each step: a converted element's __float__ may
        // resize the list, exactly as the list iterator allows.
        out.reserve(out.size() + static_cast<std::size_t>(PyList_GET_SIZE(o)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            PyObject* item = PyList_GET_ITEM(o, i);
            if (PyFloat_CheckExact(item)) {
                out.push_back(PyFloat_AS_DOUBLE(item));
            } else {
                const py::object held = py::reinterpret_borrow<py::object>(item);
                out.push_back(extract_scalar(held));
            }
        }
        return;
    }
    if (PyTuple_CheckExact(o)) {
        const Py_ssize_t size = PyTuple_GET_SIZE(o);
        out.reserve(out.size() + static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) out.push_back(extract_scalar(PyTuple_GET_ITEM(o, i)));
        return;
    }
    for_each_item(iterable, [&](const py::object& item) { out.push_back(extract_scalar(item)); });
}

// The items of dict(d).items(), so that a dictionary changed by a converted
// value fails with the runtime's own "changed during iteration" errors.
template <class Fn>
void for_each_dict_item(py::handle d, Fn&& fn) {
    const auto dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    const py::object items = dict_type.attr("items")(d);
    for_each_item(items, [&](const py::object& pair) {
        fn(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
           py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1)));
    });
}

// "Converts to a list of strings": a sequence other than str whose every
// element is a str. A failed conversion clears its error and gives nothing.
std::optional<std::vector<std::string>> string_list(py::handle x) {
    if (PyUnicode_Check(x.ptr()) || !PySequence_Check(x.ptr())) return std::nullopt;
    PyObject* fast = PySequence_Fast(x.ptr(), "");
    if (fast == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const py::object hold = py::reinterpret_steal<py::object>(fast);
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        auto text = try_string(PySequence_Fast_GET_ITEM(fast, i));
        if (!text) return std::nullopt;
        out.push_back(std::move(*text));
    }
    return out;
}

std::optional<std::vector<std::vector<std::string>>> nested_string_list(py::handle x) {
    if (PyUnicode_Check(x.ptr()) || !PySequence_Check(x.ptr())) return std::nullopt;
    PyObject* fast = PySequence_Fast(x.ptr(), "");
    if (fast == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const py::object hold = py::reinterpret_steal<py::object>(fast);
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast);
    std::vector<std::vector<std::string>> out;
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        auto inner = string_list(PySequence_Fast_GET_ITEM(fast, i));
        if (!inner) return std::nullopt;
        out.push_back(std::move(*inner));
    }
    return out;
}

constexpr const char* kSingleRowOrColumn = "Target arrays must be one-dimensional or have a single row/column.";

// The targets when a to_pylist()/tolist() result holds strings.
std::optional<TargetVector> string_targets(py::handle result) {
    if (PyUnicode_Check(result.ptr())) return std::nullopt;
    if (auto flat = string_list(result)) {
        EncodedLabels encoded = encode_string_labels(*flat);
        return TargetVector{std::move(encoded.codes), std::move(encoded.labels)};
    }
    if (auto nested = nested_string_list(result)) {
        const bool one_row = nested->size() == 1;
        const bool one_column =
            std::all_of(nested->begin(), nested->end(), [](const auto& inner) { return inner.size() == 1; });
        if (!one_row && !one_column) throw py::value_error(kSingleRowOrColumn);
        std::vector<std::string> flat;
        for (auto& inner : *nested) {
            for (auto& label : inner) flat.push_back(std::move(label));
        }
        EncodedLabels encoded = encode_string_labels(flat);
        return TargetVector{std::move(encoded.codes), std::move(encoded.labels)};
    }
    return std::nullopt;
}

// tolist() of a non-empty exact ndarray of numbers holds numbers only (at
// every depth), so it can never be read as strings: calling it would only
// build a throw-away list of Python numbers. An empty one gives [] (an empty
// label list), so it is still called.
bool tolist_cannot_give_strings(py::handle y) {
    if (!is_exact_ndarray(y)) return false;
    const py::array array = py::reinterpret_borrow<py::array>(y);
    if (array.size() == 0) return false;
    const char kind = array.dtype().kind();
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
}

[[noreturn]] void raise_table_error(const DenseTableError& error) { throw py::value_error(error.message()); }

}  // namespace

// ---------------------------------------------------------------------------
// Single values

std::size_t matrix_row_count(const FeatureMatrix& matrix) {
    if (const auto* rows = std::get_if<RowMatrix>(&matrix)) return rows->size();
    return std::get<ColumnMatrix>(matrix).n_rows;
}

NumericBins parse_bins(py::handle bins) {
    const std::string range = "Expected 'auto' or an integer between 1 and " + std::to_string(MAX_NUMERIC_BINS) + ".";
    if (!bins || bins.is_none()) return NumericBins::automatic();
    if (PyObject* index = PyNumber_Index(bins.ptr())) {
        const unsigned long long n = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
        if (!(n == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            if (n == 0 || n > MAX_NUMERIC_BINS) raise_table_error(DenseTableError{DenseTableError::InvalidBins{n}});
            return NumericBins::fixed(n);
        }
    }
    PyErr_Clear();
    if (auto text = try_string(bins)) {
        if (*text == "auto") return NumericBins::automatic();
        throw py::value_error("Unsupported bins value '" + *text + "'. " + range);
    }
    throw py::type_error("Unsupported bins value. " + range);
}

double extract_scalar(py::handle value) {
    PyObject* o = value.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (PyBool_Check(o)) return o == Py_True ? 1.0 : 0.0;
    if (is_numpy_bool(o)) {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) throw py::error_already_set();
        return truth != 0 ? 1.0 : 0.0;
    }
    const double converted = PyFloat_AsDouble(o);
    if (converted == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return converted;
}

std::uint64_t extract_unsigned_argument(py::handle value, std::string_view name) {
    try {
        return to_u64(value);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
        throw py::type_error("argument '" + std::string(name) + "': " + std::string(py::str(error.value())));
    }
}

// ---------------------------------------------------------------------------
// Features and targets

FeatureMatrix extract_matrix(py::handle x) {
    const RecursionGuard guard(" while converting input features");
    if (py::object collected = call_if_present(x, "collect")) return extract_matrix(collected);
    if (is_ndarray(x) && array_shape(x).ndim == 2) {
        if (const auto element = listed_element(x)) return read_columns(x, *element);
    }
    if (py::object dense = call_if_present(x, "toarray")) return extract_matrix(dense);
    if (py::object dense = call_if_present(x, "todense")) return extract_matrix(dense);
    if (py::object array = call_if_present(x, "__array__")) {
        if (array.is(x)) return extract_matrix_from_rows(x);
        return extract_matrix(array);
    }
    if (py::object array = call_if_present(x, "to_numpy")) return extract_matrix(array);
    if (py::object columns = call_if_present(x, "to_pydict")) return extract_matrix_from_columns(columns);
    if (py::object rows = call_if_present(x, "to_pylist")) return extract_matrix_from_rows(rows);
    return extract_matrix_from_rows(x);
}

FeatureMatrix extract_matrix_from_rows(py::handle x) {
    if (const auto element = iterable_array_element(x, 2)) return read_columns(x, *element);
    RowMatrix rows;
    const auto read_row = [&](py::handle row) {
        std::vector<double> values;
        append_scalars(row, values);
        rows.push_back(std::move(values));
    };
    if (PyList_CheckExact(x.ptr())) {
        rows.reserve(static_cast<std::size_t>(PyList_GET_SIZE(x.ptr())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x.ptr()); ++i) {
            read_row(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(x.ptr(), i)));
        }
        return rows;
    }
    for_each_item(x, read_row);
    return rows;
}

ColumnMatrix extract_matrix_from_columns(py::handle d) {
    if (!PyDict_Check(d.ptr())) raise_cannot_convert(d, "dict");
    std::vector<std::vector<double>> columns;
    for_each_dict_item(d, [&](const py::object&, const py::object& value) {
        columns.push_back(extract_vector(value));
    });
    ColumnMatrix out;
    if (columns.empty()) return out;
    out.n_rows = columns.front().size();
    for (const auto& column : columns) {
        if (column.size() != out.n_rows) {
            throw py::value_error("Column-oriented input must contain equally sized columns.");
        }
    }
    if (out.n_rows > 0) out.columns = std::move(columns);
    return out;
}

std::vector<double> extract_vector(py::handle x) {
    const RecursionGuard guard(" while converting a value vector");
    if (is_ndarray(x)) {
        const ArrayShape s = array_shape(x);
        if (s.ndim == 1 || s.ndim == 2) {
            if (const auto element = listed_element(x)) {
                std::vector<double> out;
                if (s.ndim == 1) {
                    append_1d(x, *element, out);
                    return out;
                }
                if (s.dims[0] != 1 && s.dims[1] != 1) throw py::value_error(kSingleRowOrColumn);
                return read_2d_row_major(x, *element);
            }
        }
    }
    if (py::object dense = call_if_present(x, "toarray")) return extract_vector(dense);
    if (py::object dense = call_if_present(x, "todense")) return extract_vector(dense);
    if (py::object array = call_if_present(x, "__array__")) {
        if (!array.is(x)) return extract_vector(array);
        std::vector<double> out;
        append_scalars(x, out);
        return out;
    }
    if (py::object array = call_if_present(x, "to_numpy")) return extract_vector(array);
    if (py::object list = call_if_present(x, "to_pylist")) return extract_vector(list);
    std::vector<double> out;
    append_scalars(x, out);
    return out;
}

TargetVector extract_training_targets(py::handle y) {
    if (py::object result = call_if_present(y, "to_pylist")) {
        if (auto targets = string_targets(result)) return std::move(*targets);
    }
    if (!tolist_cannot_give_strings(y)) {
        if (py::object result = call_if_present(y, "tolist")) {
            if (auto targets = string_targets(result)) return std::move(*targets);
        }
    }
    return TargetVector{extract_vector(y), std::nullopt};
}

EncodedLabels encode_string_labels(const std::vector<std::string>& labels) {
    // Keyed by views into `labels`, which outlives the map; equal bytes give
    // the same code, exactly as a linear search over the distinct list would.
    std::unordered_map<std::string_view, std::size_t> code_of;
    EncodedLabels out;
    out.codes.reserve(labels.size());
    for (const std::string& label : labels) {
        const auto [it, inserted] = code_of.try_emplace(label, out.labels.size());
        if (inserted) out.labels.push_back(label);
        out.codes.push_back(static_cast<double>(it->second));
    }
    return out;
}

NamedColumns extract_named_columns(py::handle x) {
    const RecursionGuard guard(" while converting named columns");
    if (py::object collected = call_if_present(x, "collect")) return extract_named_columns(collected);
    if (!PyDict_Check(x.ptr())) throw py::type_error("Input is not a named-column mapping.");
    NamedColumns out;
    std::optional<bool> values_are_columns;  // decided by the first value
    for_each_dict_item(x, [&](const py::object& key, const py::object& value) {
        if (!PyUnicode_Check(key.ptr())) raise_cannot_convert(key, "str");
        std::string name = utf8(key);
        if (!values_are_columns) {
            PyObject* iterator = PyObject_GetIter(value.ptr());
            values_are_columns = iterator != nullptr;
            if (iterator != nullptr) {
                Py_DECREF(iterator);
            } else {
                PyErr_Clear();
            }
        }
        std::vector<double> column =
            *values_are_columns ? extract_vector(value) : std::vector<double>{extract_scalar(value)};
        out.insert_or_assign(std::move(name), std::move(column));
    });
    return out;
}

SparseBinaryColumns extract_sparse_binary_columns(py::handle x) {
    const std::vector<std::uint64_t> shape = unsigned_list(x.attr("shape"));
    if (shape.size() != 2) throw py::value_error("Sparse inputs must be two-dimensional.");
    SparseBinaryColumns out;
    out.n_rows = shape[0];
    out.n_features = shape[1];

    const std::vector<double> data = extract_vector(x.attr("data"));
    if (!std::all_of(data.begin(), data.end(), [](double v) { return v == 1.0; })) {
        throw py::value_error("SparseTable requires binary sparse inputs with stored values equal to 1.");
    }

    const py::object nonzero = call(x.attr("nonzero"));
    if (!PyTuple_Check(nonzero.ptr())) raise_cannot_convert(nonzero, "tuple");
    if (PyTuple_GET_SIZE(nonzero.ptr()) != 2) {
        throw py::value_error("expected tuple of length 2, but got tuple of length " +
                              std::to_string(PyTuple_GET_SIZE(nonzero.ptr())));
    }
    const std::vector<std::size_t> rows = extract_index_vector(PyTuple_GET_ITEM(nonzero.ptr(), 0));
    const std::vector<std::size_t> cols = extract_index_vector(PyTuple_GET_ITEM(nonzero.ptr(), 1));
    if (rows.size() != cols.size() || rows.size() != data.size()) {
        throw py::value_error("Sparse input metadata is inconsistent.");
    }

    out.columns.resize(out.n_features);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (rows[k] >= out.n_rows || cols[k] >= out.n_features) {
            throw py::value_error("Sparse input indices are out of bounds.");
        }
        out.columns[cols[k]].push_back(rows[k]);
    }
    return out;
}

std::vector<std::size_t> extract_index_vector(py::handle v) {
    std::vector<std::int64_t> values;
    std::optional<Element> element;
    if (is_ndarray(v) && array_shape(v).ndim == 1) element = listed_element(v);
    if (element == Element::I64 || element == Element::I32) {
        const ArrayShape s = array_shape(v);
        values.resize(static_cast<std::size_t>(s.dims[0]));
        for (std::size_t i = 0; i < values.size(); ++i) {
            const char* cell = s.data + static_cast<std::ptrdiff_t>(i) * s.strides[0];
            if (element == Element::I64) {
                std::memcpy(&values[i], cell, sizeof(std::int64_t));
            } else {
                std::int32_t narrow;
                std::memcpy(&narrow, cell, sizeof narrow);
                values[i] = narrow;
            }
        }
    } else {
        for_each_item(v, [&](const py::object& item) { values.push_back(to_i64(item)); });
    }
    std::vector<std::size_t> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] < 0) throw py::value_error("Sparse indices must be non-negative.");
        out[i] = static_cast<std::size_t>(values[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Assemblies

bool has_sparse_interface(py::handle x) { return has(x, "getnnz") && has(x, "nonzero"); }

kestrune::Table table_from_matrix(FeatureMatrix matrix, std::vector<double> targets, std::size_t canaries,
                                  NumericBins bins) {
    auto built = std::visit(
        [&](auto& m) {
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ColumnMatrix>) {
                return kestrune::Table::from_columns_with_options(std::move(m.columns), std::move(targets), m.n_rows,
                                                                  canaries, bins);
            } else {
                return kestrune::Table::with_options(m, std::move(targets), canaries, bins);
            }
        },
        matrix);
    if (!built) raise_table_error(built.error());
    return std::move(*built);
}

kestrune::Table table_from_sparse(SparseBinaryColumns sparse, std::vector<double> targets, std::size_t canaries,
                                  NumericBins bins) {
    auto built = SparseTable::from_sparse_binary_columns_with_options(
        sparse.n_rows, sparse.n_features, std::move(sparse.columns), std::move(targets), canaries, bins);
    if (!built) raise_table_error(built.error());
    return kestrune::Table{std::move(*built)};
}

TrainingTable build_training_table(py::handle x, py::handle y, std::size_t canaries, NumericBins bins) {
    const bool y_present = y && !y.is_none();
    if (is_table(x)) {
        if (y_present) throw py::value_error("y must be omitted when x is already a Table.");
        if (bins != NumericBins::automatic()) throw py::value_error("bins must be omitted when x is already a Table.");
        return TrainingTable{native_table(x), std::nullopt};
    }
    if (!y_present) throw py::value_error("y is required unless x is already a Table.");
    if (has_sparse_interface(x)) {
        SparseBinaryColumns sparse = extract_sparse_binary_columns(x);
        TargetVector targets = extract_training_targets(y);
        return TrainingTable{table_from_sparse(std::move(sparse), std::move(targets.values), canaries, bins),
                             std::move(targets.labels)};
    }
    FeatureMatrix matrix = extract_matrix(x);
    TargetVector targets = extract_training_targets(y);
    return TrainingTable{table_from_matrix(std::move(matrix), std::move(targets.values), canaries, bins),
                         std::move(targets.labels)};
}

InferenceInput build_inference_input(py::handle x) {
    if (is_table(x)) return native_table(x);
    if (has_sparse_interface(x)) return extract_sparse_binary_columns(x);
    // Each reading below may fail for a shape the next one accepts; only the
    // final refusal is reported.
    try {
        FeatureMatrix matrix = extract_matrix(x);
        if (auto* rows = std::get_if<RowMatrix>(&matrix)) return std::move(*rows);
        auto& columns = std::get<ColumnMatrix>(matrix);
        // Without rows or without columns a column form cannot say what the
        // rows would (how many empty rows there are), so those go as rows.
        if (columns.n_rows == 0 || columns.columns.empty()) return RowMatrix(columns.n_rows);
        return std::move(columns);
    } catch (const py::error_already_set&) {
    } catch (const py::builtin_exception&) {
    }
    try {
        return RowMatrix{extract_vector(x)};
    } catch (const py::error_already_set&) {
    } catch (const py::builtin_exception&) {
    }
    try {
        return extract_named_columns(x);
    } catch (const py::error_already_set&) {
    } catch (const py::builtin_exception&) {
    }
    throw py::type_error("Input could not be interpreted as rows or named columns.");
}

// ---------------------------------------------------------------------------
// Data-frame helpers

bool is_polars_lazyframe(py::handle x) {
    if (!has(x, "collect") || !has(x, "slice")) return false;
    const py::object cls = x.attr("__class__");
    const py::object name = cls.attr("__name__");
    const py::object module = cls.attr("__module__");
    if (!PyUnicode_Check(name.ptr())) raise_cannot_convert(name, "str");
    if (!PyUnicode_Check(module.ptr())) raise_cannot_convert(module, "str");
    return utf8(name) == "LazyFrame" && utf8(module).starts_with("polars");
}

std::uint64_t row_count(py::handle frame) {
    if (py::object height = lookup(frame, "height")) return to_u64(height);
    if (py::object shape = lookup(frame, "shape")) {
        const std::vector<std::uint64_t> dims = unsigned_list(shape);
        return dims.empty() ? 0 : dims.front();
    }
    const Py_ssize_t length = PyObject_Length(frame.ptr());
    if (length < 0) throw py::error_already_set();
    return static_cast<std::uint64_t>(length);
}

}  // namespace kestrune::python
