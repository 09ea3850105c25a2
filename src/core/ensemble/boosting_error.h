// BoostingError: why gradient boosting refused to train. Validation failures
// come before the first iteration; a second-order learner error (for example
// non-finite gradients after raw scores overflow) aborts training during the
// iterations and is wrapped unchanged. message() renders the fixed text.
// A plain value; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "core/tree/learner_error.h"

namespace kestrune {

struct BoostingError {
    struct SecondOrder {
        SecondOrderRegressionTreeError error;
    };
    struct InvalidTargetValue {
        std::size_t row;
        double value;
    };
    struct UnsupportedClassCount {
        std::size_t count;
    };
    struct InvalidLearningRate {
        double value;
    };
    struct InvalidTopGradientFraction {
        double value;
    };
    struct InvalidOtherGradientFraction {
        double value;
    };

    std::variant<SecondOrder, InvalidTargetValue, UnsupportedClassCount, InvalidLearningRate,
                 InvalidTopGradientFraction, InvalidOtherGradientFraction>
        kind;

    std::string message() const;
};

}  // namespace kestrune
