// GradientBoostedTrees: an additive model of second-order regression trees,
// for regression (squared error) or binary classification (logistic loss).
//
// train(table, config, threads):
//   1. Validation, first failure returned: no rows (SecondOrder EmptyTable);
//      learning_rate (0.1) finite and > 0; top_gradient_fraction (0.2) finite
//      in (0, 1]; other_gradient_fraction (0.1) finite in [0, 1) with top +
//      other <= 1. n_trees defaults to 100; 0 gives a model with no trees.
//   2. max_features resolved over every binned column, canaries included.
//   3. Base seed: the configured one, else 2953150189 (0xB0057EED).
//   4. Targets: regression reads them (the first non-finite fails) and
//      starts from their mean; classification needs exactly two distinct
//      targets (binary_classification_targets) and starts from the log-odds
//      of their 0/1 mean clamped to [1e-6, 1 - 1e-6].
//   5. Iteration r: gradients and hessians at the current raw scores
//      (regression g = raw - y, h = 1; classification p = sigmoid(raw),
//      g = p - y, h = max(p (1 - p), 1e-12)); iteration seed
//      mix_index_seed(r, base, 17); candidates (a bootstrap sample in draw
//      order, or every row); one-side gradient sampling
//      (gradient_sampling.h); one tree by train_second_order_regressor on the
//      sampled view of the table (canaries visible) with l2 1.0, minimum
//      hessian 0.001 and minimum gain 0.0. A canary winning the root ends
//      boosting and discards that tree; otherwise every row's raw score gains
//      learning_rate times the tree's prediction.
// Prediction: raw = base_score plus each weighted tree in turn; regression
// predicts raw, classification the larger label when sigmoid(raw) >= 0.5 and
// probabilities (1 - p, p). Members keep the whole table's preprocessing
// (a sampled view forwards the recorded boundaries) and the model keeps the
// whole table's labels.
// The result does not depend on the thread count: iterations run in order
// and only each tree's feature scoring fans out. Immutable after training.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/ensemble/boosting_error.h"
#include "core/model/predict_error.h"
#include "core/model/probability_matrix.h"
#include "core/model/training_metadata.h"
#include "core/train_config.h"
#include "core/tree/regression_tree_model.h"
#include "data/binning.h"
#include "data/table_access.h"

namespace kestrune {

struct GradientBoostedTrees {
    std::vector<DecisionTreeRegressor> trees;  // in iteration order
    std::vector<double> tree_weights;          // one per tree: the learning rate
    double base_score = 0.0;
    double learning_rate = DEFAULT_LEARNING_RATE;
    double top_gradient_fraction = DEFAULT_TOP_GRADIENT_FRACTION;
    double other_gradient_fraction = DEFAULT_OTHER_GRADIENT_FRACTION;
    std::uint64_t max_features = 1;      // resolved per-node feature count
    std::optional<std::uint64_t> seed;  // as configured; absent when the default was used
    Task task = Task::Regression;
    TreeType tree_type = TreeType::Cart;
    bool bootstrap = false;
    std::optional<std::array<double, 2>> class_labels;  // classification: smaller, larger
    std::size_t n_features = 0;
    std::size_t canaries = 0;
    std::vector<FeaturePreprocessing> feature_preprocessing;  // one per real feature

    static std::expected<GradientBoostedTrees, BoostingError> train(const TableAccess& table,
                                                                    const TrainConfig& config, std::size_t threads);

    // base_score plus tree_weights[i] times tree i's value, trees in order.
    std::vector<double> raw_scores(const TableAccess& table) const;
    std::vector<double> predict_table(const TableAccess& table) const;
    // (1 - p, p) per row; regression models fail.
    std::expected<ProbabilityMatrix, PredictError> predict_proba_table(const TableAccess& table) const;
    std::optional<std::vector<double>> labels() const;
    TrainingMetadata training_metadata() const;

    bool operator==(const GradientBoostedTrees&) const = default;
};

struct BinaryClassTargets {
    std::array<double, 2> labels;  // smaller, larger in the total order
    std::vector<double> targets;   // per row: 0 for the smaller label (same bits), else 1
};

std::expected<BinaryClassTargets, BoostingError> binary_classification_targets(const TableAccess& table);

// 1 / (1 + exp(-x)) for x >= 0, exp(x) / (1 + exp(x)) below: neither form
// overflows on its side.
double stable_sigmoid(double x);

}  // namespace kestrune
