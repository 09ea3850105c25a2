// train: the single entry into training.
//
//   1. Resolve the split criterion from (task, algorithm, tree type,
//      criterion); unsupported combinations fail with the criterion as given.
//   2. Size the worker count: min(requested, available physical cores), where
//      a request of 0 fails and a larger one is silently capped.
//   3. Resolve max_depth, min_samples_split, min_samples_leaf (defaults 8, 2,
//      1); a 0 fails, checked in that order.
//   4. Dispatch on the algorithm. With one thread everything runs on the
//      calling thread and no parallel region is ever entered; otherwise the
//      learners spread work over exactly that many threads for this call only.
// train_single_model_with_feature_subset is the one place that picks a tree
// learner for a task, tree type and criterion; ensembles call it per tree.
// Stateless and re-entrant: concurrent calls share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/model.h"
#include "core/train_config.h"
#include "core/train_error.h"
#include "data/table_access.h"

namespace kestrune {

std::expected<Model, TrainError> train(const TableAccess& table, const TrainConfig& config);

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

// Step 1 alone: the criterion a configuration trains with.
std::expected<Criterion, TrainError> resolve_criterion(Task task, TrainAlgorithm algorithm, TreeType tree_type,
                                                       Criterion criterion);

// Step 2 alone, with the platform's core count passed in.
std::expected<std::size_t, TrainError> resolve_thread_count(std::optional<std::uint64_t> requested,
                                                            std::size_t available);

}  // namespace kestrune
