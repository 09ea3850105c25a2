#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/ensemble/class_votes.h"
#include "core/ensemble/out_of_bag.h"
#include "core/ensemble/single_model.h"
#include "core/model/model.h"
#include "data/table.h"

namespace kestrune {
namespace {

Table single_feature_table(std::vector<double> targets) {
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < targets.size(); ++i) rows.push_back({static_cast<double>(i % 3)});
    auto table = Table::with_options(rows, std::move(targets), 0, NumericBins::automatic());
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
}

// A one-leaf model that answers `target` for every row: trained on a table
// whose targets all equal it. Classifiers index the shared list {0, 1}.
Model constant_model(Task task, double target) {
    static const std::vector<double> classes{0.0, 1.0};
    const Table table = single_feature_table(std::vector<double>(6, target));
    SingleModelParameters parameters;
    parameters.task = task;
    parameters.criterion = task == Task::Classification ? Criterion::Gini : Criterion::Mean;
    if (task == Task::Classification) parameters.class_labels = std::span<const double>(classes);
    auto model = train_single_model_with_feature_subset(table.access(), parameters);
    EXPECT_TRUE(model.has_value());
    return std::move(*model);
}

TEST(RowSet, KeepsEachRowOnceInAscendingOrder) {
    struct Case {
        std::vector<std::uint32_t> rows;
        std::size_t n_rows;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {{}, 0, {}},
        {{}, 100, {}},
        {{0}, 1, {0}},
        {{129, 0, 63, 64, 63, 127, 128}, 130, {0, 63, 64, 127, 128, 129}},
        {{191, 5, 190, 5}, 192, {5, 190, 191}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RowSet(c.rows, c.n_rows).rows(), c.expected) << "n_rows=" << c.n_rows;
    }
    EXPECT_TRUE(RowSet().rows().empty());
}

TEST(OutOfBagScore, EachRowIsJudgedOnlyByTheTreesThatLeftItOut) {
    // Tree 0 answers 1 everywhere, tree 1 answers 0; rows 0 and 2 have target
    // 1, rows 1 and 3 target 0. Which rows a tree scores decides everything.
    const Table visible = single_feature_table({1, 0, 1, 0});
    const auto set = [](std::vector<std::uint32_t> rows) { return RowSet(rows, 4); };
    struct Case {
        const char* name;
        std::vector<RowSet> out_of_bag;
        std::optional<double> classification;
        std::optional<double> regression;
    } cases[] = {
        // Every row scored by the tree that agrees with it.
        {"matching", {set({0, 2}), set({1, 3})}, 1.0, 1.0},
        // Every row scored by the tree that disagrees: SS_res 4, SS_tot 1.
        {"swapped", {set({1, 3}), set({0, 2})}, 0.0, -3.0},
        // Rows 1 and 3 left out by no tree: only rows 0 and 2 count, and
        // their equal targets leave SS_tot at 0.
        {"one tree", {set({0, 2}), set({})}, 1.0, std::nullopt},
        // Row 0 scored by both trees: the mean 0.5 for regression, a tie
        // that the lower class index (label 0) wins for classification.
        {"shared row", {set({0, 2}), set({0, 1})}, 2.0 / 3.0, 1.0 - 0.25 / (2.0 / 3.0)},
        {"no rows", {set({}), set({})}, std::nullopt, std::nullopt},
    };
    for (const Task task : {Task::Classification, Task::Regression}) {
        const std::vector<Model> trees{constant_model(task, 1.0), constant_model(task, 0.0)};
        for (const auto& c : cases) {
            const auto expected = task == Task::Classification ? c.classification : c.regression;
            for (const std::size_t threads : {1u, 3u}) {
                const auto score = out_of_bag_score(task, trees, c.out_of_bag, visible.access(), threads);
                ASSERT_EQ(score.has_value(), expected.has_value()) << c.name;
                if (expected) {
                    EXPECT_DOUBLE_EQ(*score, *expected) << c.name << " threads=" << threads;
                }
            }
        }
    }
}

TEST(ClassVotes, LeafProbabilitiesAddToTheRowAndTheLowestTopIndexWins) {
    std::vector<double> row{0.5, 0.0, 0.25};
    add_leaf_probabilities(std::vector<std::uint64_t>{1, 0, 3}, row);
    EXPECT_EQ(row, (std::vector<double>{0.75, 0.0, 1.0}));
    add_leaf_probabilities(std::vector<std::uint64_t>{0, 0, 0}, row);  // an empty leaf adds nothing
    EXPECT_EQ(row, (std::vector<double>{0.75, 0.0, 1.0}));

    struct Case {
        std::vector<double> values;
        std::size_t winner;
    } cases[] = {
        {{0.0}, 0},       {{0.2, 0.5, 0.3}, 1}, {{0.4, 0.6, 0.6}, 1},
        {{0.0, -0.0}, 0}, {{-0.0, 0.0}, 0},     {{0.1, 0.1, 0.8}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(winning_class(c.values), c.winner);
}

}  // namespace
}  // namespace kestrune
