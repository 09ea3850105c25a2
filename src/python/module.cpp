// The extension module kestrune: the one place that says what the module
// contains and in which order it is built.
//
// Initialisation:
//   1. switch the binding library's generated signatures off, so that each
//      docstring's leading "name(params)\n--\n\n" becomes the exact
//      __text_signature__ Python reports and the visible docstring is empty;
//   2. register class Model, class Table and function train, in that order;
//   3. set __all__ to exactly those names.
// A failure in any step fails the import with that step's exception.
//
// The module keeps no state of its own; every call owns what it builds.
#include <pybind11/pybind11.h>

#include "python/py_model.h"
#include "python/py_table.h"
#include "python/train_binding.h"

namespace py = pybind11;

PYBIND11_MODULE(kestrune, m) {
    py::options options;
    options.disable_function_signatures();

    kestrune::python::register_model_class(m);
    // OptimizedModel is registered here, between Model and Table, once the
    // optimized runtime exists.
    kestrune::python::register_table_class(m);
    kestrune::python::register_train_function(m);

    py::list all;
    for (const char* name : {"Model", "Table", "train"}) all.append(name);
    m.attr("__all__") = all;
}
