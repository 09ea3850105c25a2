// train_single_model_with_feature_subset: the one place that picks a tree
// learner for a task, tree type and criterion. Plain single-tree training and
// every ensemble member go through it, so a learner is chosen the same way
// wherever a tree is grown.
//
//   1. A classification task with a classification criterion (Gini, Entropy)
//      grows a classifier of the requested tree type, indexing targets by the
//      given class list when there is one, else by the table's own classes.
//   2. A regression task with a regression criterion (Mean, Median) and a
//      tree type that grows binary splits (Cart, Randomized, Oblivious) grows
//      a regressor.
//   3. Anything else fails with UnsupportedConfiguration naming the task,
//      tree type and criterion received; a learner's own failure comes back
//      wrapped as ClassificationTree or RegressionTree.
// Invariants: the criterion is already resolved (never Auto) and the limits
// are already validated; this function checks neither.
// Stateless and re-entrant: concurrent calls share nothing but the table,
// which is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/model/model.h"
#include "core/train_config.h"
#include "core/train_error.h"
#include "data/table_access.h"

namespace kestrune {

struct SingleModelParameters {
    std::optional<std::uint64_t> max_features;
    std::size_t threads = 1;
    std::uint64_t max_depth = DEFAULT_MAX_DEPTH;
    std::uint64_t min_samples_split = DEFAULT_MIN_SAMPLES_SPLIT;
    std::uint64_t min_samples_leaf = DEFAULT_MIN_SAMPLES_LEAF;
    Criterion criterion = Criterion::Gini;  // already resolved
    TreeType tree_type = TreeType::Cart;
    Task task = Task::Classification;
    std::uint64_t seed = 0;
    // Classification: the class list to index targets by. A forest passes its
    // whole table's list so that every member shares it; absent, the learner
    // takes the distinct targets of the table it is given.
    std::optional<std::span<const double>> class_labels;
};

std::expected<Model, TrainError> train_single_model_with_feature_subset(const TableAccess& table,
                                                                        const SingleModelParameters& parameters);

}  // namespace kestrune
