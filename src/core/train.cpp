/*
 * Validates a TrainConfig and dispatches to the trainer for the chosen algorithm, returning a
 * Model. The checks run in a fixed order, criterion then thread count then tree limits, and stop
 * at the first failure, so a config that is wrong in several ways reports only the earliest
 * problem. A single tree is trained through train_single_model_with_feature_subset with the
 * resolved values. A forest gets a copy of the config with its defaults filled in and the boosting
 * settings cleared. Boosting gets a copy carrying the resolved criterion, and its errors are
 * wrapped in TrainError::Boosting.
 */
#include "core/train.h"

#include <algorithm>

#include "core/ensemble/boosting.h"
#include "core/ensemble/forest.h"
#include "core/ensemble/single_model.h"
#include "parallel/parallel.h"

namespace kestrune {
namespace {

TrainError unsupported(Task task, TreeType tree_type, Criterion criterion) {
    return TrainError{TrainError::UnsupportedConfiguration{task, tree_type, criterion}};
}

struct ResolvedLimits {
    std::uint64_t max_depth;
    std::uint64_t min_samples_split;
    std::uint64_t min_samples_leaf;
};

// Unset limits take their defaults before the checks, so only an explicit 0 can fail. An absent
// max_depth becomes DEFAULT_MAX_DEPTH, while max_depth 0 returns InvalidMaxDepth{0}.
std::expected<ResolvedLimits, TrainError> resolve_limits(const TrainConfig& config) {
    const ResolvedLimits limits{config.max_depth.value_or(DEFAULT_MAX_DEPTH),
                                config.min_samples_split.value_or(DEFAULT_MIN_SAMPLES_SPLIT),
                                config.min_samples_leaf.value_or(DEFAULT_MIN_SAMPLES_LEAF)};
    // Depth is checked first, then split, then leaf; when several limits are 0, only the first of
    // these is reported.
    if (limits.max_depth == 0) return std::unexpected(TrainError{TrainError::InvalidMaxDepth{0}});
    if (limits.min_samples_split == 0) return std::unexpected(TrainError{TrainError::InvalidMinSamplesSplit{0}});
    if (limits.min_samples_leaf == 0) return std::unexpected(TrainError{TrainError::InvalidMinSamplesLeaf{0}});
    return limits;
}

}  // namespace

std::expected<Criterion, TrainError> resolve_criterion(Task task, TrainAlgorithm algorithm, TreeType tree_type,
                                                       Criterion criterion) {
    // Boosting accepts only binary tree types with Auto and maps them to SecondOrder. Any explicit
    // criterion, SecondOrder included, is rejected.
    if (algorithm == TrainAlgorithm::Gbm) {
        if (is_binary_tree_type(tree_type) && criterion == Criterion::Auto) return Criterion::SecondOrder;
        return std::unexpected(unsupported(task, tree_type, criterion));
    }
    if (task == Task::Classification) {
        if (criterion == Criterion::Auto) {
            // For example, (Classification, Cart, Auto) gives Gini and (Classification, C45, Auto)
            // gives Entropy. The classification branch never checks is_binary_tree_type.
            return tree_type == TreeType::Id3 || tree_type == TreeType::C45 ? Criterion::Entropy : Criterion::Gini;
        }
        if (criterion == Criterion::Gini || criterion == Criterion::Entropy) return criterion;
        return std::unexpected(unsupported(task, tree_type, criterion));
    }
    // Only regression reaches this point; non-binary tree types are rejected before the criterion
    // is looked at.
    if (!is_binary_tree_type(tree_type)) return std::unexpected(unsupported(task, tree_type, criterion));
    if (criterion == Criterion::Auto) return Criterion::Mean;
    if (criterion == Criterion::Mean || criterion == Criterion::Median) return criterion;
    return std::unexpected(unsupported(task, tree_type, criterion));
}

std::expected<std::size_t, TrainError> resolve_thread_count(std::optional<std::uint64_t> requested,
                                                            std::size_t available) {
    // A reported count of 0 is raised to 1, so the default request and the error's available value
    // are never 0.
    available = std::max<std::size_t>(available, 1);
    const std::uint64_t wanted = requested.value_or(available);
    if (wanted == 0) return std::unexpected(TrainError{TrainError::InvalidPhysicalCoreCount{0, available}});
    // Absent request: all available threads. Request 0: InvalidPhysicalCoreCount{0, available}.
    // Request 16 with 8 available: 8. The minimum is taken in uint64 before the cast, so a huge
    // request is not truncated on a narrower size_t.
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, available));
}

std::expected<Model, TrainError> train(const TableAccess& table, const TrainConfig& config) {
    const auto criterion = resolve_criterion(config.task, config.algorithm, config.tree_type, config.criterion);
    if (!criterion) return std::unexpected(criterion.error());
    const auto threads = resolve_thread_count(config.physical_cores, physical_core_count());
    if (!threads) return std::unexpected(threads.error());
    const auto limits = resolve_limits(config);
    if (!limits) return std::unexpected(limits.error());

    switch (config.algorithm) {
        case TrainAlgorithm::Dt:
            // The resolved criterion and limits are passed in, not the raw optional values from
            // config.
            return train_single_model_with_feature_subset(
                table, SingleModelParameters{std::nullopt, *threads, limits->max_depth, limits->min_samples_split,
                                             limits->min_samples_leaf, *criterion, config.tree_type, config.task, 0});
        case TrainAlgorithm::Rf: {
            // RandomForest::train receives a copy with every limit and n_trees made concrete and
            // the criterion resolved. physical_cores is cleared because the thread count is passed
            // separately, the boosting-only settings are cleared, and bootstrap is forced to false
            // whatever the caller set.
            TrainConfig forest_config = config;
            forest_config.max_depth = limits->max_depth;
            forest_config.min_samples_split = limits->min_samples_split;
            forest_config.min_samples_leaf = limits->min_samples_leaf;
            forest_config.n_trees = config.n_trees.value_or(DEFAULT_FOREST_TREES);
            forest_config.criterion = *criterion;
            forest_config.physical_cores = std::nullopt;
            forest_config.learning_rate = std::nullopt;
            forest_config.top_gradient_fraction = std::nullopt;
            forest_config.other_gradient_fraction = std::nullopt;
            forest_config.bootstrap = false;
            // The resolved criterion is passed both inside forest_config and as its own argument.
            auto forest = RandomForest::train(table, forest_config, *criterion, *threads);
            // A forest error is passed on without wrapping, unlike a boosting error.
            if (!forest) return std::unexpected(std::move(forest).error());
            return Model{std::move(*forest)};
        }
        case TrainAlgorithm::Gbm: {
            TrainConfig boosting_config = config;
            boosting_config.criterion = *criterion;
            auto boosted = GradientBoostedTrees::train(table, boosting_config, *threads);
            // Boosting's own error type is wrapped in TrainError::Boosting so that it fits the
            // TrainError result.
            if (!boosted) return std::unexpected(TrainError{TrainError::Boosting{std::move(boosted).error()}});
            return Model{std::move(*boosted)};
        }
    }
    // Reached only when config.algorithm holds a value outside the three cases. It reports the
    // criterion as given in the config, not a resolved one.
    return std::unexpected(unsupported(config.task, config.tree_type, config.criterion));
}

}  // namespace kestrune
