// Conversion of Python inputs into native values: features (x), targets (y),
// the bins argument, and the two assemblies built from them — the training
// table for train() and Table(...), and the InferenceInput for prediction.
//
// Algorithm (how any x or y is read):
//   1. Values are recognised by probing for methods (collect, toarray,
//      todense, __array__, to_numpy, to_pydict, to_pylist, tolist, to_list,
//      getnnz, nonzero, tocoo, shape, height) and for NumPy arrays of float64,
//      bool, int64 and int32, in a fixed order per function; the first probe
//      that applies decides how the value is read. Probing never looks at
//      type names except in is_polars_lazyframe; what "has a method" and
//      "converts to a list" mean is probe.h's.
//   2. A probed method is called without arguments and its result converted
//      recursively. A lookup that fails with anything but AttributeError, and
//      any exception a called method raises, propagates unchanged.
//   3. NumPy arrays of the four element types are read straight from their
//      buffers (any strides, any order) by the strided reader
//      (buffer/strided_reader.h); a 2-D array becomes a ColumnMatrix by its
//      cache-blocked transpose, never through one Python object per cell.
//      Exact ndarrays of other native-endian integer/float types that the
//      rules read by iteration are read from the buffer too: the result is
//      the one iteration would give, only faster.
//   4. Everything else is iterated; each element goes through extract_scalar
//      (bool first, then Python's float conversion).
//   5. Complex values (a complex NumPy array, a Python or NumPy complex
//      number; NumPy's float conversion would drop the imaginary part with
//      only a warning) are refused with TypeError "Complex values are not
//      supported; inputs must be real numbers.", final in every entry point.
//   6. Target objects list their values through to_pylist and tolist
//      (pyarrow; NumPy and pandas), or, having neither, through to_list
//      (polars); a NumPy array of numbers is never asked, its dtype says what
//      it would list (no strings, even when empty). Any other target whose
//      dtype is numeric (a pandas or polars Series; probe.h's numeric_dtype)
//      lists no strings either, even when empty, and with a dtype of
//      floats no integers.
//   7. A sparse input whose `data` does not list its stored values one by
//      one (missing, or an array of other rank or of Python objects, as in
//      SciPy's DOK, LIL, DIA and BSR layouts) is read through its tocoo().
//
// Invariants:
//   - The "row matrix" is conceptual: FeatureMatrix holds either rows read by
//     iteration (possibly ragged) or a ColumnMatrix read from a buffer or a
//     dictionary of columns. Both build the same table (Table::with_options vs
//     Table::from_columns_with_options). A ColumnMatrix with no rows holds no
//     columns, as rows would give zero features.
//   - No returned value refers to a Python object; every intermediate object
//     is released on success and on failure.
//   - Native table errors become ValueError with the error's own message;
//     fixed texts of this layer are raised as ValueError/TypeError directly.
//
// Elsewhere: the Table class (py_table.h; its record in table_record.h), the
// argument checks of train()
// and the dispatch of an InferenceInput to the model (their own files).
// Everything here runs on the calling thread with the interpreter lock held;
// the returned native values are plain data that any thread may then use.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/binning.h"
#include "data/table.h"

