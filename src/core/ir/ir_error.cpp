/*
 * Turns an IrError into its one-line message. message() visits the error's variant with Render,
 * which has one overload per alternative, and each overload wraps the payload in a fixed sentence
 * ending with a period. Every alternative added to IrError::kind needs a matching overload here,
 * or the std::visit call fails to compile.
 */
#include "core/ir/ir_error.h"

namespace kestrune {
namespace {

// Render holds no state, and each call builds a new string by concatenation, so text payloads
// appear unchanged; for example UnsupportedTask{"ranking"} gives "Unsupported task: ranking.".
struct Render {
    std::string operator()(const IrError::UnsupportedIrVersion& e) const {
        return "Unsupported IR version: " + e.version + ".";
    }
    std::string operator()(const IrError::UnsupportedFormat& e) const {
        return "Unsupported IR format: " + e.format + ".";
    }
    std::string operator()(const IrError::UnsupportedAlgorithm& e) const {
        return "Unsupported algorithm: " + e.algorithm + ".";
    }
    std::string operator()(const IrError::UnsupportedTask& e) const { return "Unsupported task: " + e.task + "."; }
    std::string operator()(const IrError::UnsupportedTreeType& e) const {
        return "Unsupported tree type: " + e.tree_type + ".";
    }
    std::string operator()(const IrError::TreeCountMismatch& e) const {
        // std::to_string prints the count as a plain decimal integer, so a count of 3 ends the
        // text with "found 3.".
        return "Expected exactly one tree in the IR, found " + std::to_string(e.count) + ".";
    }
    std::string operator()(const IrError::UnsupportedRepresentation& e) const {
        return "Unsupported tree representation: " + e.representation + ".";
    }
    // The schema count is printed first: schema 4 and preprocessing 3 give "Input schema declares
    // 4 features, but preprocessing declares 3.".
    std::string operator()(const IrError::SchemaFeatureCountMismatch& e) const {
        return "Input schema declares " + std::to_string(e.schema) + " features, but preprocessing declares " +
               std::to_string(e.preprocessing) + ".";
    }
    // This alternative has no payload, so the parameter is unnamed and the text never varies.
    std::string operator()(const IrError::MissingClassLabels&) const {
        return "Classification IR requires explicit class labels.";
    }
    std::string operator()(const IrError::InvalidLeafPayload& e) const {
        return "Invalid leaf payload: " + e.detail + ".";
    }
    std::string operator()(const IrError::InvalidTreeNode& e) const { return "Invalid tree node: " + e.detail + "."; }
    std::string operator()(const IrError::InvalidPreprocessing& e) const {
        return "Invalid preprocessing section: " + e.detail + ".";
    }
    std::string operator()(const IrError::InvalidInferenceOptions& e) const {
        return "Invalid inference options: " + e.detail + ".";
    }
    std::string operator()(const IrError::InvalidJson& e) const { return "Invalid JSON: " + e.detail + "."; }
};

}  // namespace

// std::visit calls the Render overload for whichever alternative kind currently holds.
std::string IrError::message() const { return std::visit(Render{}, kind); }

}  // namespace kestrune
