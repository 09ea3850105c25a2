/*
 * Trains gradient-boosted trees for regression (squared error) or two-class classification
 * (logistic loss), and scores tables with them. train checks the options, reads the targets
 * (classes become 0 and 1), and starts every row's raw score at a base score: the target mean, or
 * the log-odds of the positive rate. Each iteration then computes gradients and hessians at the
 * current raw scores, optionally bootstraps the rows, subsamples them by gradient, and grows a
 * second-order tree on that sample. The tree's predictions, scaled by the learning rate, are added
 * into the raw scores before the next iteration. Prediction sums the base score and every tree's
 * weighted output; classification turns that sum into a label or two probabilities through the
 * sigmoid.
 */
#include "core/ensemble/boosting.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "core/ensemble/bootstrap.h"
#include "core/ensemble/forest.h"
#include "core/ensemble/gradient_sampling.h"
#include "core/ensemble/table_views.h"
#include "core/tree/second_order.h"
#include "data/seeded_rng.h"
#include "data/total_order.h"
#include "parallel/parallel.h"

namespace kestrune {

namespace {

// Clamps the base rate so the log-odds stay finite: p = 1e-6 gives about -13.8 instead of minus
// infinity when every target is 0.
constexpr double kMinBaseRate = 0.000001;
constexpr double kMaxBaseRate = 0.999999;
// Floor for p(1-p), which reaches 0 once the sigmoid saturates to exactly 0 or 1 in double, so no
// hessian passed to the tree is zero.
constexpr double kMinHessian = 1e-12;
// Below this many rows per thread the gradient pass stays on one thread.
constexpr std::size_t kRowsPerGradientTask = 16384;

// !(x > 0) also rejects NaN. Allowed ranges: learning rate finite and > 0, top fraction in (0, 1],
// other fraction in [0, 1), and top + other <= 1. An empty table is reported as the second-order
// tree's EmptyTable error.
std::optional<BoostingError> validate(const TableAccess& table, double learning_rate, double top, double other) {
    if (table.n_rows() == 0) {
        return BoostingError{BoostingError::SecondOrder{
            SecondOrderRegressionTreeError{SecondOrderRegressionTreeError::EmptyTable{}}}};
    }
    if (!std::isfinite(learning_rate) || !(learning_rate > 0)) {
        return BoostingError{BoostingError::InvalidLearningRate{learning_rate}};
    }
    if (!std::isfinite(top) || !(top > 0) || top > 1) return BoostingError{BoostingError::InvalidTopGradientFraction{top}};
    if (!std::isfinite(other) || other < 0 || !(other < 1) || top + other > 1) {
        return BoostingError{BoostingError::InvalidOtherGradientFraction{other}};
    }
    return std::nullopt;
}

// Returns the first row whose target is NaN or infinite, with its value, as an error.
std::expected<std::vector<double>, BoostingError> finite_targets(const TableAccess& table) {
    std::vector<double> targets(table.n_rows());
    for (std::size_t r = 0; r < targets.size(); ++r) {
        const double y = table.target_value(r);
        if (!std::isfinite(y)) return std::unexpected(BoostingError{BoostingError::InvalidTargetValue{r, y}});
        targets[r] = y;
    }
    return targets;
}

// Gradients and hessians of the loss at the current raw scores, in one
// contiguous run of rows per thread (each row's values depend on that row
// alone).
void fill_gradients(Task task, std::span<const double> raw, std::span<const double> targets,
                    std::span<double> gradients, std::span<double> hessians, std::size_t threads) {
    const std::size_t n = raw.size();
    // One part per 16384 rows, at least 1 and at most threads: 100000 rows on 8 threads give 6
    // parts. Bounds n*part/parts tile the rows with no gap or overlap, part 0 being rows 0..16665.
    const std::size_t parts = std::clamp<std::size_t>(n / kRowsPerGradientTask, 1, std::max<std::size_t>(threads, 1));
    parallel_for(parts, parts, [&](std::size_t part) {
        for (std::size_t r = n * part / parts; r < n * (part + 1) / parts; ++r) {
            if (task == Task::Classification) {
                // Logistic loss: gradient p - y and hessian p(1-p). The regression branch is half
                // squared error, with gradient raw - y and a constant hessian of 1.
                const double p = stable_sigmoid(raw[r]);
                gradients[r] = p - targets[r];
                hessians[r] = std::max(p * (1.0 - p), kMinHessian);
            } else {
                gradients[r] = raw[r] - targets[r];
                hessians[r] = 1.0;
            }
        }
    });
}

// Divides by the count, so an empty vector yields NaN; callers reach it only after validate has
// rejected empty tables.
double mean_of(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

}  // namespace

// Branches so that exp never gets a positive argument: for x = -1000, exp(1000) would overflow,
// while exp(-1000) underflows to 0 and the result is 0.
double stable_sigmoid(double x) {
    if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

// Requires exactly two distinct targets, compared by total order. The smaller becomes 0 and the
// larger 1: targets {7, 3, 7} give labels {3, 7} and targets {1, 0, 1}.
std::expected<BinaryClassTargets, BoostingError> binary_classification_targets(const TableAccess& table) {
    auto targets = finite_targets(table);
    if (!targets) return std::unexpected(targets.error());
    std::vector<double> distinct = *targets;
    std::sort(distinct.begin(), distinct.end(), total_order_less);
    distinct.erase(std::unique(distinct.begin(), distinct.end(),
                               [](double a, double b) { return total_order_key(a) == total_order_key(b); }),
                   distinct.end());
    if (distinct.size() != 2) {
        return std::unexpected(BoostingError{BoostingError::UnsupportedClassCount{distinct.size()}});
    }
    BinaryClassTargets result{{distinct[0], distinct[1]}, std::move(*targets)};
    const std::uint64_t smaller = total_order_key(distinct[0]);
    for (double& y : result.targets) y = total_order_key(y) == smaller ? 0.0 : 1.0;
    return result;
}

std::expected<GradientBoostedTrees, BoostingError> GradientBoostedTrees::train(const TableAccess& table,
                                                                               const TrainConfig& config,
                                                                               std::size_t threads) {
    GradientBoostedTrees model;
    model.learning_rate = config.learning_rate.value_or(DEFAULT_LEARNING_RATE);
    model.top_gradient_fraction = config.top_gradient_fraction.value_or(DEFAULT_TOP_GRADIENT_FRACTION);
    model.other_gradient_fraction = config.other_gradient_fraction.value_or(DEFAULT_OTHER_GRADIENT_FRACTION);
    if (auto error = validate(table, model.learning_rate, model.top_gradient_fraction, model.other_gradient_fraction)) {
        return std::unexpected(*error);
    }
    const std::uint64_t n_trees = config.n_trees.value_or(DEFAULT_BOOSTING_TREES);
    // Resolved against the binned column count, which includes canary columns.
    model.max_features = resolve_forest_max_features(config.max_features, config.task, table.binned_feature_count());
    model.seed = config.seed;
    // The stored seed stays optional, for metadata; draws use the default when none was given.
    const std::uint64_t base_seed = config.seed.value_or(DEFAULT_BOOSTING_SEED);
    model.task = config.task;
    model.tree_type = config.tree_type;
    model.bootstrap = config.bootstrap;
    model.n_features = table.n_features();
    model.canaries = table.canaries();
    model.feature_preprocessing = capture_feature_preprocessing(table);

    std::vector<double> targets;
    if (config.task == Task::Classification) {
        auto binary = binary_classification_targets(table);
        if (!binary) return std::unexpected(binary.error());
        model.class_labels = binary->labels;
        targets = std::move(binary->targets);
        // 250 positives out of 1000 give p = 0.25 and a base score of log(0.25/0.75), about -1.10.
        const double p = std::clamp(mean_of(targets), kMinBaseRate, kMaxBaseRate);
        model.base_score = std::log(p / (1.0 - p));
    } else {
        auto read = finite_targets(table);
        if (!read) return std::unexpected(read.error());
        targets = std::move(*read);
        model.base_score = mean_of(targets);
    }

    const std::size_t n = table.n_rows();
    std::vector<double> raw(n, model.base_score);
    std::vector<double> gradients(n);
    std::vector<double> hessians(n);
    std::vector<std::uint32_t> all_rows(n);
    std::iota(all_rows.begin(), all_rows.end(), std::uint32_t{0});
    const BootstrapSampler sampler(n);
    SecondOrderOptions options;
    options.max_features = model.max_features;
    options.max_depth = config.max_depth.value_or(DEFAULT_MAX_DEPTH);
    options.min_samples_split = config.min_samples_split.value_or(DEFAULT_MIN_SAMPLES_SPLIT);
    options.min_samples_leaf = config.min_samples_leaf.value_or(DEFAULT_MIN_SAMPLES_LEAF);
    // These regularization settings are fixed here, not taken from the config.
    options.l2_regularization = 1.0;
    options.min_sum_hessian_in_leaf = 0.001;
    options.min_gain_to_split = 0.0;

    for (std::uint64_t iteration = 0; iteration < n_trees; ++iteration) {
        fill_gradients(config.task, raw, targets, gradients, hessians, threads);
        // Each iteration's seed depends only on the iteration index and the base seed, so a given
        // seed repeats the same bootstraps, gradient samples and trees.
        const std::uint64_t seed = mix_index_seed(iteration, base_seed, kEnsembleMemberRotation);
        // Without bootstrap every row is a candidate: the one list of all rows
        // is lent, not copied, each iteration.
        std::vector<std::uint32_t> drawn;
        // drawn is declared outside the condition so that the span candidates stays valid while
        // sampling reads it.
        if (config.bootstrap) drawn = sampler.sample_with_oob(seed).rows;
        const std::span<const std::uint32_t> candidates = config.bootstrap ? drawn : all_rows;
        // The sample's gradients and hessians are passed with a view restricted to the sampled
        // rows.
        GradientSample sample = sample_by_gradient(candidates, gradients, hessians, model.top_gradient_fraction,
                                                   model.other_gradient_fraction, seed, threads);
        const SampledTable view(table, std::move(sample.rows));
        options.seed = seed;
        auto tree = train_second_order_regressor(view, sample.gradients, sample.hessians, config.tree_type, threads,
                                                 options);
        if (!tree) return std::unexpected(BoostingError{BoostingError::SecondOrder{tree.error()}});
        // The tree whose root was stopped by a canary is discarded, and training ends with the
        // trees so far, possibly none.
        if (tree->root_canary_stop) break;
        // Adds to every row of the full table, not only the sampled ones, so the next gradients
        // reflect the whole ensemble.
        tree->model.add_weighted_predictions(table, model.learning_rate, raw, threads);
        model.trees.push_back(std::move(tree->model));
        // Each tree's weight is the learning rate; raw_scores applies these per-tree weights.
        model.tree_weights.push_back(model.learning_rate);
    }
    return model;
}

std::vector<double> GradientBoostedTrees::raw_scores(const TableAccess& table) const {
    std::vector<double> raw(table.n_rows(), base_score);
    for (std::size_t i = 0; i < trees.size(); ++i) trees[i].add_weighted_predictions(table, tree_weights[i], raw);
    return raw;
}

std::vector<double> GradientBoostedTrees::predict_table(const TableAccess& table) const {
    std::vector<double> raw = raw_scores(table);
    if (task == Task::Regression) return raw;
    // sigmoid >= 0.5 exactly when raw >= 0, which picks the larger label. class_labels is set by
    // train for classification.
    for (double& value : raw) value = stable_sigmoid(value) >= 0.5 ? (*class_labels)[1] : (*class_labels)[0];
    return raw;
}

std::expected<ProbabilityMatrix, PredictError> GradientBoostedTrees::predict_proba_table(const TableAccess& table) const {
    if (task == Task::Regression) {
        return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
    }
    const std::vector<double> raw = raw_scores(table);
    // Column 0 holds the probability of the smaller label and column 1 that of the larger.
    ProbabilityMatrix matrix = ProbabilityMatrix::zeros(raw.size(), 2);
    for (std::size_t r = 0; r < raw.size(); ++r) {
        const double p = stable_sigmoid(raw[r]);
        matrix.row(r)[0] = 1.0 - p;
        matrix.row(r)[1] = p;
    }
    return matrix;
}

std::optional<std::vector<double>> GradientBoostedTrees::labels() const {
    if (!class_labels) return std::nullopt;
    return std::vector<double>{(*class_labels)[0], (*class_labels)[1]};
}

TrainingMetadata GradientBoostedTrees::training_metadata() const {
    TrainingMetadata metadata;
    metadata.algorithm = to_text(TrainAlgorithm::Gbm);
    metadata.task = to_text(task);
    metadata.tree_type = to_text(tree_type);
    metadata.criterion = to_text(Criterion::SecondOrder);
    metadata.canaries = canaries;
    metadata.compute_oob = false;
    // Depth and sample limits come from the first tree; with no trees they keep the
    // TrainingMetadata defaults.
    if (!trees.empty()) {
        metadata.max_depth = trees.front().options.max_depth;
        metadata.min_samples_split = trees.front().options.min_samples_split;
        metadata.min_samples_leaf = trees.front().options.min_samples_leaf;
    }
    metadata.n_trees = trees.size();
    metadata.max_features = max_features;
    metadata.seed = seed;
    metadata.class_labels = labels();
    metadata.learning_rate = learning_rate;
    metadata.bootstrap = bootstrap;
    metadata.top_gradient_fraction = top_gradient_fraction;
    metadata.other_gradient_fraction = other_gradient_fraction;
    return metadata;
}

}  // namespace kestrune
