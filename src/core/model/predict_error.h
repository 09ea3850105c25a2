// PredictError: why a prediction request produced no output. Every failure of
// an inference input (shape, names, binary cells) and the request for class
// probabilities from a model that has no classes end up here.
//
// message() renders the one fixed text of each variant:
//   1. sizes print as plain decimal integers;
//   2. the offending binary cell prints through format_message_float, so -0.0
//      shows as "-0" and NaN as "NaN" (the very values a user must see to
//      understand why a cell was refused);
//   3. feature names are the default names f0, f1, ... built by the inference
//      table, printed verbatim.
// Plain values, safe to share between threads.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace kestrune {

struct PredictError {
    struct ProbabilityPredictionRequiresClassification {
        bool operator==(const ProbabilityPredictionRequiresClassification&) const = default;
    };
    struct RaggedRows {
        std::size_t row;
        std::size_t expected;
        std::size_t actual;
        bool operator==(const RaggedRows&) const = default;
    };
    struct FeatureCountMismatch {
        std::size_t expected;
        std::size_t actual;
        bool operator==(const FeatureCountMismatch&) const = default;
    };
    struct ColumnLengthMismatch {
        std::string feature;
        std::size_t expected;
        std::size_t actual;
        bool operator==(const ColumnLengthMismatch&) const = default;
    };
    struct MissingFeature {
        std::string name;
        bool operator==(const MissingFeature&) const = default;
    };
    struct UnexpectedFeature {
        std::string name;
        bool operator==(const UnexpectedFeature&) const = default;
    };
    // value compares with ==, so -0.0 equals +0.0 here; the message keeps the
    // sign, which is what tells the two apart for a user.
    struct InvalidBinaryValue {
        std::size_t feature_index;
        std::size_t row_index;
        double value;
        bool operator==(const InvalidBinaryValue&) const = default;
    };

    std::variant<ProbabilityPredictionRequiresClassification, RaggedRows, FeatureCountMismatch, ColumnLengthMismatch,
                 MissingFeature, UnexpectedFeature, InvalidBinaryValue>
        kind;

    std::string message() const;
    bool operator==(const PredictError&) const = default;
};

}  // namespace kestrune
