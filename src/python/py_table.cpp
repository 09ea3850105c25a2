#include "python/py_table.h"

#include <string>
#include <utility>
#include <vector>

#include "parallel/parallel.h"
#include "python/convert.h"
#include "python/native_record.h"
#include "python/table_record.h"

namespace kestrune::python {
namespace {

namespace py = pybind11;

constexpr const char* kNotBuilt = "Table instances are created by Table(x, y=None, canaries=2, bins=None)";

const kestrune::Table& checked_table(py::handle obj) { return checked_record<PyTable>(obj, kNotBuilt).table; }

kestrune::Table build_table(py::handle x, py::handle y, py::handle canaries, py::handle bins) {
    // canaries is an argument of the binding itself: its type is checked
    // before the constructor's own steps, as for any typed parameter.
    const auto canary_count = static_cast<std::size_t>(extract_unsigned_argument(canaries, "canaries"));
    const NumericBins parsed_bins = parse_bins(bins);

    if (y.is_none()) {
        // A table without targets is an inference input or a reusable
        // feature set: no canaries, and a 0.0 target per row.
        if (const PyTable* record = table_record(x)) {
            if (parsed_bins != NumericBins::automatic()) {
                throw py::value_error("bins must be omitted when x is already a Table.");
            }
            return record->table;
        }
        if (has_sparse_interface(x)) {
            SparseBinaryColumns sparse = extract_sparse_binary_columns(x);
            std::vector<double> targets(sparse.n_rows, 0.0);
            return table_from_sparse(std::move(sparse), std::move(targets), 0, parsed_bins);
        }
        FeatureMatrix matrix = extract_matrix(x);
        std::vector<double> targets(matrix_row_count(matrix), 0.0);
        return table_from_matrix(std::move(matrix), std::move(targets), 0, parsed_bins, physical_core_count());
    }

    TrainingTable built = build_training_table(x, y, canary_count, parsed_bins, physical_core_count());
    // Labels would be lost: the table keeps only numeric targets.
    if (built.labels) {
        throw py::value_error("Table does not support string targets; pass raw inputs to train(...) instead.");
    }
    return std::move(built.table);
}

}  // namespace

void register_table_class(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    // Table(...) builds the whole native record in __new__, so no instance
    // ever exists without its table: an __init__-based constructor would let
    // Table.__new__(Table) hand out an object with no table behind it.
    // __init__ only absorbs the constructor's arguments; pybind11 skips it
    // for the already built instance.
    // The docstrings are only the text signatures CPython reports
    // (inspect.signature reads __init__'s, Table.__text_signature__ the
    // class's), so the visible docstrings are empty.
    py::class_<PyTable>(m, "Table", py::is_final(), "Table(x, y=None, canaries=2, bins=None)\n--\n\n")
        .def_static(
            "__new__",
            [](const py::handle& /*cls*/, const py::object& x, const py::object& y, const py::object& canaries,
               const py::object& bins) { return PyTable{build_table(x, y, canaries, bins)}; },
            py::arg("cls"), py::arg("x"), py::arg("y") = py::none(), py::arg("canaries") = 2,
            py::arg("bins") = py::none())
        .def(
            "__init__",
            [](py::detail::value_and_holder& /*self*/, const py::args&, const py::kwargs&) {
                // Reached only for an instance that __new__ did not build.
                throw py::type_error(kNotBuilt);
            },
            py::detail::is_new_style_constructor(), "__init__(self, x, y=None, canaries=2, bins=None)\n--\n\n")
        .def_property_readonly("kind", [](py::handle self) { return std::string(checked_table(self).kind_name()); })
        .def_property_readonly("n_rows", [](py::handle self) { return checked_table(self).access().n_rows(); })
        .def_property_readonly("n_features",
                               [](py::handle self) { return checked_table(self).access().n_features(); })
        .def_property_readonly("canaries", [](py::handle self) { return checked_table(self).access().canaries(); });
}

}  // namespace kestrune::python
