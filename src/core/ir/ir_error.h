// IrError: why a model document could not be turned back into a model.
// Import checks a document against what this system can run and stops at the
// first failure; every failure is one of these variants.
//
// message() renders the one fixed text of each variant:
//   1. the text payloads are printed verbatim inside the fixed sentence;
//   2. counts print as plain decimal integers;
//   3. the detail texts of InvalidLeafPayload, InvalidTreeNode,
//      InvalidPreprocessing, InvalidInferenceOptions and InvalidJson are
//      composed by whoever detects the fault (floats inside them go through
//      format_message_float there) and are wrapped here unchanged.
// Plain values, safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kestrune {

struct IrError {
    struct UnsupportedIrVersion {
        std::string version;
        bool operator==(const UnsupportedIrVersion&) const = default;
    };
    struct UnsupportedFormat {
        std::string format;
        bool operator==(const UnsupportedFormat&) const = default;
    };
    struct UnsupportedAlgorithm {
        std::string algorithm;
        bool operator==(const UnsupportedAlgorithm&) const = default;
    };
    struct UnsupportedTask {
        std::string task;
        bool operator==(const UnsupportedTask&) const = default;
    };
    struct UnsupportedTreeType {
        std::string tree_type;
        bool operator==(const UnsupportedTreeType&) const = default;
    };
    struct TreeCountMismatch {
        std::uint64_t count;
        bool operator==(const TreeCountMismatch&) const = default;
    };
    struct UnsupportedRepresentation {
        std::string representation;
        bool operator==(const UnsupportedRepresentation&) const = default;
    };
    struct SchemaFeatureCountMismatch {
        std::uint64_t schema;
        std::uint64_t preprocessing;
        bool operator==(const SchemaFeatureCountMismatch&) const = default;
    };
    struct MissingClassLabels {
        bool operator==(const MissingClassLabels&) const = default;
    };
    struct InvalidLeafPayload {
        std::string detail;
        bool operator==(const InvalidLeafPayload&) const = default;
    };
    struct InvalidTreeNode {
        std::string detail;
        bool operator==(const InvalidTreeNode&) const = default;
    };
    struct InvalidPreprocessing {
        std::string detail;
        bool operator==(const InvalidPreprocessing&) const = default;
    };
    struct InvalidInferenceOptions {
        std::string detail;
        bool operator==(const InvalidInferenceOptions&) const = default;
    };
    struct InvalidJson {
        std::string detail;
        bool operator==(const InvalidJson&) const = default;
    };

    std::variant<UnsupportedIrVersion, UnsupportedFormat, UnsupportedAlgorithm, UnsupportedTask, UnsupportedTreeType,
                 TreeCountMismatch, UnsupportedRepresentation, SchemaFeatureCountMismatch, MissingClassLabels,
                 InvalidLeafPayload, InvalidTreeNode, InvalidPreprocessing, InvalidInferenceOptions, InvalidJson>
        kind;

    std::string message() const;
    bool operator==(const IrError&) const = default;
};

}  // namespace kestrune
