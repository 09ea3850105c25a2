// The errors of the classification and regression tree learners:
//   1. a table with no rows is EmptyTarget;
//   2. otherwise the first non-finite target in row order (NaN or ±inf) is
//      InvalidTargetValue, whose row is the position in the table the learner
//      saw (for a forest tree, the position within its bootstrap sample);
//   3. an oblivious tree whose next level would hold more leaves than the
//      grower keeps in memory is ObliviousTreeTooDeep (see grow_oblivious.h),
//      reported instead of running out of memory.
// Steps 1 and 2 fail before anything is grown; step 3 during growth.
// The two types are one template over the task: they have the same shape but
// stay distinct types because their messages name the task and the training
// error wraps them in different variants.
// ObliviousTreeTooDeep is one type shared by every learner that grows
// oblivious trees, with its own message, so each wraps it unchanged.
// message() renders the one fixed text; values are plain and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace kestrune {

// `level` counts levels from 1, so level L holds 2^L leaves.
struct ObliviousTreeTooDeep {
    std::uint64_t level;
    std::uint64_t leaf_count;
    std::uint64_t supported_leaf_count;

    std::string message() const;
};

// The task a learner error names in its messages.
struct ClassificationTask {
    static constexpr const char* kTargetWord = "Classification";
};
struct RegressionTask {
    static constexpr const char* kTargetWord = "Regression";
};

template <class TaskName>
struct TreeLearnerError {
    struct EmptyTarget {};
    struct InvalidTargetValue {
        std::size_t row;
        double value;
    };
    using ObliviousTreeTooDeep = kestrune::ObliviousTreeTooDeep;

    std::variant<EmptyTarget, InvalidTargetValue, ObliviousTreeTooDeep> kind;

    std::string message() const;
};

// The errors of the second-order (gradient and hessian) learner, checked in
// this order before anything is grown: no rows; a gradient or hessian list
// whose length is not the row count; l2_regularization, then
// min_sum_hessian_in_leaf, then min_gain_to_split not finite or below 0
// (-0.0 is accepted); the first non-finite gradient; then, row by row, a
// non-finite or negative hessian. ObliviousTreeTooDeep during growth.
struct SecondOrderRegressionTreeError {
    struct EmptyTable {};
    struct GradientLengthMismatch {
        std::size_t expected;
        std::size_t found;
    };
    struct HessianLengthMismatch {
        std::size_t expected;
        std::size_t found;
    };
    struct InvalidGradient {
        std::size_t row;
        double value;
    };
    struct InvalidHessian {
        std::size_t row;
        double value;
    };
    struct NegativeHessian {
        std::size_t row;
        double value;
    };
    struct InvalidL2Regularization {
        double value;
    };
    struct InvalidMinSumHessianInLeaf {
        double value;
    };
    struct InvalidMinGainToSplit {
        double value;
    };
    using ObliviousTreeTooDeep = kestrune::ObliviousTreeTooDeep;

    std::variant<EmptyTable, GradientLengthMismatch, HessianLengthMismatch, InvalidGradient, InvalidHessian,
                 NegativeHessian, InvalidL2Regularization, InvalidMinSumHessianInLeaf, InvalidMinGainToSplit,
                 ObliviousTreeTooDeep>
        kind;

    std::string message() const;
};

using ClassificationTreeError = TreeLearnerError<ClassificationTask>;
using RegressionTreeError = TreeLearnerError<RegressionTask>;

extern template struct TreeLearnerError<ClassificationTask>;
extern template struct TreeLearnerError<RegressionTask>;

}  // namespace kestrune
