// The Python class Model: a trained core Model plus, for models trained on
// string targets, the class-label texts that prediction maps codes back to.
//
// predict(x) / predict_proba(x):
//   1. A polars LazyFrame is predicted in batches: slice(offset, 10000),
//      collect(), count the rows; stop on an empty batch, predict the batch
//      otherwise, and stop after a short one (fewer than 10000 rows).
//   2. Anything else goes through build_inference_input once.
//   3. The core prediction runs with the interpreter lock released; the input
//      is consumed there and a PredictError is rendered before the lock is
//      taken back, then raised as ValueError.
//   4. predict hands the native buffer to NumPy without a copy, or, with
//      string labels, maps every value to its label (truncating, saturating)
//      and returns numpy.array(list_of_str); predict_proba hands the core's
//      flat row-major probability matrix (LazyFrame batches concatenated
//      while still detached) to NumPy as it is, a 2-D float64 array with one
//      row per sample and one column per class. An empty first LazyFrame
//      batch is predicted too, so that an empty LazyFrame meets the checks
//      of any other empty input.
//
// Invariants: a PyModel is never modified after construction, so any number of
// Python threads may predict with one instance at once; nothing inside it
// refers to a Python object, which is what lets prediction run detached.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "core/model/model.h"

namespace kestrune::python {

struct PyModel {
    kestrune::Model model;
    // Present exactly when the training targets were strings; label i is the
    // class whose numeric code is i.
    std::optional<std::vector<std::string>> string_labels;
};

// Adds class Model to m. Python code cannot construct it; instances come from
// wrap_model.
void register_model_class(pybind11::module_& m);

// A new Python Model owning `model`. The class must be registered.
pybind11::object wrap_model(PyModel model);

}  // namespace kestrune::python
