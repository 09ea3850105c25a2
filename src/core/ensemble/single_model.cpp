/*
 * Dispatches one tree's training to the classifier or regressor learner from the task and
 * criterion, converting each learner's error into a TrainError.
 */
#include "core/ensemble/single_model.h"

#include <utility>

#include "core/tree/classifier.h"
#include "core/tree/regressor.h"

namespace kestrune {

std::expected<Model, TrainError> train_single_model_with_feature_subset(const TableAccess& table,
                                                                        const SingleModelParameters& parameters) {
    // Aggregate initialisation by position: the order max_features, max_depth, min_samples_split,
    // min_samples_leaf, seed must match LearnerOptions. The thread count is passed to the learner
    // separately.
    const LearnerOptions options{parameters.max_features, parameters.max_depth, parameters.min_samples_split,
                                 parameters.min_samples_leaf, parameters.seed};
    const bool classification_criterion =
        parameters.criterion == Criterion::Gini || parameters.criterion == Criterion::Entropy;
    if (parameters.task == Task::Classification && classification_criterion) {
        // The learner call without a class list is the one that derives classes from the table it
        // is given.
        auto tree = parameters.class_labels
                        ? train_classifier(table, parameters.tree_type, parameters.criterion, parameters.threads,
                                           options, *parameters.class_labels)
                        : train_classifier(table, parameters.tree_type, parameters.criterion, parameters.threads,
                                           options);
        if (!tree) return std::unexpected(TrainError{TrainError::ClassificationTree{tree.error()}});
        return Model{std::move(*tree)};
    }
    const bool regression_criterion =
        parameters.criterion == Criterion::Mean || parameters.criterion == Criterion::Median;
    // Only the regression path checks the tree type; a classification criterion goes to the
    // classifier with any tree type.
    if (parameters.task == Task::Regression && regression_criterion && is_binary_tree_type(parameters.tree_type)) {
        auto tree = train_regressor(table, parameters.tree_type, parameters.criterion, parameters.threads, options);
        if (!tree) return std::unexpected(TrainError{TrainError::RegressionTree{tree.error()}});
        return Model{std::move(*tree)};
    }
    // Also reached when the task and criterion disagree, such as Classification with Mean or
    // Regression with Gini.
    return std::unexpected(TrainError{
        TrainError::UnsupportedConfiguration{parameters.task, parameters.tree_type, parameters.criterion}});
}

}  // namespace kestrune
