/*
 * Renders each TrainError variant as its message by running std::visit over one overload per
 * alternative. The texts are built from decimal numbers and enum variant names.
 */
#include "core/train_error.h"

namespace kestrune {
namespace {

// Shared text of the three range checks: at_least_one("max_depth", 0) gives "max_depth must be at
// least 1. Received 0.".
std::string at_least_one(std::string_view setting, std::uint64_t value) {
    return std::string(setting) + " must be at least 1. Received " + std::to_string(value) + ".";
}

// std::visit needs an overload for every alternative of the variant, so a new TrainError member
// fails to compile until one is added here.
struct Render {
    // Wrapped learner and boosting errors pass on their own message with no prefix.
    std::string operator()(const TrainError::ClassificationTree& e) const { return e.error.message(); }
    std::string operator()(const TrainError::RegressionTree& e) const { return e.error.message(); }
    std::string operator()(const TrainError::Boosting& e) const { return e.error.message(); }
    std::string operator()(const TrainError::InvalidPhysicalCoreCount& e) const {
        return "Requested " + std::to_string(e.requested) +
               " physical cores, but the available physical core count is " + std::to_string(e.available) + ".";
    }
    std::string operator()(const TrainError::ThreadPoolBuildFailed& e) const {
        return "Failed to build training thread pool: " + e.message + ".";
    }
    // Uses variant_name rather than to_text, so the result reads like "task=Regression,
    // tree_type=Cart, criterion=Gini.".
    std::string operator()(const TrainError::UnsupportedConfiguration& e) const {
        return "Unsupported training configuration: task=" + std::string(variant_name(e.task)) +
               ", tree_type=" + std::string(variant_name(e.tree_type)) +
               ", criterion=" + std::string(variant_name(e.criterion)) + ".";
    }
    std::string operator()(const TrainError::InvalidMaxDepth& e) const { return at_least_one("max_depth", e.value); }
    std::string operator()(const TrainError::InvalidMinSamplesSplit& e) const {
        return at_least_one("min_samples_split", e.value);
    }
    std::string operator()(const TrainError::InvalidMinSamplesLeaf& e) const {
        return at_least_one("min_samples_leaf", e.value);
    }
    std::string operator()(const TrainError::InvalidTreeCount& e) const {
        return "Random forest requires at least one tree. Received " + std::to_string(e.value) + ".";
    }
    std::string operator()(const TrainError::InvalidMaxFeatures& e) const {
        return "max_features must be at least 1 when provided as an integer. Received " +
               std::to_string(e.value) + ".";
    }
};

}  // namespace

std::string TrainError::message() const { return std::visit(Render{}, kind); }

}  // namespace kestrune
