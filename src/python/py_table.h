// The Python class Table: a training or inference table converted and binned
// once, reusable by train() and by prediction without another conversion.
//
// Construction, Table(x, y=None, canaries=2, bins=None):
//   1. parse bins (its errors come first), then canaries;
//   2. without y: a Table x is copied (Fixed bins refused), a sparse-interface
//      x is read as sparse binary columns, anything else as a feature matrix;
//      the table gets no canaries and a 0.0 target per row;
//   3. with y: exactly train()'s build_training_table, with canaries; string
//      targets are refused after the table was built;
//   4. the native table is wrapped in the new object.
//
// Invariants: a PyTable holds only the native table (no labels, no Python
// references) and is never modified after construction, so any number of
// threads may read it; clones share the table's buffers.
#pragma once

#include <pybind11/pybind11.h>

namespace kestrune::python {

// Adds class Table to m. Its record, and how to find it behind an object,
// are in table_record.h.
void register_table_class(pybind11::module_& m);

}  // namespace kestrune::python
