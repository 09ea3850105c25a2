// What only classification adds to oblivious growth: level gains are summed
// weighted impurity decreases, every level reports the impurity of all
// training rows, and leaves hold their majority class. The behaviours every
// oblivious learner shares are in test_grow_oblivious.cpp.
#include <gtest/gtest.h>

#include <vector>

#include "core/tree/classifier.h"
#include "data/table.h"
#include "random_tables.h"

namespace kestrune {
namespace {

Table table_of(const std::vector<std::vector<double>>& rows, std::vector<double> targets,
               NumericBins bins = NumericBins::automatic()) {
    auto table = Table::with_options(rows, std::move(targets), 0, bins);
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
}

DecisionTreeClassifier train(const TableAccess& table, Criterion criterion = Criterion::Gini,
                             const LearnerOptions& options = {}) {
    auto model = train_classifier(table, TreeType::Oblivious, criterion, 1, options);
    EXPECT_TRUE(model.has_value());
    return std::move(*model);
}

const TreeStructure::Oblivious& oblivious(const DecisionTreeClassifier& model) {
    return std::get<TreeStructure::Oblivious>(model.structure.kind);
}

// Binary features a, b and class 2a + b, three rows per cell. Both features
// score 3 (= 12 x Gini decrease 0.25) on the root, a tie, so b, the later
// one, goes first; a then splits both halves (6 = 3 + 3); after that every
// leaf is pure. Every level reports the Gini impurity of all rows.
TEST(ObliviousClassification, LevelGainsSumLeafDecreasesAndImpurityIsThatOfAllRows) {
    const auto grid = test_fixtures::two_bit_grid(3);
    const DecisionTreeClassifier model = train(table_of(grid.rows, grid.targets).access());
    const auto& tree = oblivious(model);
    ASSERT_EQ(tree.levels.size(), 2u);
    EXPECT_EQ(tree.levels[0].feature_index, 1u);
    EXPECT_EQ(tree.levels[1].feature_index, 0u);
    EXPECT_DOUBLE_EQ(tree.levels[0].gain, 3.0);
    EXPECT_DOUBLE_EQ(tree.levels[1].gain, 6.0);
    for (const ObliviousLevel& level : tree.levels) {
        EXPECT_EQ(level.impurity, 0.75);
        EXPECT_EQ(level.sample_count, 12u);
        EXPECT_EQ(level.threshold_bin, 0u);
    }
    EXPECT_EQ(tree.leaf_class_indices, (std::vector<std::size_t>{0, 2, 1, 3}));
    EXPECT_EQ(tree.leaf_sample_counts, (std::vector<std::uint64_t>{3, 3, 3, 3}));
}

// One feature with bins 0..7 and classes A A B B B B C C: both levels (at
// bins 5 and 1, see the shared tie test) report the impurity of all rows,
// for either criterion, and leaves hold the majority class of their rows.
TEST(ObliviousClassification, EveryLevelReportsTheImpurityOfAllRows) {
    const std::vector<double> targets{0, 0, 1, 1, 1, 1, 2, 2};
    const Table table = table_of({{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}, targets, NumericBins::fixed(8));
    struct Case {
        Criterion criterion;
        double all_rows;
    } cases[] = {{Criterion::Gini, 1.0 - (0.25 * 0.25 + 0.5 * 0.5 + 0.25 * 0.25)},
                 {Criterion::Entropy, 1.5}};
    for (const Case& c : cases) {
        const DecisionTreeClassifier model = train(table.access(), c.criterion);
        const auto& tree = oblivious(model);
        ASSERT_EQ(tree.levels.size(), 2u);
        for (const ObliviousLevel& level : tree.levels) {
            EXPECT_DOUBLE_EQ(level.impurity, c.all_rows);
            EXPECT_EQ(level.sample_count, 8u);
        }
        EXPECT_EQ(tree.leaf_class_indices, (std::vector<std::size_t>{0, 1, 2, 2}));
    }
    LearnerOptions options;
    options.min_samples_leaf = 3;
    EXPECT_EQ(oblivious(train(table.access(), Criterion::Gini, options)).leaf_class_indices,
              (std::vector<std::size_t>{1, 2}));
}

}  // namespace
}  // namespace kestrune
