#include "core/tree/learner_error.h"

#include <string_view>

#include "data/number_format.h"

namespace kestrune {
namespace {

template <class Error>
std::string render_target_error(const Error& error, std::string_view task_word) {
    struct Render {
        std::string_view task_word;
        std::string operator()(const typename Error::EmptyTarget&) const {
            return "Cannot train on an empty target vector.";
        }
        std::string operator()(const typename Error::InvalidTargetValue& e) const {
            return std::string(task_word) + " targets must be finite values. Found " +
                   format_message_float(e.value) + " at row " + std::to_string(e.row) + ".";
        }
        std::string operator()(const ObliviousTreeTooDeep& e) const { return e.message(); }
    };
    return std::visit(Render{task_word}, error.kind);
}

}  // namespace

std::string ObliviousTreeTooDeep::message() const {
    return "Oblivious tree too deep: level " + std::to_string(level) + " would hold " + std::to_string(leaf_count) +
           " leaves, more than the " + std::to_string(supported_leaf_count) + " supported. Lower max_depth.";
}

std::string ClassificationTreeError::message() const { return render_target_error(*this, "Classification"); }

std::string RegressionTreeError::message() const { return render_target_error(*this, "Regression"); }

}  // namespace kestrune
