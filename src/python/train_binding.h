// The module function train(x, y=None, ...): Python arguments in, a new
// Python Model out.
//
// Algorithm:
//   0. Typed arguments are converted first, in parameter order, as a binding
//      layer would: str, bool, unsigned and float arguments of the wrong kind
//      raise TypeError "argument '{name}': ..."; a negative or too large
//      unsigned integer raises Python's OverflowError unchanged.
//   1. Resolve the task; "auto" is inferred from y, or from the targets of a
//      Table given without y.
//   2. parse_bins, then build the training table (features, targets, labels).
//   3. Map algorithm, tree_type and criterion texts (exact, case-sensitive).
//   4. Range-check max_depth, min_samples_split, min_samples_leaf, then
//      max_features, learning_rate and the two gradient fractions.
//   5. Fill a TrainConfig and train with the interpreter lock released; the
//      table is consumed there and a TrainError rendered before the lock is
//      taken back, then raised as ValueError.
// The first failure ends the call; nothing is trained.
//
// Invariants: every Python value is copied into native values before the
// lock is released, so training never touches a Python object and other
// Python threads run meanwhile. Each call owns its table and configuration.
#pragma once

#include <pybind11/pybind11.h>

namespace kestrune::python {

// Adds function train to m. Class Model must already be registered.
void register_train_function(pybind11::module_& m);

}  // namespace kestrune::python
