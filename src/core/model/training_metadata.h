// TrainingMetadata: the training settings a model reports, as written in the
// model document. The first six members are always present; the others are
// absent when the model family does not record them.
// A plain value, built on demand by each model family's training_metadata().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

struct TrainingMetadata {
    std::string algorithm;  // "dt", "rf", "gbm"
    std::string task;       // "classification", "regression"
    std::string tree_type;  // "id3", "c45", "cart", "randomized", "oblivious"
    std::string criterion;  // "gini", "entropy", "mean", "median", "second_order"
    std::uint64_t canaries = 0;
    bool compute_oob = false;
    std::optional<std::uint64_t> max_depth;
    std::optional<std::uint64_t> min_samples_split;
    std::optional<std::uint64_t> min_samples_leaf;
    std::optional<std::uint64_t> n_trees;
    std::optional<std::uint64_t> max_features;
    std::optional<std::uint64_t> seed;
    std::optional<double> oob_score;
    std::optional<std::vector<double>> class_labels;
    std::optional<double> learning_rate;
    std::optional<bool> bootstrap;
    std::optional<double> top_gradient_fraction;
    std::optional<double> other_gradient_fraction;

    bool operator==(const TrainingMetadata&) const = default;
};

}  // namespace kestrune
