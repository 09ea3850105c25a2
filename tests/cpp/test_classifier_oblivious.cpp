#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "bin_table.h"
#include "core/tree/classifier.h"
#include "data/table.h"

namespace kestrune {
namespace {

using test_fixtures::BinTable;

Table table_of(const std::vector<std::vector<double>>& rows, std::vector<double> targets,
               NumericBins bins = NumericBins::automatic()) {
    auto table = Table::with_options(rows, std::move(targets), 0, bins);
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
}

DecisionTreeClassifier train(const TableAccess& table, const LearnerOptions& options = {}, std::size_t threads = 1) {
    auto model = train_classifier(table, TreeType::Oblivious, Criterion::Gini, threads, options);
    EXPECT_TRUE(model.has_value());
    return std::move(*model);
}

const TreeStructure::Oblivious& oblivious(const DecisionTreeClassifier& model) {
    return std::get<TreeStructure::Oblivious>(model.structure.kind);
}

// Binary features a, b and class 2a + b, three rows per cell. Both features
// score 3 on the root (a tie, so b, the later one, goes first); a then splits
// both halves; after that every leaf is pure and nothing gains.
TEST(ObliviousGrowth, LevelsStopWhenNothingGainsOrNoLeafIsLargeEnough) {
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int copy = 0; copy < 3; ++copy) {
        for (int a = 0; a < 2; ++a) {
            for (int b = 0; b < 2; ++b) {
                rows.push_back({static_cast<double>(a), static_cast<double>(b)});
                targets.push_back(2 * a + b);
            }
        }
    }
    const Table table = table_of(rows, targets);
    struct Case {
        std::uint64_t max_depth;
        std::uint64_t min_samples_split;
        std::vector<std::size_t> features;
        std::vector<double> gains;
        std::vector<std::size_t> leaf_classes;
    };
    for (const Case& c : {Case{3, 2, {1, 0}, {3, 6}, {0, 2, 1, 3}}, Case{1, 2, {1}, {3}, {0, 1}},
                          Case{3, 7, {1}, {3}, {0, 1}}}) {
        LearnerOptions options;
        options.max_depth = c.max_depth;
        options.min_samples_split = c.min_samples_split;
        const DecisionTreeClassifier model = train(table.access(), options);
        const auto& tree = oblivious(model);
        ASSERT_EQ(tree.levels.size(), c.features.size()) << "max_depth " << c.max_depth;
        for (std::size_t level = 0; level < tree.levels.size(); ++level) {
            EXPECT_EQ(tree.levels[level].feature_index, c.features[level]);
            EXPECT_EQ(tree.levels[level].threshold_bin, 0u);
            EXPECT_DOUBLE_EQ(tree.levels[level].gain, c.gains[level]);
            EXPECT_EQ(tree.levels[level].impurity, 0.75);
            EXPECT_EQ(tree.levels[level].sample_count, 12u);
        }
        EXPECT_EQ(tree.leaf_class_indices, c.leaf_classes);
        EXPECT_EQ(tree.leaf_sample_counts.size(), c.leaf_classes.size());
        EXPECT_EQ(tree.leaf_class_counts.size(), c.leaf_classes.size());
        if (c.features.size() == 2) {
            for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(model.predict_row(table.access(), r), targets[r]);
        }
    }
}

// Rows (a, b): (0, 0) x4 class 2, (1, 0) x3 class 0, (1, 1) x3 class 1. Level 0
// splits on a, level 1 on b, which leaves the a = 0 side without true rows:
// leaf 1 is empty and answers with its parent's class (2, not the class 0 an
// all-zero count would give). The a = 0 leaf is split although it is smaller
// than min_samples_split 5: the test is shared by the whole level.
TEST(ObliviousGrowth, EmptyChildKeepsItsParentsClass) {
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 4; ++i) rows.push_back({0, 0}), targets.push_back(2);
    for (int i = 0; i < 3; ++i) rows.push_back({1, 0}), targets.push_back(0);
    for (int i = 0; i < 3; ++i) rows.push_back({1, 1}), targets.push_back(1);
    const Table table = table_of(rows, targets);
    const Table unseen = table_of({{0, 1}}, {0});
    for (std::uint64_t min_samples_split : {2u, 5u}) {
        LearnerOptions options;
        options.min_samples_split = min_samples_split;
        const DecisionTreeClassifier model = train(table.access(), options);
        const auto& tree = oblivious(model);
        ASSERT_EQ(tree.levels.size(), 2u);
        EXPECT_EQ(tree.levels[0].feature_index, 0u);
        EXPECT_EQ(tree.levels[1].feature_index, 1u);
        EXPECT_EQ(tree.leaf_class_indices, (std::vector<std::size_t>{2, 2, 0, 1}));
        EXPECT_EQ(tree.leaf_sample_counts, (std::vector<std::uint64_t>{4, 0, 3, 3}));
        EXPECT_EQ(tree.leaf_class_counts[1], (ClassCounts{0, 0, 0}));
        EXPECT_EQ(tree.leaf_class_counts[0], (ClassCounts{0, 0, 4}));
        EXPECT_EQ(model.predict_row(unseen.access(), 0), 2.0);
        EXPECT_EQ(model.predict_proba_row(unseen.access(), 0), (std::vector<double>{0, 0, 0}));
    }
}

