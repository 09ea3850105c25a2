// Model: what every training run returns, one trained model family per
// alternative of `kind`, plus the prediction requests every family answers.
//
// Prediction from raw input:
//   1. build an InferenceTable with the model's own feature_preprocessing (one
//      entry per input feature; its length is the feature count the model
//      expects), reporting the input's PredictError if that fails;
//   2. only then ask the family: predict_table gives one value per row (a
//      class label for classifiers), predict_proba_table a ProbabilityMatrix
//      with one row per input row and one column per class (its width is the
//      class count even without rows), filled in place row by row, or
//      ProbabilityPredictionRequiresClassification for a model without
//      classes. Input errors therefore always win over that.
// predict_table accepts any TableAccess (a training table too) and cannot fail.
//
// Settings accessors build the family's TrainingMetadata record on each call
// and return one field of it; a model keeps no second copy of its settings.
//
// Adding a family: add its type to Kind and an overload of each free function
// in model.cpp's dispatch section (the compiler points at any one missed).
//
// Immutable after construction: any number of threads may predict with one
// model at once. Single-tree prediction runs in the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "core/ensemble/boosting.h"
#include "core/ensemble/forest.h"
#include "core/model/inference_table.h"
#include "core/model/predict_error.h"
#include "core/model/probability_matrix.h"
#include "core/model/training_metadata.h"
#include "core/tree/regression_tree_model.h"
#include "core/tree/tree_model.h"
#include "data/binning.h"
#include "data/table_access.h"

namespace kestrune {

struct Model {
    using Kind = std::variant<DecisionTreeClassifier, DecisionTreeRegressor, RandomForest, GradientBoostedTrees>;
    using Predictions = std::vector<double>;
    using Probabilities = ProbabilityMatrix;  // one row per input row, one column per class

    Kind kind;

    // One entry per input feature, in feature order.
    const std::vector<FeaturePreprocessing>& feature_preprocessing() const;

    Predictions predict_table(const TableAccess& table) const;
    std::expected<Probabilities, PredictError> predict_proba_table(const TableAccess& table) const;

    std::expected<Predictions, PredictError> predict_rows(const InferenceTable::Rows& rows) const;
    // Column-major input (the layout of a Fortran-ordered array): no transpose.
    std::expected<Predictions, PredictError> predict_columns(InferenceTable::Columns columns) const;
    std::expected<Predictions, PredictError> predict_named_columns(InferenceTable::NamedColumns columns) const;
    std::expected<Predictions, PredictError> predict_sparse_binary_columns(std::size_t n_rows, std::size_t n_features,
                                                                           InferenceTable::SparseColumns columns) const;

    std::expected<Probabilities, PredictError> predict_proba_rows(const InferenceTable::Rows& rows) const;
    std::expected<Probabilities, PredictError> predict_proba_columns(InferenceTable::Columns columns) const;
    std::expected<Probabilities, PredictError> predict_proba_named_columns(InferenceTable::NamedColumns columns) const;
    std::expected<Probabilities, PredictError> predict_proba_sparse_binary_columns(
        std::size_t n_rows, std::size_t n_features, InferenceTable::SparseColumns columns) const;

    // The class label values in class-index order; absent for regression.
    std::optional<std::vector<double>> class_labels() const;

    TrainingMetadata training_metadata() const;
    std::optional<std::uint64_t> max_depth() const;
    std::optional<std::uint64_t> min_samples_split() const;
    std::optional<std::uint64_t> min_samples_leaf() const;
    std::optional<std::uint64_t> n_trees() const;
    std::optional<std::uint64_t> max_features() const;
    std::optional<std::uint64_t> seed() const;
    std::optional<double> oob_score() const;
    std::optional<double> learning_rate() const;
    std::optional<double> top_gradient_fraction() const;
    std::optional<double> other_gradient_fraction() const;
    std::uint64_t canaries() const;
    bool compute_oob() const;
    // False when the family records no bootstrap setting.
    bool bootstrap() const;
    // The number of trees the model's document lists: 1 for a single tree,
    // the member count of an ensemble (0 for boosting that kept no tree).
    std::size_t tree_count() const;

    bool operator==(const Model&) const = default;
};

}  // namespace kestrune
