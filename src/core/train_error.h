// TrainError: why a training call produced no model. Configuration checks fail
// before any work starts; learner failures arrive wrapped, and their message
// passes through unchanged. message() renders the one fixed text of each
// variant: unsigned payloads in decimal, floats through format_message_float,
// and the configuration's enum members by variant name ("task=Regression"),
// not by text form. Plain values, safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/train_config.h"
#include "core/ensemble/boosting_error.h"
#include "core/tree/learner_error.h"

namespace kestrune {

struct TrainError {
    struct ClassificationTree {
        ClassificationTreeError error;
    };
    struct RegressionTree {
        RegressionTreeError error;
    };
    struct Boosting {
        BoostingError error;
    };
    struct InvalidPhysicalCoreCount {
        std::uint64_t requested;
        std::uint64_t available;
    };
    struct ThreadPoolBuildFailed {
        std::string message;
    };
    // Carries the criterion as the caller gave it, not the resolved one.
    struct UnsupportedConfiguration {
        Task task;
        TreeType tree_type;
        Criterion criterion;
    };
    struct InvalidMaxDepth {
        std::uint64_t value;
    };
    struct InvalidMinSamplesSplit {
        std::uint64_t value;
    };
    struct InvalidMinSamplesLeaf {
        std::uint64_t value;
    };
    struct InvalidTreeCount {
        std::uint64_t value;
    };
    struct InvalidMaxFeatures {
        std::uint64_t value;
    };

    std::variant<ClassificationTree, RegressionTree, Boosting, InvalidPhysicalCoreCount, ThreadPoolBuildFailed,
                 UnsupportedConfiguration, InvalidMaxDepth, InvalidMinSamplesSplit, InvalidMinSamplesLeaf,
                 InvalidTreeCount, InvalidMaxFeatures>
        kind;

    std::string message() const;
};

}  // namespace kestrune
