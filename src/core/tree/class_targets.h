// Preparation of a classification table's targets.
//
//   1. No rows: EmptyTarget.
//   2. The first non-finite target in row order: InvalidTargetValue.
//   3. Class labels: the distinct targets, ascending in the total order (so
//      -0.0 and +0.0 are two labels), built by inserting each new target into
//      a sorted list; then every row gets the index of its target's label.
// With a given class list (a forest member's), steps 1 and 2 are the same and
// step 3 only looks each target up in that list, so every member of a forest
// shares its whole table's classes: a member whose bootstrap sample lacks a
// class still has that class's (empty) probability column.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/tree/learner_error.h"
#include "data/table_access.h"

namespace kestrune {

struct ClassTargets {
    std::vector<double> class_labels;
    std::vector<std::uint32_t> class_of_row;  // class index of each row
};

std::expected<ClassTargets, ClassificationTreeError> prepare_class_targets(const TableAccess& table);

// `class_labels` is ascending in the total order and holds every finite
// target of the table (a target outside it is a fault of the caller).
std::expected<ClassTargets, ClassificationTreeError> prepare_class_targets(const TableAccess& table,
                                                                           std::span<const double> class_labels);

// The distinct finite targets, ascending in the total order: the shared class
// list of an ensemble's members. Non-finite targets are skipped here; the
// member whose rows include one reports it, at its own row.
std::vector<double> distinct_finite_class_labels(const TableAccess& table);

}  // namespace kestrune
