// RandomForest: bagged single-tree models with a random feature subset per
// node, and the optional out-of-bag score.
//
// train(table, config, criterion, threads):
//   1. n_trees (default 1000) of 0 fails with InvalidTreeCount, then a
//      max_features of Count(0) with InvalidMaxFeatures: both before any work.
//   2. Record the feature preprocessing of the table without its canaries.
//   3. Resolve max_features against m real features (resolve_forest_max_features).
//   4. Base seed: the configured one, else DEFAULT_FOREST_SEED.
//   5. Tree i: seed = mix_index_seed(i, base, kEnsembleMemberRotation); a
//      bootstrap sample of the table's rows under that seed; one tree from
//      train_single_model_with_feature_subset on SampledTable(sample) over
//      NoCanaryTable(table), with one thread and learner seed = tree seed.
//      Classification members index their targets by the class list of the
//      whole table (see below). With threads > 1 trees train in parallel,
//      one tree per task; the first failing tree by index decides the error.
//   6. With compute_oob, out_of_bag_score over the rows each tree never
//      drew: regression, 1 - SS_res / SS_tot of the per-row mean of those
//      trees' values (absent without such rows or when SS_tot is exactly 0);
//      classification, the share of such rows whose summed probability rows
//      pick a label with the row's own bit pattern (absent without rows).
//      Trees are predicted in parallel a block at a time and summed in tree
//      order.
// train is defined in forest_training.cpp, the rest in forest.cpp.
// Prediction: regression averages the trees' values; classification sums the
// trees' probability rows in tree order, divides by the tree count and maps
// the winning class (lowest index among equal values) through the labels.
//
// A Model holds a RandomForest and a RandomForest holds Models: this header
// only declares Model, and model.h, which needs the complete forest, includes
// it. Code that touches a member includes model.h itself.
//
// Invariants: trees is never empty; every classification member has the same
// class list (that of the whole training table), so probability columns line
// up across members and the forest's class labels are the first tree's. A
// member whose sample lacks a class keeps that class's column at zero rather
// than shifting the others. Members never see canaries and record the
// table's own bin boundaries, as the forest does.
// The result does not depend on the thread count: every tree's seed comes
// from its index and every sum walks trees in index order.
// Immutable after training; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/model/predict_error.h"
#include "core/model/probability_matrix.h"
#include "core/model/training_metadata.h"
#include "core/train_config.h"
#include "core/train_error.h"
#include "data/binning.h"
#include "data/table_access.h"

namespace kestrune {

struct Model;

struct RandomForest {
    std::vector<Model> trees;  // single-tree models, in tree-index order
    Task task = Task::Classification;
    TreeType tree_type = TreeType::Cart;
    Criterion criterion = Criterion::Gini;  // resolved
    std::uint64_t max_features = 1;         // resolved per-node feature count
    std::optional<std::uint64_t> seed;      // as configured; absent when the default was used
    bool compute_oob = false;
    std::optional<double> oob_score;
    std::size_t n_features = 0;
    std::vector<FeaturePreprocessing> feature_preprocessing;  // one per real feature

    static std::expected<RandomForest, TrainError> train(const TableAccess& table, const TrainConfig& config,
                                                         Criterion criterion, std::size_t threads);

    std::vector<double> predict_table(const TableAccess& table) const;
    // One row per table row, one column per class; regression forests fail.
    std::expected<ProbabilityMatrix, PredictError> predict_proba_table(const TableAccess& table) const;
    // The first tree's class labels; absent for regression.
    std::optional<std::vector<double>> class_labels() const;
    TrainingMetadata training_metadata() const;

    bool operator==(const RandomForest& other) const;
};

// The per-node feature count for m real features: Auto is floor(sqrt(m)) for
// classification and floor(m / 3) for regression, All m, Sqrt floor(sqrt(m)),
// Third floor(m / 3), Count(k) min(m, k); 0 is raised to 1.
std::uint64_t resolve_forest_max_features(const MaxFeatures& max_features, Task task, std::uint64_t m);

}  // namespace kestrune