namespace kestrune::python {

namespace py = pybind11;

// Rows as read by iteration; rows may differ in length (the table and
// inference constructors report ragged input).
using RowMatrix = std::vector<std::vector<double>>;

// Column-major features: columns[j][i] is row i of feature j; every column
// holds n_rows values, and there are no columns when n_rows is 0.
struct ColumnMatrix {
    std::size_t n_rows = 0;
    std::vector<std::vector<double>> columns;
};

using FeatureMatrix = std::variant<RowMatrix, ColumnMatrix>;

std::size_t matrix_row_count(const FeatureMatrix& matrix);

struct TargetVector {
    std::vector<double> values;
    // Present exactly when the targets were strings; label i has code i.
    std::optional<std::vector<std::string>> labels;
};

struct EncodedLabels {
    std::vector<double> codes;
    std::vector<std::string> labels;  // distinct, in order of first appearance
};

// Ordered by name, byte-wise ascending.
using NamedColumns = std::map<std::string, std::vector<double>>;

struct SparseBinaryColumns {
    std::size_t n_rows = 0;
    std::size_t n_features = 0;
    // columns[f]: the rows where feature f is 1, in nonzero() order,
    // duplicates kept. Every entry is below n_rows.
    std::vector<std::vector<std::size_t>> columns;
};

struct TrainingTable {
    kestrune::Table table;
    std::optional<std::vector<std::string>> labels;
};

// What prediction receives. RowMatrix goes to Model::predict_rows and
// ColumnMatrix to Model::predict_columns. A ColumnMatrix or
// SparseBinaryColumns here always has columns, and a ColumnMatrix rows:
// otherwise the same input arrives as that many empty rows, whose count only
// the row form carries, so every input kind keeps its row count. When a
// ColumnMatrix's column count differs from the model's feature count, the
// caller reports what predict_rows would report for row 0 (a ragged row), so
// both forms stay indistinguishable.
using InferenceInput = std::variant<kestrune::Table, RowMatrix, ColumnMatrix, NamedColumns, SparseBinaryColumns>;

// --- single values ---------------------------------------------------------

// Absent (null handle) or None: Auto; an integer 1..MAX_NUMERIC_BINS: Fixed.
NumericBins parse_bins(py::handle bins);
// bool (NumPy's included) -> 1.0/0.0, otherwise Python's float conversion;
// a complex number is refused (rule 5).
double extract_scalar(py::handle value);
// A non-negative integer argument of a binding function: a kind that is not an
// integer raises TypeError "argument '{name}': {reason}"; a negative or too
// large one raises Python's OverflowError unchanged.
std::uint64_t extract_unsigned_argument(py::handle value, std::string_view name);

// --- features and targets --------------------------------------------------

FeatureMatrix extract_matrix(py::handle x);
FeatureMatrix extract_matrix_from_rows(py::handle x);
ColumnMatrix extract_matrix_from_columns(py::handle d);
std::vector<double> extract_vector(py::handle x);
TargetVector extract_training_targets(py::handle y);

// Strings a target object lists: flat, or as rows (lists of strings).
using ListedStrings = std::variant<std::vector<std::string>, std::vector<std::vector<std::string>>>;
// The first result of y.to_pylist(), y.tolist() — or y.to_list() when y has
// neither — that converts to a list of str or to a list of lists of str;
// nothing for anything with a numeric dtype (a NumPy array of numbers, a
// numeric pandas or polars Series). Methods are called anew on every use.
std::optional<ListedStrings> listed_strings(py::handle y);
// Whether y lists integers: y.to_pylist() a list of them, or y.tolist() (or
// y.to_list(), as above) a list of them or a list of lists of them; for a
// NumPy array of numbers, whether its dtype is boolean or integral with one
// or two axes; never for another object whose dtype is of non-integral
// numbers.
bool lists_integers(py::handle y);
// A NumPy array of dtype int64, int32 or bool (dtype equivalence as NumPy
// defines it) with one or two axes.
bool is_integer_or_bool_array(py::handle y);
EncodedLabels encode_string_labels(const std::vector<std::string>& labels);
NamedColumns extract_named_columns(py::handle x);
SparseBinaryColumns extract_sparse_binary_columns(py::handle x);
std::vector<std::size_t> extract_index_vector(py::handle v);

// --- assemblies ------------------------------------------------------------

// True when x has both getnnz and nonzero (the sparse-matrix interface).
bool has_sparse_interface(py::handle x);
// Table::from_columns_with_options for a ColumnMatrix, Table::with_options for
// rows, preparing columns on up to `threads` threads; a table error becomes
// ValueError with its message.
kestrune::Table table_from_matrix(FeatureMatrix matrix, std::vector<double> targets, std::size_t canaries,
                                  NumericBins bins, std::size_t threads);
kestrune::Table table_from_sparse(SparseBinaryColumns sparse, std::vector<double> targets, std::size_t canaries,
                                  NumericBins bins);
// y may be a null handle or None (absent).
TrainingTable build_training_table(py::handle x, py::handle y, std::size_t canaries, NumericBins bins,
                                   std::size_t threads);
InferenceInput build_inference_input(py::handle x);

// --- data-frame helpers for batched prediction -----------------------------

bool is_polars_lazyframe(py::handle x);
std::uint64_t row_count(py::handle frame);

}  // namespace kestrune::python
