#include "core/forest.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <span>
#include <utility>

#include "core/bootstrap.h"
#include "core/model.h"
#include "core/parallel.h"
#include "core/table_views.h"
#include "core/train.h"
#include "core/tree/class_targets.h"
#include "core/tree/tree_model.h"
#include "data/seeded_rng.h"

namespace kestrune {
namespace {

std::uint64_t floor_sqrt(std::uint64_t m) {
    auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(m)));
    // The double square root can be one off for large m; settle it exactly.
    while (r > 0 && r > m / r) --r;
    while (r + 1 <= m / (r + 1)) ++r;
    return r;
}

// The rows a tree's sample missed, one bit per table row: a twelfth of the
// memory of a row list, and they are kept for every tree until the
// out-of-bag score is computed.
class RowSet {
public:
    RowSet() = default;
    RowSet(std::span<const std::uint32_t> rows, std::size_t n_rows) : words_((n_rows + 63) / 64, 0) {
        for (std::uint32_t r : rows) words_[r >> 6] |= std::uint64_t{1} << (r & 63);
    }

    // The rows, ascending.
    std::vector<std::uint32_t> rows() const {
        std::vector<std::uint32_t> out;
        for (std::size_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
                out.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
            }
        }
        return out;
    }

private:
    std::vector<std::uint64_t> words_;
};

struct TrainedTree {
    Model model;
    RowSet out_of_bag;  // empty unless the out-of-bag score is wanted
};

const DecisionTreeClassifier& classifier_of(const Model& member) {
    return std::get<DecisionTreeClassifier>(member.kind);
}

// out[k] += count_k / total, the probability row of predict_proba_row added
// in class-index order without building it. A leaf without rows adds zeros.
void add_probabilities(const ClassCounts& counts, std::span<double> out) {
    assert(counts.size() == out.size() && "forest members share one class list");
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total += c;
    if (total == 0) return;
    const std::size_t n = std::min(counts.size(), out.size());  // never write past a row, even on a fault
    for (std::size_t k = 0; k < n; ++k) out[k] += static_cast<double>(counts[k]) / static_cast<double>(total);
}

// Index of the largest value, the lowest among equal values.
std::size_t argmax(std::span<const double> values) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < values.size(); ++k) {
        if (values[k] > values[best]) best = k;
    }
    return best;
}

// What one tree adds to the out-of-bag accumulators: its out-of-bag rows
// (ascending) and `width` values per row.
struct OutOfBagPart {
    std::vector<std::uint32_t> rows;
    std::vector<double> values;
};

// Calls add(part) for every tree, in tree order. Trees are predicted in
// parallel a block at a time, so at most a block's parts exist at once, and
// the accumulation order (hence every float sum) is the tree order whatever
// the thread count. predict(member, view) gives the member's values for the
// rows of a SampledTable over `visible`.
template <class Predict, class Add>
void walk_out_of_bag(const std::vector<Model>& trees, const std::vector<RowSet>& out_of_bag,
                     const TableAccess& visible, std::size_t threads, Predict&& predict, Add&& add) {
    const std::size_t block = std::max<std::size_t>(threads, 1) * 4;
    for (std::size_t start = 0; start < trees.size(); start += block) {
        const std::size_t count = std::min(block, trees.size() - start);
        std::vector<OutOfBagPart> parts = parallel_map(threads, count, [&](std::size_t j) {
            OutOfBagPart part;
            std::vector<std::uint32_t> rows = out_of_bag[start + j].rows();
            if (rows.empty()) return part;
            const SampledTable view(visible, std::move(rows));
            part.values = predict(trees[start + j], view);
            part.rows.assign(view.rows().begin(), view.rows().end());
            return part;
        });
        for (const OutOfBagPart& part : parts) add(part);
    }
}

// 1 - SS_res / SS_tot over the rows some tree left out, each predicted by the
// mean of those trees; absent without such rows or when their targets are
// all equal (SS_tot exactly 0).
std::optional<double> regression_out_of_bag_score(const std::vector<Model>& trees, const std::vector<RowSet>& out_of_bag,
                                                  const TableAccess& visible, std::size_t threads) {
    const std::size_t n = visible.n_rows();
    std::vector<double> sum(n, 0.0);
    std::vector<std::uint64_t> count(n, 0);
    walk_out_of_bag(
        trees, out_of_bag, visible, threads,
        [](const Model& member, const TableAccess& view) { return member.predict_table(view); },
        [&](const OutOfBagPart& part) {
            for (std::size_t i = 0; i < part.rows.size(); ++i) {
                sum[part.rows[i]] += part.values[i];
                ++count[part.rows[i]];
            }
        });

    std::size_t counted = 0;
    double target_sum = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
        if (count[r] == 0) continue;
        ++counted;
        target_sum += visible.target_value(r);
    }
    if (counted == 0) return std::nullopt;
    const double mean = target_sum / static_cast<double>(counted);
    double ss_tot = 0.0;
    double ss_res = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
        if (count[r] == 0) continue;
        const double y = visible.target_value(r);
        const double deviation = y - mean;
        const double residual = y - sum[r] / static_cast<double>(count[r]);
        ss_tot += deviation * deviation;
        ss_res += residual * residual;
    }
    if (ss_tot == 0.0) return std::nullopt;
    return 1.0 - ss_res / ss_tot;
}

