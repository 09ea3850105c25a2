/*
 * Renders each kind of boosting failure as one fixed English sentence. Offending values go through
 * format_message_float, and row or class counts through std::to_string. A wrapped second-order
 * learner error is returned as that error's own message.
 */
#include "core/ensemble/boosting_error.h"

#include "data/number_format.h"

namespace kestrune {

std::string BoostingError::message() const {
    struct Render {
        std::string operator()(const SecondOrder& e) const { return e.error.message(); }
        std::string operator()(const InvalidTargetValue& e) const {
            return "Boosting targets must be finite values. Found " + format_message_float(e.value) + " at row " +
                   std::to_string(e.row) + ".";
        }
        std::string operator()(const UnsupportedClassCount& e) const {
            return "Gradient boosting currently supports binary classification only. Found " +
                   std::to_string(e.count) + " classes.";
        }
        std::string operator()(const InvalidLearningRate& e) const {
            return "learning_rate must be finite and greater than 0. Found " + format_message_float(e.value) + ".";
        }
        std::string operator()(const InvalidTopGradientFraction& e) const {
            return "top_gradient_fraction must be in the interval (0, 1]. Found " + format_message_float(e.value) + ".";
        }
        std::string operator()(const InvalidOtherGradientFraction& e) const {
            return "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
                   "other_gradient_fraction must be at most 1. Found " +
                   format_message_float(e.value) + ".";
        }
    };
    // std::visit calls the Render overload for whichever alternative kind holds; a variant
    // alternative without an overload would not compile.
    return std::visit(Render{}, kind);
}

}  // namespace kestrune
