// The native record behind the Python class Table, and how to find it behind
// an object. Kept apart from the class itself (py_table.h) so that input
// conversion, which must recognise a Table, and the class, which converts its
// inputs, do not include each other.
//
// A PyTable is never modified after construction; any number of threads may
// read it.
#pragma once

#include <pybind11/pybind11.h>

#include "data/table.h"
#include "python/native_record.h"

namespace kestrune::python {

struct PyTable {
    kestrune::Table table;
};

// The record of obj when obj is a fully built Table, else nullptr. The
// record lives as long as obj does.
inline const PyTable* table_record(pybind11::handle obj) { return built_record<PyTable>(obj); }

}  // namespace kestrune::python
