#include "python/convert.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "data/sparse_table.h"
#include "data/table_error.h"
#include "python/array_view.h"
#include "python/buffer/strided_reader.h"
#include "python/probe.h"
#include "python/table_record.h"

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

// A sequence (not a str) read as a list of non-negative integers, as shapes
// are read.
std::vector<std::uint64_t> unsigned_list(py::handle x) {
    if (PyUnicode_Check(x.ptr()) || !PySequence_Check(x.ptr())) raise_cannot_convert(x, "Sequence[int]");
    std::vector<std::uint64_t> out;
    for_each_item(x, [&](const py::object& item) { out.push_back(to_u64(item)); });
    return out;
}

// Complex input has no real reading: a float conversion would silently drop
// the imaginary part. The refusal is final in every entry point (prediction
// does not go on to try other readings), hence a type of its own.
class ComplexValuesError : public py::type_error {
public:
    ComplexValuesError() : py::type_error("Complex values are not supported; inputs must be real numbers.") {}
};

// An ndarray about to be read: one of complex numbers is refused.
void refuse_complex_array(py::handle a) {
    if (array_kind(a) == 'c') throw ComplexValuesError();
}

// ---------------------------------------------------------------------------
// NumPy buffers

// float64, bool, int64, int32 under NumPy's dtype equivalence (a byte-swapped
// float64 is not float64): the element types the conversion rules name.
std::optional<CellType> listed_cell_type(py::handle a) {
    const auto& api = *loaded_numpy();
    PyObject* descr = py::detail::array_proxy(a.ptr())->descr;
    if (api.PyArray_EquivTypes_(descr, py::dtype::of<double>().ptr())) return CellType::F64;
    if (api.PyArray_EquivTypes_(descr, py::dtype::of<bool>().ptr())) return CellType::Bool;
    if (api.PyArray_EquivTypes_(descr, py::dtype::of<std::int64_t>().ptr())) return CellType::I64;
    if (api.PyArray_EquivTypes_(descr, py::dtype::of<std::int32_t>().ptr())) return CellType::I32;
    return std::nullopt;
}

// The listed cell type of an ndarray of the given rank, else nothing.
std::optional<CellType> listed_array(py::handle x, int ndim) {
    if (!is_ndarray(x)) return std::nullopt;
    refuse_complex_array(x);
    if (array_ndim(x) != ndim) return std::nullopt;
    return listed_cell_type(x);
}

// The cell type of x when x is an exact ndarray of the given rank that
// iteration would read cell by cell. Such arrays of other native integer and
// float types are read from the buffer too: iterating them yields NumPy
// scalars whose float conversion is the plain C conversion the reader does.
std::optional<CellType> iterable_array(py::handle x, int ndim) {
    if (!is_exact_ndarray(x)) return std::nullopt;
    refuse_complex_array(x);
    if (array_ndim(x) != ndim) return std::nullopt;
    return native_cell_type(x);
}

// A 2-D array as columns; no rows means no columns, as rows would give.
ColumnMatrix read_column_matrix(py::handle a, CellType type) {
    const StridedMatrix view = matrix_view(a, type);
    ColumnMatrix out;
    out.n_rows = view.rows;
    if (out.n_rows > 0) out.columns = read_columns(view);
    return out;
}

// ---------------------------------------------------------------------------
// Iteration

