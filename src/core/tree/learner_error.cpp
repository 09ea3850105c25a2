/*
 * Turns each learner error value into one fixed message. Each message() passes the error's variant
 * to std::visit with a local Render functor that has one overload per alternative. The shared
 * ObliviousTreeTooDeep overload returns that type's own message(), so every learner reports it
 * with the same words. Float values go through format_message_float. The task template is defined
 * and explicitly instantiated here, which matches the header's extern declarations.
 */
#include "core/tree/learner_error.h"

#include "data/number_format.h"

namespace kestrune {
// Each of the three counters is printed with std::to_string. The text always ends by telling the
// user to lower max_depth, because depth is what controls the leaf count.
std::string ObliviousTreeTooDeep::message() const {
    return "Oblivious tree too deep: level " + std::to_string(level) + " would hold " + std::to_string(leaf_count) +
           " leaves, more than the " + std::to_string(supported_leaf_count) + " supported. Lower max_depth.";
}

template <class TaskName>
std::string TreeLearnerError<TaskName>::message() const {
    // std::visit needs an overload for every alternative. Adding a case to `kind` without a
    // matching operator here stops this from compiling.
    struct Render {
        std::string operator()(const EmptyTarget&) const { return "Cannot train on an empty target vector."; }
        std::string operator()(const InvalidTargetValue& e) const {
            // The task's kTargetWord starts the sentence, giving texts such as "Regression targets
            // must be finite values. Found ... at row 7."
            return std::string(TaskName::kTargetWord) + " targets must be finite values. Found " +
                   format_message_float(e.value) + " at row " + std::to_string(e.row) + ".";
        }
        std::string operator()(const ObliviousTreeTooDeep& e) const { return e.message(); }
    };
    return std::visit(Render{}, kind);
}

// These explicit instantiations are the only definitions of message() for the two tasks. The
// header's extern template stops other files from instantiating it themselves.
template struct TreeLearnerError<ClassificationTask>;
template struct TreeLearnerError<RegressionTask>;

std::string SecondOrderRegressionTreeError::message() const {
    using Error = SecondOrderRegressionTreeError;
    struct Render {
        std::string operator()(const Error::EmptyTable&) const { return "Cannot train on an empty table."; }
        std::string operator()(const Error::GradientLengthMismatch& e) const {
            return "Gradient length mismatch: expected " + std::to_string(e.expected) + " values, found " +
                   std::to_string(e.found) + ".";
        }
        std::string operator()(const Error::HessianLengthMismatch& e) const {
            return "Hessian length mismatch: expected " + std::to_string(e.expected) + " values, found " +
                   std::to_string(e.found) + ".";
        }
        std::string operator()(const Error::InvalidGradient& e) const {
            return "Gradients must be finite values. Found " + format_message_float(e.value) + " at row " +
                   std::to_string(e.row) + ".";
        }
        std::string operator()(const Error::InvalidHessian& e) const {
            return "Hessians must be finite values. Found " + format_message_float(e.value) + " at row " +
                   std::to_string(e.row) + ".";
        }
        std::string operator()(const Error::NegativeHessian& e) const {
            return "Hessians must be non-negative. Found " + format_message_float(e.value) + " at row " +
                   std::to_string(e.row) + ".";
        }
        std::string operator()(const Error::InvalidL2Regularization& e) const {
            return "l2_regularization must be finite and non-negative. Found " + format_message_float(e.value) + ".";
        }
        std::string operator()(const Error::InvalidMinSumHessianInLeaf& e) const {
            return "min_sum_hessian_in_leaf must be finite and non-negative. Found " + format_message_float(e.value) +
                   ".";
        }
        std::string operator()(const Error::InvalidMinGainToSplit& e) const {
            return "min_gain_to_split must be finite and non-negative. Found " + format_message_float(e.value) + ".";
        }
        // The text is the same one TreeLearnerError gives for this shared type.
        std::string operator()(const ObliviousTreeTooDeep& e) const { return e.message(); }
    };
    return std::visit(Render{}, kind);
}

}  // namespace kestrune
