// Preparation of a classification table's targets.
//
//   1. No rows: EmptyTarget.
//   2. The first non-finite target in row order: InvalidTargetValue.
//   3. Class labels: the distinct targets, ascending in the total order (so
//      -0.0 and +0.0 are two labels), built by inserting each new target into
//      a sorted list; then every row gets the index of its target's label.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "core/tree/learner_error.h"
#include "data/table_access.h"

namespace kestrune {

struct ClassTargets {
    std::vector<double> class_labels;
    std::vector<std::uint32_t> class_of_row;  // class index of each row
};

std::expected<ClassTargets, ClassificationTreeError> prepare_class_targets(const TableAccess& table);

}  // namespace kestrune