// Share of the rows some tree left out whose summed out-of-bag probabilities
// pick their own label (same bit pattern: 0.0 and -0.0 differ).
std::optional<double> classification_out_of_bag_score(const std::vector<Model>& trees,
                                                      const std::vector<RowSet>& out_of_bag,
                                                      const TableAccess& visible, std::size_t threads) {
    const std::optional<std::vector<double>> labels = trees.front().class_labels();
    if (!labels) return std::nullopt;
    const std::size_t n = visible.n_rows();
    const std::size_t k = labels->size();
    std::vector<double> sums(n * k, 0.0);
    std::vector<std::uint64_t> count(n, 0);
    walk_out_of_bag(
        trees, out_of_bag, visible, threads,
        [k](const Model& member, const TableAccess& view) {
            const DecisionTreeClassifier& tree = classifier_of(member);
            std::vector<double> values(view.n_rows() * k, 0.0);
            for (std::size_t i = 0; i < view.n_rows(); ++i) {
                add_probabilities(tree.leaf_class_counts(view, i), std::span<double>(values).subspan(i * k, k));
            }
            return values;
        },
        [&](const OutOfBagPart& part) {
            for (std::size_t i = 0; i < part.rows.size(); ++i) {
                double* const row = sums.data() + static_cast<std::size_t>(part.rows[i]) * k;
                for (std::size_t c = 0; c < k; ++c) row[c] += part.values[i * k + c];
                ++count[part.rows[i]];
            }
        });

    std::uint64_t counted = 0;
    std::uint64_t correct = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (count[r] == 0) continue;
        ++counted;
        const double predicted = (*labels)[argmax(std::span<const double>(sums).subspan(r * k, k))];
        if (std::bit_cast<std::uint64_t>(predicted) == std::bit_cast<std::uint64_t>(visible.target_value(r))) {
            ++correct;
        }
    }
    if (counted == 0) return std::nullopt;
    return static_cast<double>(correct) / static_cast<double>(counted);
}

// Probability rows of every table row, flat (n_rows x n_classes): each
// tree's rows summed in tree order, then divided by the tree count.
std::vector<double> summed_probabilities(const std::vector<Model>& trees, const TableAccess& table,
                                         std::size_t n_classes) {
    const std::size_t n = table.n_rows();
    std::vector<double> sums(n * n_classes, 0.0);
    for (const Model& member : trees) {
        const DecisionTreeClassifier& tree = classifier_of(member);
        for (std::size_t r = 0; r < n; ++r) {
            add_probabilities(tree.leaf_class_counts(table, r), std::span<double>(sums).subspan(r * n_classes, n_classes));
        }
    }
    const double divisor = static_cast<double>(trees.size());
    for (double& value : sums) value /= divisor;
    return sums;
}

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
        forest.oob_score = config.task == Task::Regression
                               ? regression_out_of_bag_score(forest.trees, out_of_bag, visible, threads)
                               : classification_out_of_bag_score(forest.trees, out_of_bag, visible, threads);
    }
    return forest;
}

std::vector<double> RandomForest::predict_table(const TableAccess& table) const {
    if (task == Task::Classification) {
        const std::vector<double> labels = *trees.front().class_labels();
        const std::size_t k = labels.size();
        const std::vector<double> probabilities = summed_probabilities(trees, table, k);
        std::vector<double> out(table.n_rows());
        for (std::size_t r = 0; r < out.size(); ++r) {
            out[r] = labels[argmax(std::span<const double>(probabilities).subspan(r * k, k))];
        }
        return out;
    }
    // The first tree's values start the sum, so a lone -0.0 stays -0.0.
    std::vector<double> out = trees.front().predict_table(table);
    for (std::size_t t = 1; t < trees.size(); ++t) {
        const std::vector<double> values = trees[t].predict_table(table);
        for (std::size_t r = 0; r < out.size(); ++r) out[r] += values[r];
    }
    const double divisor = static_cast<double>(trees.size());
    for (double& value : out) value /= divisor;
    return out;
}

std::expected<std::vector<std::vector<double>>, PredictError> RandomForest::predict_proba_table(
    const TableAccess& table) const {
    if (task != Task::Classification) {
        return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
    }
    const std::size_t k = trees.front().class_labels()->size();
    const std::vector<double> probabilities = summed_probabilities(trees, table, k);
    std::vector<std::vector<double>> out(table.n_rows());
    for (std::size_t r = 0; r < out.size(); ++r) {
        out[r].assign(probabilities.begin() + static_cast<std::ptrdiff_t>(r * k),
                      probabilities.begin() + static_cast<std::ptrdiff_t>((r + 1) * k));
    }
    return out;
}

std::optional<std::vector<double>> RandomForest::class_labels() const {
    if (task != Task::Classification) return std::nullopt;
    return trees.front().class_labels();
}

TrainingMetadata RandomForest::training_metadata() const {
    TrainingMetadata metadata = trees.front().training_metadata();
    metadata.algorithm = to_text(TrainAlgorithm::Rf);
    metadata.canaries = 0;  // members train without canary columns
    metadata.n_trees = trees.size();
    metadata.max_features = max_features;
    metadata.seed = seed;
    metadata.oob_score = oob_score;
    metadata.compute_oob = compute_oob;
    metadata.learning_rate = std::nullopt;
    metadata.bootstrap = std::nullopt;
    metadata.top_gradient_fraction = std::nullopt;
    metadata.other_gradient_fraction = std::nullopt;
    return metadata;
}

bool RandomForest::operator==(const RandomForest& other) const = default;

}  // namespace kestrune
