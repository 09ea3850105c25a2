/*
 * Turns a PredictError into its user-facing message by visiting `kind` with Render, which has one
 * call operator per variant and builds each text by string concatenation. Counts and indices print
 * through std::to_string, and the refused binary value prints through format_message_float.
 */
#include "core/model/predict_error.h"

#include "data/number_format.h"

namespace kestrune {
namespace {

// std::visit needs a matching operator for every alternative, so a new PredictError variant
// without one here stops compiling.
struct Render {
    std::string operator()(const PredictError::ProbabilityPredictionRequiresClassification&) const {
        return "predict_proba is only available for classification models.";
    }
    // For example, RaggedRows{2, 4, 3} renders "Ragged inference row at index 2: expected 4
    // columns, found 3."
    std::string operator()(const PredictError::RaggedRows& e) const {
        return "Ragged inference row at index " + std::to_string(e.row) + ": expected " +
               std::to_string(e.expected) + " columns, found " + std::to_string(e.actual) + ".";
    }
    std::string operator()(const PredictError::FeatureCountMismatch& e) const {
        return "Inference input has " + std::to_string(e.actual) + " features, but the model expects " +
               std::to_string(e.expected) + ".";
    }
    std::string operator()(const PredictError::ColumnLengthMismatch& e) const {
        return "Feature '" + e.feature + "' has " + std::to_string(e.actual) + " values, expected " +
               std::to_string(e.expected) + ".";
    }
    std::string operator()(const PredictError::MissingFeature& e) const {
        return "Missing required feature '" + e.name + "'.";
    }
    std::string operator()(const PredictError::UnexpectedFeature& e) const {
        return "Unexpected feature '" + e.name + "'.";
    }
    std::string operator()(const PredictError::InvalidBinaryValue& e) const {
        // std::to_string on a double would print fixed six-decimal text such as "-0.000000", which
        // is why the cell value goes through format_message_float instead.
        return "Feature " + std::to_string(e.feature_index) + " at row " + std::to_string(e.row_index) +
               " must be binary for inference, found " + format_message_float(e.value) + ".";
    }
};

}  // namespace

// Render holds no state, so a fresh temporary serves each call.
std::string PredictError::message() const { return std::visit(Render{}, kind); }

}  // namespace kestrune