// Appends every element of an iterable, each through extract_scalar.
void append_scalars(py::handle iterable, std::vector<double>& out) {
    PyObject* o = iterable.ptr();
    if (const auto type = iterable_array(iterable, 1)) {
        append_values(vector_view(iterable, *type), out);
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

// The result of one reading of a prediction input, or nothing when it fails
// with a Python error or a conversion error of this layer (the next reading
// is then tried). Complex values fail every reading, so their refusal is
// final.
template <class Read>
auto attempt(Read&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const ComplexValuesError&) {
        throw;
    } catch (const py::error_already_set&) {
    } catch (const py::builtin_exception&) {
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Sparse inputs

constexpr const char* kUninterpretable = "Input could not be interpreted as rows or named columns.";

// Whether a sparse input's `data` lists its stored values one by one: any
// object but a NumPy array with other than one axis or with Python objects as
// cells. SciPy's LIL layout keeps a list per row there, DIA a padded row per
// diagonal, BSR a block per stored block.
bool lists_stored_values(py::handle data) {
    if (!is_ndarray(data)) return true;
    return array_ndim(data) == 1 && array_kind(data) != 'O';
}

// The object whose `data` and `nonzero()` give a sparse input's stored
// values and their coordinates, and that `data`.
struct StoredValues {
    py::object source;
    py::object data;
};

// x itself when its `data` lists the stored values; otherwise x.tocoo() (the
// coordinate layout, whose `data` always does) when x offers it; otherwise x
// with whatever `data` it has. Without `data` and without tocoo() there is
// nothing to read.
StoredValues stored_values(py::handle x) {
    const auto self = py::reinterpret_borrow<py::object>(x);
    py::object data = lookup(x, "data");
    if (data && lists_stored_values(data)) return {self, std::move(data)};
    if (py::object coo = call_if_present(x, "tocoo"); coo && !coo.is(x)) {
        if (py::object coo_data = lookup(coo, "data")) return {std::move(coo), std::move(coo_data)};
    }
    if (data) return {self, std::move(data)};
    throw py::type_error(kUninterpretable);
}

// ---------------------------------------------------------------------------
// Target probing

constexpr const char* kSingleRowOrColumn = "Target arrays must be one-dimensional or have a single row/column.";

// Calls `take(method, result)` with the result of each method through which
// y lists its values, in probing order, until `take` accepts one (returns
// true): pyarrow's to_pylist, NumPy's and pandas' tolist, and polars'
// to_list, which is asked only of objects that have neither of the others
// (pandas' to_list is its tolist again). Methods are looked up and called
// anew on every use.
template <class Take>
bool take_listing(py::handle y, Take&& take) {
    bool listed = false;
    for (const char* method : {"to_pylist", "tolist"}) {
        const py::object found = lookup(y, method);
        if (!found) continue;
        listed = true;
        if (take(std::string_view(method), call(found))) return true;
    }
    if (listed) return false;
    const py::object found = lookup(y, "to_list");
    return found && take(std::string_view("to_list"), call(found));
}

// The targets of a listing that holds strings; rows of strings must form one
// row or one column.
TargetVector string_targets(ListedStrings listed) {
    std::vector<std::string> flat;
    if (auto* labels = std::get_if<StringList>(&listed)) {
        flat = std::move(*labels);
    } else {
        auto& rows = std::get<std::vector<StringList>>(listed);
        const bool one_row = rows.size() == 1;
        const bool one_column = std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.size() == 1; });
        if (!one_row && !one_column) throw py::value_error(kSingleRowOrColumn);
        for (auto& row : rows) {
            for (auto& label : row) flat.push_back(std::move(label));
        }
    }
    EncodedLabels encoded = encode_string_labels(flat);
    return TargetVector{std::move(encoded.codes), std::move(encoded.labels)};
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
    if (const auto n = as_unsigned(bins)) {
        if (*n == 0 || *n > MAX_NUMERIC_BINS) raise_table_error(DenseTableError{DenseTableError::InvalidBins{*n}});
        return NumericBins::fixed(*n);
    }
    if (auto text = as_string(bins)) {
        if (*text == "auto") return NumericBins::automatic();
        throw py::value_error("Unsupported bins value '" + *text + "'. " + range);
    }
    throw py::type_error("Unsupported bins value. " + range);
}

double extract_scalar(py::handle value) {
    PyObject* o = value.ptr();
    // Floats (NumPy's float64 included, a float subclass), bools and ints
    // first: the common cells need no NumPy probe.
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyBool_Check(o)) return o == Py_True ? 1.0 : 0.0;
    if (!PyLong_CheckExact(o)) {
        if (is_numpy_bool(value)) {
            const int truth = PyObject_IsTrue(o);
            if (truth < 0) throw py::error_already_set();
            return truth != 0 ? 1.0 : 0.0;
        }
        if (PyComplex_Check(o) || is_numpy_complex(value)) throw ComplexValuesError();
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
    if (const auto type = listed_array(x, 2)) return read_column_matrix(x, *type);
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
    if (const auto type = iterable_array(x, 2)) return read_column_matrix(x, *type);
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
    if (const auto type = listed_array(x, 1)) {
        std::vector<double> out;
        append_values(vector_view(x, *type), out);
        return out;
    }
    if (const auto type = listed_array(x, 2)) {
        if (array_dim(x, 0) != 1 && array_dim(x, 1) != 1) throw py::value_error(kSingleRowOrColumn);
        return read_row_major(matrix_view(x, *type));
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

std::optional<ListedStrings> listed_strings(py::handle y) {
    // A numeric dtype lists no strings, not even when empty, where [] would
    // otherwise count as a list of strings.
    if (numeric_dtype(y) != NumericDtype::None) return std::nullopt;
    std::optional<ListedStrings> listed;
    take_listing(y, [&](std::string_view, const py::object& result) {
        if (auto flat = string_list(result)) listed = std::move(*flat);
        else if (auto rows = nested_string_list(result)) listed = std::move(*rows);
        return listed.has_value();
    });
    return listed;
}

bool lists_integers(py::handle y) {
    const NumericDtype dtype = numeric_dtype(y);
    // A NumPy array of numbers says by its dtype what its tolist() would
    // hold, so the list is never built.
    if (is_ndarray(y) && dtype != NumericDtype::None) {
        return dtype == NumericDtype::Integral && (array_ndim(y) == 1 || array_ndim(y) == 2);
    }
    // Other objects with a dtype of floats are not listed either: their
    // values never list as integers (an empty [] would pass for them), and a
    // long Series would be turned into Python objects for nothing. Integral
    // dtypes still list: a missing value (pandas' NA) lists as no integer.
    if (dtype == NumericDtype::Real) return false;
    return take_listing(y, [](std::string_view method, const py::object& result) {
        // to_pylist lists scalars only; the NumPy-style methods may list rows.
        return int_list(result).has_value() || (method != "to_pylist" && nested_int_list(result).has_value());
    });
}

bool is_integer_or_bool_array(py::handle y) {
    if (!is_ndarray(y) || (array_ndim(y) != 1 && array_ndim(y) != 2)) return false;
    const auto type = listed_cell_type(y);
    return type == CellType::I64 || type == CellType::I32 || type == CellType::Bool;
}

TargetVector extract_training_targets(py::handle y) {
    if (auto listed = listed_strings(y)) return string_targets(std::move(*listed));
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

    // The stored values and their coordinates come from one object: x, or
    // x.tocoo() when x does not list its stored values as a flat `data`.
    const StoredValues stored = stored_values(x);
    const std::vector<double> data = extract_vector(stored.data);
    if (!std::all_of(data.begin(), data.end(), [](double v) { return v == 1.0; })) {
        throw py::value_error("SparseTable requires binary sparse inputs with stored values equal to 1.");
    }

    const py::object nonzero = call(stored.source.attr("nonzero"));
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
    const auto type = listed_array(v, 1);
    if (type == CellType::I64 || type == CellType::I32) {
        values = read_integers(vector_view(v, *type));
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
                                  NumericBins bins, std::size_t threads) {
    auto built = std::visit(
        [&](auto& m) {
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ColumnMatrix>) {
                return kestrune::Table::from_columns_with_options(std::move(m.columns), std::move(targets), m.n_rows,
                                                                  canaries, bins, threads);
            } else {
                return kestrune::Table::with_options(m, std::move(targets), canaries, bins, threads);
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

TrainingTable build_training_table(py::handle x, py::handle y, std::size_t canaries, NumericBins bins,
                                   std::size_t threads) {
    const bool y_present = y && !y.is_none();
    if (const PyTable* record = table_record(x)) {
        if (y_present) throw py::value_error("y must be omitted when x is already a Table.");
        if (bins != NumericBins::automatic()) throw py::value_error("bins must be omitted when x is already a Table.");
        return TrainingTable{record->table, std::nullopt};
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
    return TrainingTable{table_from_matrix(std::move(matrix), std::move(targets.values), canaries, bins, threads),
                         std::move(targets.labels)};
}

InferenceInput build_inference_input(py::handle x) {
    if (const PyTable* record = table_record(x)) return record->table;
    if (has_sparse_interface(x)) {
        SparseBinaryColumns sparse = extract_sparse_binary_columns(x);
        if (sparse.n_features == 0) return RowMatrix(sparse.n_rows);
        return sparse;
    }
    // Each reading below may fail for a shape the next one accepts; only the
    // final refusal is reported.
    if (auto matrix = attempt([&] { return extract_matrix(x); })) {
        if (auto* rows = std::get_if<RowMatrix>(&*matrix)) return std::move(*rows);
        auto& columns = std::get<ColumnMatrix>(*matrix);
        if (columns.columns.empty()) return RowMatrix(columns.n_rows);
        return std::move(columns);
    }
    if (auto vector = attempt([&] { return extract_vector(x); })) return RowMatrix{std::move(*vector)};
    if (auto named = attempt([&] { return extract_named_columns(x); })) return std::move(*named);
    throw py::type_error(kUninterpretable);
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
