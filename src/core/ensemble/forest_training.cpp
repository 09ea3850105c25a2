// RandomForest::train and the max_features rule it applies, kept apart from
// forest.cpp (a trained forest's predictions). The model header includes the
// forest header to hold a forest, so whatever the forest's own source
// includes sits on that loop; growing members needs the learners and a
// model-returning entry point, and keeping it here keeps them off the loop.
#include "core/ensemble/forest.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/ensemble/bootstrap.h"
#include "core/ensemble/out_of_bag.h"
#include "core/ensemble/single_model.h"
#include "core/ensemble/table_views.h"
#include "core/model/model.h"
#include "core/tree/class_targets.h"
#include "data/seeded_rng.h"
#include "parallel/parallel.h"

namespace kestrune {
namespace {

std::uint64_t floor_sqrt(std::uint64_t m) {
    auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(m)));
    // The double square root can be one off for large m; settle it exactly.
    while (r > 0 && r > m / r) --r;
    while (r + 1 <= m / (r + 1)) ++r;
    return r;
}

struct TrainedTree {
    Model model;
    RowSet out_of_bag;  // empty unless the out-of-bag score is wanted
};

}  // namespace

std::uint64_t resolve_forest_max_features(const MaxFeatures& max_features, Task task, std::uint64_t m) {
    struct Resolve {
        Task task;
        std::uint64_t m;
        std::uint64_t operator()(MaxFeatures::Auto) const {
            return task == Task::Classification ? floor_sqrt(m) : m / 3;
        }
        std::uint64_t operator()(MaxFeatures::All) const { return m; }
        std::uint64_t operator()(MaxFeatures::Sqrt) const { return floor_sqrt(m); }
        std::uint64_t operator()(MaxFeatures::Third) const { return m / 3; }
        std::uint64_t operator()(MaxFeatures::Count count) const { return std::min(m, count.n); }
    };
    return std::max<std::uint64_t>(std::visit(Resolve{task, m}, max_features.kind), 1);
}

std::expected<RandomForest, TrainError> RandomForest::train(const TableAccess& table, const TrainConfig& config,
                                                            Criterion criterion, std::size_t threads) {
    const std::uint64_t n_trees = config.n_trees.value_or(DEFAULT_FOREST_TREES);
    if (n_trees == 0) return std::unexpected(TrainError{TrainError::InvalidTreeCount{0}});
    if (const auto* count = std::get_if<MaxFeatures::Count>(&config.max_features.kind); count && count->n == 0) {
        return std::unexpected(TrainError{TrainError::InvalidMaxFeatures{0}});
    }

    const NoCanaryTable visible(table);
    RandomForest forest;
    forest.task = config.task;
    forest.tree_type = config.tree_type;
    forest.criterion = criterion;
    forest.max_features = resolve_forest_max_features(config.max_features, config.task, visible.binned_feature_count());
    forest.seed = config.seed;
    forest.compute_oob = config.compute_oob;
    forest.n_features = visible.n_features();
    forest.feature_preprocessing = capture_feature_preprocessing(visible);
    const std::uint64_t base_seed = config.seed.value_or(DEFAULT_FOREST_SEED);

    SingleModelParameters parameters;
    parameters.max_features = forest.max_features;
    parameters.threads = 1;  // the forest spreads over trees; a member never opens a second level
    parameters.max_depth = config.max_depth.value_or(DEFAULT_MAX_DEPTH);
    parameters.min_samples_split = config.min_samples_split.value_or(DEFAULT_MIN_SAMPLES_SPLIT);
    parameters.min_samples_leaf = config.min_samples_leaf.value_or(DEFAULT_MIN_SAMPLES_LEAF);
    parameters.criterion = criterion;
    parameters.tree_type = config.tree_type;
    parameters.task = config.task;
    // One class list for every member, so their probability columns line up.
    const std::vector<double> shared_classes =
        config.task == Task::Classification ? distinct_finite_class_labels(visible) : std::vector<double>{};
    if (config.task == Task::Classification) parameters.class_labels = std::span<const double>(shared_classes);

    const std::size_t n = static_cast<std::size_t>(n_trees);
    const BootstrapSampler sampler(visible.n_rows());
    // Trees after the lowest failing index so far are skipped: only the lowest
    // failure is reported, and no tree below it is ever skipped, so the error
    // is the same for every thread count.
    std::atomic<std::size_t> first_failure{n};
    auto grow = [&](std::size_t i) -> std::optional<std::expected<TrainedTree, TrainError>> {
        if (i > first_failure.load(std::memory_order_relaxed)) return std::nullopt;
        SingleModelParameters member = parameters;
        member.seed = mix_index_seed(i, base_seed, kEnsembleMemberRotation);
        BootstrapSampler::Sample sample = sampler.sample_with_oob(member.seed);
        auto model = train_single_model_with_feature_subset(SampledTable(visible, std::move(sample.rows)), member);
        if (!model) {
            std::size_t seen = first_failure.load(std::memory_order_relaxed);
            while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
            return std::unexpected(std::move(model).error());
        }
        TrainedTree tree{std::move(*model), {}};
        if (config.compute_oob) tree.out_of_bag = RowSet(sample.out_of_bag, visible.n_rows());
        return tree;
    };
    std::vector<std::optional<std::expected<TrainedTree, TrainError>>> grown = parallel_map(threads, n, grow);

    forest.trees.reserve(n);
    std::vector<RowSet> out_of_bag;
    out_of_bag.reserve(config.compute_oob ? n : 0);
    for (auto& slot : grown) {
        assert(slot && "a tree is skipped only after a lower-numbered failure");
        if (!*slot) return std::unexpected(std::move(*slot).error());
        forest.trees.push_back(std::move((*slot)->model));
        if (config.compute_oob) out_of_bag.push_back(std::move((*slot)->out_of_bag));
    }
    grown.clear();

    if (config.compute_oob) {
        forest.oob_score = out_of_bag_score(config.task, forest.trees, out_of_bag, visible, threads);
    }
    return forest;
}

}  // namespace kestrune
