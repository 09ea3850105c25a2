/*
 * Checks how train turns a TrainConfig into a model. It covers resolving the criterion from task,
 * algorithm and tree type, and resolving the thread count against the available physical cores. It
 * also checks which validation error is reported first and the metadata of trained decision-tree
 * and boosted models. Every training test uses the same seeded 400-row table.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/train.h"
#include "data/table.h"
#include "parallel/parallel.h"

namespace kestrune {
namespace {

using enum TrainAlgorithm;

// Builds the same table on each call from seed 11, with one canary. Feature a is in 0..99, b is in
// 0..6, and a third 0/1 column is ignored by the target. The target is 1 when a + 10b > 80, e.g. a
// = 30 and b = 6 give 90 and target 1.
Table small_table() {
    std::mt19937_64 gen(11);
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 400; ++i) {
        const double a = static_cast<double>(gen() % 100), b = static_cast<double>(gen() % 7);
        rows.push_back({a, b, static_cast<double>(gen() % 2)});
        targets.push_back(a + 10 * b > 80 ? 1.0 : 0.0);
    }
    return std::move(*Table::with_options(rows, targets, 1, NumericBins::automatic()));
}

TEST(TrainDispatch, CriterionResolutionTable) {
    // For classification, Auto resolves to Entropy for Id3 and C45 and to Gini for Cart and
    // Oblivious; it resolves to Mean for regression Cart and to SecondOrder for Gbm. Explicit
    // criteria pass through when they suit the task, and nullopt marks combinations that must fail
    // with UnsupportedConfiguration.
    struct Case {
        Task task;
        TrainAlgorithm algorithm;
        TreeType tree_type;
        Criterion criterion;
        std::optional<Criterion> resolved;
    } cases[] = {
        {Task::Classification, Dt, TreeType::Id3, Criterion::Auto, Criterion::Entropy},
        {Task::Classification, Rf, TreeType::C45, Criterion::Auto, Criterion::Entropy},
        {Task::Classification, Dt, TreeType::Cart, Criterion::Auto, Criterion::Gini},
        {Task::Classification, Rf, TreeType::Oblivious, Criterion::Auto, Criterion::Gini},
        {Task::Classification, Dt, TreeType::Id3, Criterion::Gini, Criterion::Gini},
        {Task::Classification, Dt, TreeType::Randomized, Criterion::Entropy, Criterion::Entropy},
        {Task::Classification, Dt, TreeType::Cart, Criterion::Mean, std::nullopt},
        {Task::Classification, Dt, TreeType::Cart, Criterion::SecondOrder, std::nullopt},
        {Task::Regression, Dt, TreeType::Cart, Criterion::Auto, Criterion::Mean},
        {Task::Regression, Rf, TreeType::Oblivious, Criterion::Median, Criterion::Median},
        {Task::Regression, Dt, TreeType::Id3, Criterion::Auto, std::nullopt},
        {Task::Regression, Dt, TreeType::Cart, Criterion::Gini, std::nullopt},
        {Task::Regression, Gbm, TreeType::Randomized, Criterion::Auto, Criterion::SecondOrder},
        {Task::Classification, Gbm, TreeType::Oblivious, Criterion::Auto, Criterion::SecondOrder},
        {Task::Classification, Gbm, TreeType::Cart, Criterion::Gini, std::nullopt},
        {Task::Classification, Gbm, TreeType::C45, Criterion::Auto, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto resolved = resolve_criterion(c.task, c.algorithm, c.tree_type, c.criterion);
        if (c.resolved) {
            ASSERT_TRUE(resolved) << resolved.error().message();
            EXPECT_EQ(*resolved, *c.resolved);
        } else {
            ASSERT_FALSE(resolved);
            EXPECT_TRUE(std::holds_alternative<TrainError::UnsupportedConfiguration>(resolved.error().kind));
        }
    }
}

TEST(TrainDispatch, ThreadCount) {
    // With no request the available count is used, and an available count of 0 still gives 1
    // thread.
    EXPECT_EQ(resolve_thread_count(std::nullopt, 4), 4u);
    EXPECT_EQ(resolve_thread_count(std::nullopt, 0), 1u);
    // A request above the available count is lowered to it rather than refused.
    EXPECT_EQ(resolve_thread_count(16, 2), 2u);
    EXPECT_EQ(resolve_thread_count(1, 2), 1u);
    // A request of 0 is an error whose message names both numbers.
    const auto zero = resolve_thread_count(0, 3);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "Requested 0 physical cores, but the available physical core count is 3.");
}

TEST(TrainDispatch, ValidationOrderAndMessages) {
    const Table table = small_table();
    // The expected message uses this machine's real core count.
    const std::string available = std::to_string(physical_core_count());
    // Each case sets more than one invalid field; the expected message is the first in the order
    // configuration, physical cores, max_depth, min_samples_split, min_samples_leaf.
    struct Case {
        TrainConfig config;
        std::string message;
    } cases[] = {
        {{.task = Task::Regression, .tree_type = TreeType::Id3, .physical_cores = 0, .max_depth = 0},
         "Unsupported training configuration: task=Regression, tree_type=Id3, criterion=Auto."},
        {{.algorithm = Gbm, .task = Task::Classification, .criterion = Criterion::Gini},
         "Unsupported training configuration: task=Classification, tree_type=Cart, criterion=Gini."},
        {{.task = Task::Classification, .physical_cores = 0, .max_depth = 0},
         "Requested 0 physical cores, but the available physical core count is " + available + "."},
        {{.task = Task::Classification, .max_depth = 0, .min_samples_split = 0}, "max_depth must be at least 1. Received 0."},
        {{.task = Task::Classification, .min_samples_split = 0, .min_samples_leaf = 0},
         "min_samples_split must be at least 1. Received 0."},
        {{.task = Task::Classification, .min_samples_leaf = 0}, "min_samples_leaf must be at least 1. Received 0."},
    };
    for (const auto& c : cases) {
        const auto model = train(table.access(), c.config);
        ASSERT_FALSE(model);
        EXPECT_EQ(model.error().message(), c.message);
    }
}

TEST(TrainDispatch, ClassificationTreeTrainsWithResolvedCriterion) {
    const Table table = small_table();
    for (auto [tree_type, criterion] : {std::pair{TreeType::Cart, Criterion::Gini}, std::pair{TreeType::Id3, Criterion::Entropy}}) {
        // A request of 64 cores still trains, since requests above the available count are lowered
        // to it.
        const auto model = train(table.access(), TrainConfig{.task = Task::Classification, .tree_type = tree_type,
                                                             .physical_cores = 64});
        ASSERT_TRUE(model) << model.error().message();
        const auto metadata = model->training_metadata();
        EXPECT_EQ(metadata.criterion, to_text(criterion));
        EXPECT_EQ(metadata.algorithm, "dt");
        // Without a max_depth the default 8 is recorded, and a single tree records no
        // max_features.
        EXPECT_EQ(metadata.max_depth, 8u);
        EXPECT_EQ(metadata.max_features, std::nullopt);
        // The labels are the two target values, 0 and 1.
        EXPECT_EQ(model->class_labels(), (std::optional<std::vector<double>>{{0.0, 1.0}}));
    }
}

TEST(TrainDispatch, SeedIsNotConsultedBySingleTrees) {
    const Table table = small_table();
    // Only the seed differs between the two runs, so identical predictions and structures show
    // that a single tree does not read it.
    auto config = TrainConfig{.task = Task::Classification, .tree_type = TreeType::Randomized, .seed = 1};
    const auto a = train(table.access(), config);
    config.seed = 99;
    const auto b = train(table.access(), config);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->predict_table(table.access()), b->predict_table(table.access()));
    EXPECT_EQ(std::get<DecisionTreeClassifier>(a->kind).structure, std::get<DecisionTreeClassifier>(b->kind).structure);
}

// Gbm reaches boosting with the criterion resolved, and boosting errors come
// back wrapped with their message unchanged.
TEST(TrainDispatch, BoostingTrainsAndItsErrorsAreWrapped) {
    const Table table = small_table();
    for (const TrainConfig& config : {TrainConfig{.algorithm = Gbm, .task = Task::Regression, .n_trees = 5},
                                      TrainConfig{.algorithm = Gbm, .task = Task::Classification, .n_trees = 5}}) {
        const auto model = train(table.access(), config);
        ASSERT_TRUE(model) << model.error().message();
        ASSERT_TRUE(std::holds_alternative<GradientBoostedTrees>(model->kind));
        // Gbm records second_order as its criterion, a text the criterion parser refuses as input.
        EXPECT_EQ(model->training_metadata().criterion, "second_order");
        EXPECT_EQ(model->training_metadata().algorithm, "gbm");
    }
    // A learning_rate of 0 is outside the accepted range, so train must return the Boosting error
    // kind.
    TrainConfig bad{.algorithm = Gbm, .task = Task::Regression};
    bad.learning_rate = 0.0;
    const auto refused = train(table.access(), bad);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(std::holds_alternative<TrainError::Boosting>(refused.error().kind));
    EXPECT_EQ(refused.error().message(), "learning_rate must be finite and greater than 0. Found 0.");
}

}  // namespace
}  // namespace kestrune
