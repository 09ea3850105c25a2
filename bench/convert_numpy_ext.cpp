// A benchmark-only extension module exposing the feature conversion alone,
// so bench/convert_numpy.py can time it against NumPy's own transpose
// without the binning that every public entry point adds.
//
// columns_from(x): runs extract_matrix(x) and returns (form, n_rows,
// n_columns, probes), where probes are the cells at (row, column) pairs
// given by the caller, read from the native result; the native matrix is
// freed before returning, as a training call would after building its table.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "python/convert.h"

namespace py = pybind11;
using kestrune::python::ColumnMatrix;
using kestrune::python::FeatureMatrix;
using kestrune::python::RowMatrix;

PYBIND11_MODULE(kestrune_convert_bench, m) {
    using Probes = std::vector<std::pair<std::size_t, std::size_t>>;
    m.def("columns_from", [](const py::object& x, const Probes& probes) -> py::tuple {
        const FeatureMatrix matrix = kestrune::python::extract_matrix(x);
        std::vector<double> cells;
        if (const auto* rows = std::get_if<RowMatrix>(&matrix)) {
            for (const auto& [r, c] : probes) cells.push_back(rows->at(r).at(c));
            const std::size_t width = rows->empty() ? 0 : rows->front().size();
            return py::make_tuple("rows", rows->size(), width, cells);
        }
        const auto& columns = std::get<ColumnMatrix>(matrix);
        for (const auto& [r, c] : probes) cells.push_back(columns.columns.at(c).at(r));
        return py::make_tuple("columns", columns.n_rows, columns.columns.size(), cells);
    });
}
