#include "core/tree/learner_error.h"

#include "data/number_format.h"

namespace kestrune {
std::string ObliviousTreeTooDeep::message() const {
    return "Oblivious tree too deep: level " + std::to_string(level) + " would hold " + std::to_string(leaf_count) +
           " leaves, more than the " + std::to_string(supported_leaf_count) + " supported. Lower max_depth.";
}

template <class TaskName>
std::string TreeLearnerError<TaskName>::message() const {
    struct Render {
        std::string operator()(const EmptyTarget&) const { return "Cannot train on an empty target vector."; }
        std::string operator()(const InvalidTargetValue& e) const {
            return std::string(TaskName::kTargetWord) + " targets must be finite values. Found " +
                   format_message_float(e.value) + " at row " + std::to_string(e.row) + ".";
        }
        std::string operator()(const ObliviousTreeTooDeep& e) const { return e.message(); }
    };
    return std::visit(Render{}, kind);
}

template struct TreeLearnerError<ClassificationTask>;
template struct TreeLearnerError<RegressionTask>;

}  // namespace kestrune