// One feature with bins 0..7 and classes A A B B B B C C. With
// min_samples_leaf 1, thresholds 1 and 5 score exactly the same on the root and
// the larger bin wins; the next level splits the same feature at 1, leaving
// leaf 2 (> 5 and <= 1) empty. With min_samples_leaf 3 only bins 2..4 qualify
// (2 and 4 tie), and no later split can give both sides of a leaf 3 rows.
TEST(ObliviousGrowth, LevelsReuseAFeatureAndTiesGoToTheLargerBin) {
    const std::vector<double> targets{0, 0, 1, 1, 1, 1, 2, 2};
    const Table table = table_of({{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}, targets, NumericBins::fixed(8));
    const double all_rows = 1.0 - (0.25 * 0.25 + 0.5 * 0.5 + 0.25 * 0.25);
    struct Case {
        std::uint64_t min_samples_leaf;
        std::vector<std::uint16_t> thresholds;
        std::vector<std::size_t> leaf_classes;
        std::vector<std::uint64_t> leaf_rows;
    };
    for (const Case& c : {Case{1, {5, 1}, {0, 1, 2, 2}, {2, 4, 0, 2}}, Case{3, {4}, {1, 2}, {5, 3}}}) {
        LearnerOptions options;
        options.min_samples_leaf = c.min_samples_leaf;
        const DecisionTreeClassifier model = train(table.access(), options);
        const auto& tree = oblivious(model);
        ASSERT_EQ(tree.levels.size(), c.thresholds.size()) << "min_samples_leaf " << c.min_samples_leaf;
        for (std::size_t level = 0; level < tree.levels.size(); ++level) {
            EXPECT_EQ(tree.levels[level].feature_index, 0u);
            EXPECT_EQ(tree.levels[level].threshold_bin, c.thresholds[level]);
            EXPECT_DOUBLE_EQ(tree.levels[level].impurity, all_rows);
            EXPECT_EQ(tree.levels[level].sample_count, 8u);
        }
        EXPECT_EQ(tree.leaf_class_indices, c.leaf_classes);
        EXPECT_EQ(tree.leaf_sample_counts, c.leaf_rows);
    }
}

TEST(ObliviousGrowth, CanaryWinningALevelStopsGrowth) {
    // f1 separates the classes, f0 barely; as a canary copy f1 must not be used.
    for (std::size_t canaries : {0u, 1u}) {
        const BinTable table({{0, 1, 0, 1, 0, 1}, {0, 0, 0, 1, 1, 1}}, {0, 0, 0, 1, 1, 1}, canaries);
        const DecisionTreeClassifier model = train(table);
        const auto& tree = oblivious(model);
        if (canaries == 0) {
            ASSERT_EQ(tree.levels.size(), 1u);
            EXPECT_EQ(tree.levels[0].feature_index, 1u);
        } else {
            EXPECT_TRUE(tree.levels.empty());
            EXPECT_EQ(tree.leaf_class_indices, (std::vector<std::size_t>{0}));
            EXPECT_EQ(tree.leaf_sample_counts, (std::vector<std::uint64_t>{6}));
        }
    }
}

TEST(ObliviousGrowth, SameTreeForAnyThreadCount) {
    std::mt19937_64 gen(3);
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    // Large enough that nodes near the root are scored in parallel, even with
    // two candidate features.
    for (int i = 0; i < 20000; ++i) {
        const double a = static_cast<double>(gen() % 9);
        const double b = static_cast<double>(gen() % 200) / 8.0;
        const double flag = static_cast<double>(gen() % 2);
        const double noise = static_cast<double>(gen() % 1000);
        rows.push_back({a, b, flag, noise});
        targets.push_back(static_cast<double>((static_cast<int>(a) / 3 + (b > 12.0) + (gen() % 5 == 0)) % 3));
    }
    const Table table = table_of(rows, targets);
    for (std::optional<std::uint64_t> max_features : {std::optional<std::uint64_t>{}, {2}}) {
        LearnerOptions options;
        options.max_depth = 6;
        options.max_features = max_features;
        options.seed = 5;
        const DecisionTreeClassifier one = train(table.access(), options, 1);
        EXPECT_GE(oblivious(one).levels.size(), 3u);
        for (std::size_t threads : {2u, 8u}) {
            EXPECT_EQ(train(table.access(), options, threads), one) << "threads " << threads;
        }
    }
}

}  // namespace
}  // namespace kestrune
