// Gradient boosting: validation order and messages, base scores, the canary
// stop, label and probability rules, one-side gradient sampling, seeds and
// determinism across thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bin_table.h"
#include "core/ensemble/boosting.h"
#include "core/ensemble/gradient_sampling.h"
#include "core/ensemble/table_views.h"
#include "core/model/inference_table.h"
#include "core/tree/second_order.h"
#include "data/seeded_rng.h"
#include "random_tables.h"

namespace kestrune {
namespace {

using test_fixtures::BinTable;
using test_fixtures::random_mixed_table;
using test_fixtures::Targets;

// Non-finite targets for the validation cases; the expected messages render these values as NaN,
// inf and -inf.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds a second-order boosting config of depth 4 with n_trees trees; every other setting is left
// as TrainConfig has it. n_trees = 0 gives a model of the base score alone, which
// NoTreesPredictTheBaseScore relies on.
TrainConfig config_for(Task task, std::uint64_t n_trees = 10) {
    TrainConfig config{.algorithm = TrainAlgorithm::Gbm, .task = task, .criterion = Criterion::SecondOrder};
    config.n_trees = n_trees;
    config.max_depth = 4;
    return config;
}

// Most cases carry two faults and expect the message of the one checked first: an empty table,
// then learning_rate, then top_gradient_fraction, then other_gradient_fraction, and targets last.
// For example, nan_target with learning_rate 0 must report learning_rate, not the NaN.
TEST(Boosting, ValidationRunsInOrderWithExactMessages) {
    // One column with no values and no targets, so n_rows() is 0.
    const BinTable empty({std::vector<std::uint8_t>{}}, {});
    const BinTable three_classes({{0, 1, 2, 0}}, {0, 1, 2, 0});
    const BinTable nan_target({{0, 1, 2, 0}}, {1.0, kNaN, 2.0, 3.0});
    const BinTable inf_class({{0, 1, 2, 0}}, {0.0, 1.0, -kInf, 1.0});
    const BinTable fine({{0, 1, 2, 0}}, {0.0, 1.0, 1.0, 0.0});
    struct Case {
        const TableAccess* table;
        Task task;
        // An empty optional ({} in a case) leaves that setting unset in the config.
        std::optional<double> learning_rate, top, other;
        std::string message;
    };
    // The two other_gradient_fraction cases fail differently: 0.6 + 0.5 = 1.1 breaks the sum rule,
    // while 1.0 falls outside [0, 1) even though 0.2 + 1.0 is also above 1.
    const std::vector<Case> cases = {
        // The empty table first, whatever else is wrong.
        {&empty, Task::Regression, 0.0, 1.5, 0.5, "Cannot train on an empty table."},
        {&nan_target, Task::Regression, 0.0, 1.5, 0.5, "learning_rate must be finite and greater than 0. Found 0."},
        {&fine, Task::Regression, kInf, {}, {}, "learning_rate must be finite and greater than 0. Found inf."},
        {&nan_target, Task::Regression, {}, 1.5, 0.5, "top_gradient_fraction must be in the interval (0, 1]. Found 1.5."},
        {&fine, Task::Regression, {}, 0.0, {}, "top_gradient_fraction must be in the interval (0, 1]. Found 0."},
        {&nan_target, Task::Regression, {}, 0.6, 0.5,
         "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
         "other_gradient_fraction must be at most 1. Found 0.5."},
        {&fine, Task::Regression, {}, 0.2, 1.0,
         "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
         "other_gradient_fraction must be at most 1. Found 1."},
        // Targets only after every setting.
        {&nan_target, Task::Regression, {}, {}, {}, "Boosting targets must be finite values. Found NaN at row 1."},
        {&inf_class, Task::Classification, {}, {}, {}, "Boosting targets must be finite values. Found -inf at row 2."},
        {&three_classes, Task::Classification, {}, {}, {},
         "Gradient boosting currently supports binary classification only. Found 3 classes."},
        {&nan_target, Task::Classification, {}, {}, {}, "Boosting targets must be finite values. Found NaN at row 1."},
    };
    // Each case starts from a fresh config, so no setting carries over from the case before.
    for (const Case& c : cases) {
        TrainConfig config = config_for(c.task);
        config.learning_rate = c.learning_rate;
        config.top_gradient_fraction = c.top;
        config.other_gradient_fraction = c.other;
        // The last argument is the thread count, which the determinism tests below vary.
        const auto model = GradientBoostedTrees::train(*c.table, config, 1);
        ASSERT_FALSE(model.has_value()) << c.message;
        EXPECT_EQ(model.error().message(), c.message);
    }
    // A constant target has one class.
    const BinTable constant({{0, 1, 2, 0}}, {4.0, 4.0, 4.0, 4.0});
    // A constant target is counted as one class, and the message keeps the plural "classes".
    EXPECT_EQ(GradientBoostedTrees::train(constant, config_for(Task::Classification), 1).error().message(),
              "Gradient boosting currently supports binary classification only. Found 1 classes.");
}

TEST(Boosting, NoTreesPredictTheBaseScore) {
    // Regression base score is the target mean: (1 + 2 + ... + 7 + 9) / 8 = 37 / 8 = 4.625, with
    // no tree to move it.
    const BinTable table({{0, 1, 2, 3, 0, 1, 2, 3}}, {1, 2, 3, 4, 5, 6, 7, 9});
    const auto regression = GradientBoostedTrees::train(table, config_for(Task::Regression, 0), 1);
    ASSERT_TRUE(regression.has_value());
    EXPECT_TRUE(regression->trees.empty());
    EXPECT_EQ(regression->base_score, 37.0 / 8.0);
    EXPECT_EQ(regression->predict_table(table), std::vector<double>(8, 37.0 / 8.0));
    EXPECT_EQ(regression->training_metadata().n_trees, 0u);
    // With no trees the metadata has no max_depth, even though the config set 4.
    EXPECT_FALSE(regression->training_metadata().max_depth.has_value());

    // Labels -1 and 1, three 1s in four rows: log-odds of 0.75.
    const BinTable labels({{0, 1, 2, 3}}, {1, -1, 1, 1});
    // The larger label 1 has base rate 3/4, so the base score is log(0.75 / 0.25) = log 3. A
    // positive raw score predicts the larger label.
    const auto classifier = GradientBoostedTrees::train(labels, config_for(Task::Classification, 0), 1);
    ASSERT_TRUE(classifier.has_value());
    EXPECT_EQ(classifier->base_score, std::log(0.75 / 0.25));
    EXPECT_EQ(classifier->predict_table(labels), std::vector<double>(4, 1.0));
    // labels() lists the two class values in ascending order.
    EXPECT_EQ(classifier->labels(), (std::vector<double>{-1.0, 1.0}));
    // A base rate of exactly 0.5 maps to the larger label.
    const BinTable even({{0, 1, 2, 3}}, {1, -1, -1, 1});
    // Two of each label: base rate 0.5, log-odds exactly 0. The tie predicts the larger label, and
    // both class probabilities come out exactly 0.5.
    const auto tie = GradientBoostedTrees::train(even, config_for(Task::Classification, 0), 1);
    ASSERT_TRUE(tie.has_value());
    EXPECT_EQ(tie->base_score, 0.0);
    EXPECT_EQ(tie->predict_table(even), std::vector<double>(4, 1.0));
    const auto proba = tie->predict_proba_table(even);
    ASSERT_TRUE(proba.has_value());
    EXPECT_EQ(proba->row(0)[0], 0.5);
    EXPECT_EQ(proba->row(0)[1], 0.5);
}

TEST(Boosting, ProbabilitiesStayFiniteAndSumToOneAtExtremeRawScores) {
    for (double raw : {-1000.0, -30.0, 0.0, 30.0, 1000.0}) {
        // At raw ±1000 a naive exp would overflow; the expected sigmoid is exactly 1 or 0, and p +
        // (1 - p) must round to exactly 1.
        const double p = stable_sigmoid(raw);
        EXPECT_TRUE(std::isfinite(p)) << raw;
        EXPECT_EQ((1.0 - p) + p, 1.0) << raw;
    }
    EXPECT_EQ(stable_sigmoid(1000.0), 1.0);
    EXPECT_EQ(stable_sigmoid(-1000.0), 0.0);
    // A model assembled by hand with no trees, so the base score alone sets every raw score. This
    // checks the probability path at saturated scores without training.
    GradientBoostedTrees model;
    model.task = Task::Classification;
    model.class_labels = std::array<double, 2>{0.0, 1.0};
    const BinTable table({{0, 1}}, {0, 1});
    for (double base : {-1000.0, 1000.0}) {
        model.base_score = base;
        const auto proba = model.predict_proba_table(table);
        ASSERT_TRUE(proba.has_value());
        // Each probability row must sum to exactly 1.0, not just approximately.
        for (std::size_t r = 0; r < 2; ++r) EXPECT_EQ(proba->row(r)[0] + proba->row(r)[1], 1.0);
    }
}

// The canary copy (column 1) separates the targets, the real feature does
// not: the first iteration's root would split on the canary, so the model
// keeps no tree.
TEST(Boosting, CanaryAtTheFirstRootLeavesNoTrees) {
    // canaries = 1 over two columns gives one real feature (column 0, alternating 0/1, no signal)
    // and its canary copy (column 1), which separates targets 0 from 5 perfectly. The expected
    // prediction 2.5 is the target mean.
    const BinTable table({{0, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 0, 0, 1, 1, 1, 1}}, {0, 0, 0, 0, 5, 5, 5, 5}, 1);
    TrainConfig config = config_for(Task::Regression, 20);
    // Top fraction 1 and other fraction 0 turn sampling off, so every row reaches the first root.
    config.top_gradient_fraction = 1.0;
    config.other_gradient_fraction = 0.0;
    const auto model = GradientBoostedTrees::train(table, config, 1);
    ASSERT_TRUE(model.has_value());
    EXPECT_TRUE(model->trees.empty());
    EXPECT_EQ(model->predict_table(table), std::vector<double>(8, 2.5));
}

TEST(Boosting, GradientSamplingKeepsTheTopRowsAndUpWeightsAShuffledShare) {
    // |g| ranks row 1 (3), row 4 (2), rows 2, 3 and 6 (1, tied, so by row), row 0 (0.5), row 7
    // (0.25) and row 5 (0). The hessians are distinct so the test can see which row each one
    // followed.
    const std::vector<double> g = {0.5, -3.0, 1.0, -1.0, 2.0, 0.0, 1.0, -0.25};
    const std::vector<double> h = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<std::uint32_t> all = {0, 1, 2, 3, 4, 5, 6, 7};
    // top = 1: every row, by |g| descending, ties by row; no weights.
    const GradientSample everything = sample_by_gradient(all, g, h, 1.0, 0.0, 9);
    EXPECT_EQ(everything.rows, (std::vector<std::uint32_t>{1, 4, 2, 3, 6, 0, 7, 5}));
    EXPECT_EQ(everything.hessians, (std::vector<double>{2, 5, 3, 4, 7, 1, 8, 6}));
    // other = 0: only ceil(0.3 * 8) = 3 top rows.
    const GradientSample top_only = sample_by_gradient(all, g, h, 0.3, 0.0, 9);
    EXPECT_EQ(top_only.rows, (std::vector<std::uint32_t>{1, 4, 2}));
    // top 0.25 (2 rows) and other 0.5: ceil(0.5 * 6) = 3 of the other six,
    // weighted (1 - 0.25) / 0.5 = 1.5, the same for one seed, distinct rows.
    const GradientSample mixed = sample_by_gradient(all, g, h, 0.25, 0.5, 9);
    ASSERT_EQ(mixed.rows.size(), 5u);
    EXPECT_EQ(mixed.rows[0], 1u);
    EXPECT_EQ(mixed.rows[1], 4u);
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(mixed.gradients[i], g[mixed.rows[i]] * 1.5);
        EXPECT_EQ(mixed.hessians[i], h[mixed.rows[i]] * 1.5);
        EXPECT_NE(mixed.rows[i], 1u);
        EXPECT_NE(mixed.rows[i], 4u);
    }
    // The same seed and inputs must reproduce the same sampled rows.
    EXPECT_EQ(sample_by_gradient(all, g, h, 0.25, 0.5, 9).rows, mixed.rows);
    // A row drawn twice (a bootstrap sample) keeps both draws.
    const GradientSample repeated = sample_by_gradient(std::vector<std::uint32_t>{3, 3, 1}, g, h, 1.0, 0.0, 9);
    // Candidates {3, 3, 1}: row 1 ranks first by |g| = 3, then both draws of row 3 follow, none
    // merged.
    EXPECT_EQ(repeated.rows, (std::vector<std::uint32_t>{1, 3, 3}));
}

// Above a few thousand rows the gradient pass, the ranking beside the
// shuffle and the score update split their rows over threads; none of that
// may show in the model.
TEST(Boosting, LargeTablesGiveTheSameEnsembleOnAnyThreadCount) {
    // 40000 rows is above the size at which the gradient pass, ranking and score update split over
    // threads. Whole models are compared with operator==.
    const Table table = random_mixed_table(40000, 33, 0, Targets::Real);
    for (TreeType type : {TreeType::Cart, TreeType::Oblivious}) {
        TrainConfig config = config_for(Task::Regression, 4);
        config.tree_type = type;
        const auto one = GradientBoostedTrees::train(table.access(), config, 1);
        ASSERT_TRUE(one.has_value()) << one.error().message();
        ASSERT_EQ(one->trees.size(), 4u);
        for (std::size_t threads : {2u, 3u}) {
            const auto many = GradientBoostedTrees::train(table.access(), config, threads);
            ASSERT_TRUE(many.has_value());
            EXPECT_EQ(*one, *many) << to_text(type) << " threads " << threads;
        }
    }
}

// The ranking behind the sample is a radix sort; it must order exactly as
// the comparison "larger |g| first, then smaller row" does, whatever the
// ties (a few distinct gradients, signed zeros), repeats (bootstrap draws
// in draw order), which share is kept and how many threads finish the sort.
TEST(Boosting, GradientRankingMatchesAComparisonSort) {
    std::mt19937_64 draw(5);
    for (const bool few_values : {false, true}) {
        const std::size_t n = 3000;
        std::vector<double> g(n), h(n);
        for (std::size_t r = 0; r < n; ++r) {
            const double pick = static_cast<double>(draw() % 7) - 3.0;
            // In the few-values mode, gradients are multiples of 0.25 in [-0.75, 0.75], with zero
            // written as -0.0 on odd rows so signed zeros tie in |g|. Otherwise a 53-bit integer
            // scaled by 2^(-53-k), k in 0..19, gives many distinct small positive values.
            g[r] = few_values ? (pick == 0.0 && r % 2 ? -0.0 : pick * 0.25)
                              : std::ldexp(static_cast<double>(draw() >> 11), -53 - static_cast<int>(draw() % 20));
            // Hessian r + 1 ties each hessian to its row.
            h[r] = static_cast<double>(r + 1);
        }
        std::vector<std::uint32_t> candidates(n);
        // Candidates are drawn with replacement, so rows repeat as they would in a bootstrap
        // sample.
        for (auto& c : candidates) c = static_cast<std::uint32_t>(draw() % n);
        std::vector<std::uint32_t> ranked = candidates;
        // A stable sort keeps repeated rows in draw order: this is the reference ranking the radix
        // sort must match.
        std::stable_sort(ranked.begin(), ranked.end(), [&](std::uint32_t a, std::uint32_t b) {
            const double ga = std::fabs(g[a]), gb = std::fabs(g[b]);
            return ga != gb ? ga > gb : a < b;
        });
        for (const auto& [top, other] : {std::pair{0.2, 0.1}, std::pair{0.3, 0.0}, std::pair{1.0, 0.0}}) {
            const GradientSample sample = sample_by_gradient(candidates, g, h, top, other, 77);
            // Passing 3 as an extra trailing argument must give the same sample as the default
            // call.
            EXPECT_EQ(sample_by_gradient(candidates, g, h, top, other, 77, 3).rows, sample.rows);
            // The expected top share is computed as ceil(top * n) so its rounding matches.
            const std::size_t kept_top = static_cast<std::size_t>(std::ceil(top * n));
            std::vector<std::uint32_t> expected(ranked.begin(), ranked.begin() + kept_top);
            if (other > 0) {
                std::vector<std::uint32_t> rest(ranked.begin() + kept_top, ranked.end());
                // The rest is shuffled by a SeededRng seeded with the sampling seed XOR a fixed
                // constant. This reproduces the shuffle, so the test breaks if the seed derivation
                // or the shuffle order changes.
                SeededRng rng = SeededRng::from_seed(77 ^ 0x5D1781ED3ECB4F0Full);
                rng.shuffle(std::span<std::uint32_t>(rest));
                // Of the shuffled rest, the first ceil(other * rest size) rows are kept, appended
                // after the top share.
                rest.resize(static_cast<std::size_t>(std::ceil(other * static_cast<double>(rest.size()))));
                expected.insert(expected.end(), rest.begin(), rest.end());
            }
            EXPECT_EQ(sample.rows, expected) << "few values " << few_values << ", top " << top;
        }
    }
}

// The batch score update moves every row through a tree at once; it must
// add exactly what the tree predicts row by row, on any table kind.
TEST(Boosting, BatchPredictionsEqualRowByRowPredictions) {
    // Dense and sparse storage, each with one canary copy, so the batch update is tested across
    // column kinds.
    const Table dense = random_mixed_table(700, 41, 1, Targets::Real);
    const Table sparse = test_fixtures::random_sparse_table(700, 42, 1, Targets::Real);
    for (const Table* table : {&dense, &sparse}) {
        const TableAccess& t = table->access();
        std::vector<std::uint32_t> drawn(t.n_rows());
        std::mt19937_64 gen(5);
        for (auto& r : drawn) r = static_cast<std::uint32_t>(gen() % t.n_rows());
        // A view over the drawn rows, repeats included, as a bootstrap round would see them.
        const SampledTable sampled(t, drawn);
        InferenceTable::Rows raw_rows(t.n_rows());
        for (std::size_t r = 0; r < t.n_rows(); ++r) {
            for (std::size_t f = 0; f < t.n_features(); ++f) raw_rows[r].push_back(t.feature_value(f, r));
        }
        // Rebuilds the rows from raw feature values, using the training table's captured
        // preprocessing, so the third view bins new values instead of reusing stored bins.
        const auto inference = InferenceTable::from_rows(raw_rows, capture_feature_preprocessing(t));
        ASSERT_TRUE(inference.has_value());
        std::vector<double> g(t.n_rows()), h(t.n_rows(), 1.0);
        // Gradients of target - 0.5 with unit hessians only need to give the tree some structure
        // to learn.
        for (std::size_t r = 0; r < g.size(); ++r) g[r] = t.target_value(r) - 0.5;
        for (TreeType type : {TreeType::Cart, TreeType::Oblivious}) {
            SecondOrderOptions options;
            options.max_depth = 6;
            const auto tree = train_second_order_regressor(t, g, h, type, 1, options);
            ASSERT_TRUE(tree.has_value());
            for (const TableAccess* view :
                 {&t, static_cast<const TableAccess*>(&sampled), static_cast<const TableAccess*>(&*inference)}) {
                // Rows start at 0.25 and the tree is added with weight 0.3. ASSERT_EQ demands the
                // batch path do the same arithmetic bit for bit, 0.25 + 0.3 * prediction.
                std::vector<double> batch(view->n_rows(), 0.25);
                tree->model.add_weighted_predictions(*view, 0.3, batch);
                for (std::size_t r = 0; r < batch.size(); ++r) {
                    ASSERT_EQ(batch[r], 0.25 + 0.3 * tree->model.predict_row(*view, r)) << to_text(type) << " " << r;
                }
            }
        }
    }
}

TEST(Boosting, SameEnsembleOnAnyThreadCountAndTheDefaultSeed) {
    const Table classes = random_mixed_table(1500, 31, 1, Targets::Classes);
    const Table real = random_mixed_table(1500, 32, 1, Targets::Real);
    for (const auto& [table, task] : {std::pair{&classes, Task::Classification}, std::pair{&real, Task::Regression}}) {
        // random_mixed_table's classes are 0, 1, 2: keep two of them.
        std::vector<std::vector<double>> rows;
        std::vector<double> targets;
        const TableAccess& t = table->access();
        for (std::size_t r = 0; r < t.n_rows(); ++r) {
            std::vector<double> row;
            for (std::size_t f = 0; f < t.n_features(); ++f) row.push_back(t.feature_value(f, r));
            rows.push_back(std::move(row));
            // Targets 1 and 2 both map to 1, leaving the two classes boosting accepts.
            targets.push_back(task == Task::Classification ? (t.target_value(r) > 0 ? 1.0 : 0.0) : t.target_value(r));
        }
        // The rebuilt table has one canary, which the canary stop may use.
        const Table data = test_fixtures::make_table(rows, targets, 1);
        for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
            TrainConfig config = config_for(task, 8);
            config.tree_type = type;
            // Bootstrap is turned on only for randomized trees, so seeded row draws are covered in
            // one tree type.
            config.bootstrap = type == TreeType::Randomized;
            const auto one = GradientBoostedTrees::train(data.access(), config, 1);
            ASSERT_TRUE(one.has_value()) << one.error().message();
            EXPECT_GT(one->trees.size(), 0u);
            // With no seed given, the metadata reports none.
            EXPECT_FALSE(one->training_metadata().seed.has_value());
            for (std::size_t threads : {2u, 8u}) {
                const auto many = GradientBoostedTrees::train(data.access(), config, threads);
                ASSERT_TRUE(many.has_value());
                EXPECT_EQ(*one, *many) << to_text(type) << " threads " << threads;
            }
            // An omitted seed is 2953150189; the model reports none.
            TrainConfig seeded = config;
            // An explicit seed of 2953150189 must grow the same trees as the omitted seed, but
            // this time the metadata records it.
            seeded.seed = 2953150189u;
            const auto same = GradientBoostedTrees::train(data.access(), seeded, 1);
            ASSERT_TRUE(same.has_value());
            EXPECT_EQ(same->trees, one->trees);
            EXPECT_EQ(same->training_metadata().seed, std::optional<std::uint64_t>(2953150189u));
        }
    }
}

}  // namespace
}  // namespace kestrune
