// The training metadata every single tree reports: algorithm "dt", its task,
// tree type and criterion, the table's canary count, and the limits it was
// grown with; ensemble-only members stay absent.
#pragma once

#include <cstddef>

#include "core/model/training_metadata.h"
#include "core/train_config.h"

namespace kestrune {

inline TrainingMetadata single_tree_metadata(Task task, TreeType tree_type, Criterion criterion,
                                             std::size_t canaries, const LearnerOptions& options) {
    TrainingMetadata metadata;
    metadata.algorithm = to_text(TrainAlgorithm::Dt);
    metadata.task = to_text(task);
    metadata.tree_type = to_text(tree_type);
    metadata.criterion = to_text(criterion);
    metadata.canaries = canaries;
    metadata.compute_oob = false;
    metadata.max_depth = options.max_depth;
    metadata.min_samples_split = options.min_samples_split;
    metadata.min_samples_leaf = options.min_samples_leaf;
    metadata.max_features = options.max_features;
    return metadata;
}

}  // namespace kestrune
