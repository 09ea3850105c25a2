// The errors of the classification and regression tree learners. Both learners
// validate their targets before growing anything, so these are the only
// failures they report:
//   1. a table with no rows is EmptyTarget;
//   2. otherwise the first non-finite target in row order (NaN or ±inf) is
//      InvalidTargetValue, whose row is the position in the table the learner
//      saw (for a forest tree, the position within its bootstrap sample).
// The two types have the same shape but stay distinct because their messages
// name the task and the training error wraps them in different variants.
// message() renders the one fixed text; values are plain and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace kestrune {

struct ClassificationTreeError {
    struct EmptyTarget {};
    struct InvalidTargetValue {
        std::size_t row;
        double value;
    };

    std::variant<EmptyTarget, InvalidTargetValue> kind;

    std::string message() const;
};

struct RegressionTreeError {
    struct EmptyTarget {};
    struct InvalidTargetValue {
        std::size_t row;
        double value;
    };

    std::variant<EmptyTarget, InvalidTargetValue> kind;

    std::string message() const;
};

}  // namespace kestrune
