// A benchmark-only extension module exposing the hot loop of feature
// conversion alone — the strided-buffer reader that turns a 2-D NumPy array
// into native columns — so bench/convert_numpy.py can time it against NumPy's
// own transpose without the probing and binning every public entry point adds.
// It links the reader library the kestrune module links, and views arrays
// through the module's own array_view.h, so it times exactly what the module
// runs.
//
// columns_from(x, probes): x must be a 2-D array of a native-endian bool,
// integer, float32 or float64 dtype. Returns ("columns", n_rows, n_columns,
// cells), where cells are the values at the (row, column) pairs given in
// probes, read from the native result; the native columns are freed before
// returning, as a training call would after building its table.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "python/array_view.h"
#include "python/buffer/strided_reader.h"

namespace py = pybind11;
using kestrune::python::matrix_view;
using kestrune::python::native_cell_type;

PYBIND11_MODULE(kestrune_convert_bench, m) {
    using Probes = std::vector<std::pair<std::size_t, std::size_t>>;
    m.def("columns_from", [](const py::array& x, const Probes& probes) -> py::tuple {
        if (x.ndim() != 2) throw py::value_error("columns_from needs a two-dimensional array");
        const auto type = native_cell_type(x);
        if (!type) throw py::type_error("columns_from needs a native bool, integer, float32 or float64 array");
        const auto columns = kestrune::python::read_columns(matrix_view(x, *type));
        std::vector<double> cells;
        for (const auto& [r, c] : probes) cells.push_back(columns.at(c).at(r));
        return py::make_tuple("columns", x.shape(0), columns.size(), cells);
    });
}
