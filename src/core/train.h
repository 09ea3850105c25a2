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
// A single tree (Dt) is grown by train_single_model_with_feature_subset, the
// one place a learner is picked; a forest (Rf) by RandomForest::train, which
// grows its members through the same function.
// Stateless and re-entrant: concurrent calls share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "core/model/model.h"
#include "core/train_config.h"
#include "core/train_error.h"
#include "data/table_access.h"

namespace kestrune {

std::expected<Model, TrainError> train(const TableAccess& table, const TrainConfig& config);

// Step 1 alone: the criterion a configuration trains with.
std::expected<Criterion, TrainError> resolve_criterion(Task task, TrainAlgorithm algorithm, TreeType tree_type,
                                                       Criterion criterion);

// Step 2 alone, with the platform's core count passed in.
std::expected<std::size_t, TrainError> resolve_thread_count(std::optional<std::uint64_t> requested,
                                                            std::size_t available);

}  // namespace kestrune
