#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "bin_table.h"
#include "core/tree/class_targets.h"
#include "core/tree/classifier.h"
#include "core/tree/criteria.h"
#include "core/tree/grow_multiway.h"
#include "core/tree/segment_class_counts.h"
#include "data/table.h"

namespace kestrune {
namespace {

using test_fixtures::BinTable;

LearnerOptions options_with(std::uint64_t min_samples_leaf = 1, std::optional<std::uint64_t> max_features = {}) {
    LearnerOptions options;
    options.min_samples_leaf = min_samples_leaf;
    options.max_features = max_features;
    return options;
}

DecisionTreeClassifier train(const TableAccess& table, TreeType type, const LearnerOptions& options = {},
                             std::size_t threads = 1) {
    auto model = train_classifier(table, type, Criterion::Entropy, threads, options);
    EXPECT_TRUE(model.has_value());
    return std::move(*model);
}

const TreeStructure::Standard& standard(const DecisionTreeClassifier& model) {
    return std::get<TreeStructure::Standard>(model.structure.kind);
}

const TreeNode::MultiwaySplit* root_split(const DecisionTreeClassifier& model) {
    const auto& tree = standard(model);
    return std::get_if<TreeNode::MultiwaySplit>(&tree.nodes[tree.root].kind);
}

TEST(MultiwayScoring, FeaturesThatCannotDivideTheNodeAreNoCandidates) {
    // f0 all true (one branch), f1 a single numeric value (one bin), f2 three
    // values with one row in the highest bin.
    auto table = Table::with_options({{1, 5, 0}, {1, 5, 0}, {1, 5, 1}, {1, 5, 1}, {1, 5, 2}}, {0, 0, 1, 1, 0}, 0,
                                     NumericBins::fixed(8));
    ASSERT_TRUE(table);
    const TableAccess& access = table->access();
    ASSERT_TRUE(access.is_binary_binned_feature(0));
    const auto targets = prepare_class_targets(access);
    ASSERT_TRUE(targets);
    const std::vector<RowIndex> rows{0, 1, 2, 3, 4};
    const ClassCounts counts = count_row_classes(rows, targets->class_of_row, 2);
    const MultiwayNodeView node{rows, counts, impurity(counts, rows.size(), Criterion::Entropy)};

    struct Case {
        std::size_t feature;
        bool gain_ratio;
        std::uint64_t min_samples_leaf;
        bool candidate;
    };
    for (const Case& c : {Case{0, false, 1, false}, Case{0, true, 1, false}, Case{0, true, 0, false},
                          Case{1, true, 1, false}, Case{1, false, 0, false}, Case{2, false, 1, true},
                          Case{2, true, 1, true}, Case{2, false, 2, false}}) {
        const LearnerOptions options = options_with(c.min_samples_leaf);
        const ClassificationGrowth growth{access,          targets->class_of_row, 2, TreeType::Id3,
                                          Criterion::Entropy, 1,                     options};
        const auto choice = score_multiway_split_choice(growth, c.feature, node, c.gain_ratio);
        EXPECT_EQ(choice.has_value(), c.candidate) << "feature " << c.feature << " msl " << c.min_samples_leaf;
        if (choice) {
            EXPECT_EQ(choice->branch_bins, (std::vector<std::uint16_t>{0, 1, 2}));
        }
    }
}

// Rows (f0, f1, class): both features divide the root into a pure part of two
// rows and a mixed part of four, so they tie and the later one (f1) wins. Its
// 0-branch is then split by f0.
//   r0 (2,0,A) r1 (0,0,B) r2 (2,1,C) r3 (0,0,B) r4 (2,1,C) r5 (2,0,A)
TEST(MultiwayGrowth, PostOrderNodesBranchesAndScores) {
    const BinTable table({{2, 0, 2, 0, 2, 2}, {0, 0, 1, 0, 1, 0}}, {10, 20, 30, 20, 30, 10});
    const double gain = std::log2(3.0) - 4.0 / 6.0;
    const double split_info = -(4.0 / 6.0 * std::log2(4.0 / 6.0) + 2.0 / 6.0 * std::log2(2.0 / 6.0));
    struct Case {
        TreeType type;
        double root_score;
        double inner_score;  // f0 over {A, B, B, A}: gain 1, split_info 1
    };
    for (const Case& c : {Case{TreeType::Id3, gain, 1.0}, Case{TreeType::C45, gain / split_info, 1.0}}) {
        const DecisionTreeClassifier model = train(table, c.type);
        const auto& tree = standard(model);
        ASSERT_EQ(tree.nodes.size(), 5u);
        EXPECT_EQ(tree.root, 4u);
        using Leaf = TreeNode::Leaf;
        EXPECT_EQ(std::get<Leaf>(tree.nodes[0].kind), (Leaf{1, 2, {0, 2, 0}}));
        EXPECT_EQ(std::get<Leaf>(tree.nodes[1].kind), (Leaf{0, 2, {2, 0, 0}}));
        EXPECT_EQ(std::get<Leaf>(tree.nodes[3].kind), (Leaf{2, 2, {0, 0, 2}}));

        const auto& inner = std::get<TreeNode::MultiwaySplit>(tree.nodes[2].kind);
        EXPECT_EQ(inner.feature_index, 0u);
        EXPECT_EQ(inner.branches, (std::vector<TreeNode::Branch>{{0, 0}, {2, 1}}));
        EXPECT_EQ(inner.sample_count, 4u);
        EXPECT_DOUBLE_EQ(inner.gain, c.inner_score);

        const auto& root = std::get<TreeNode::MultiwaySplit>(tree.nodes[4].kind);
        EXPECT_EQ(root.feature_index, 1u);
        EXPECT_EQ(root.branches, (std::vector<TreeNode::Branch>{{0, 2}, {1, 3}}));
        EXPECT_EQ(root.fallback_class, 0u);
        EXPECT_EQ(root.class_counts, (ClassCounts{2, 2, 2}));
        EXPECT_EQ(root.sample_count, 6u);
        EXPECT_NEAR(root.impurity, std::log2(3.0), 1e-12);
        EXPECT_NEAR(root.gain, c.root_score, 1e-12);
    }
}

// The grower leaves each node's rows grouped by branch in ascending bin order,
// in their previous relative order within a branch: later node seeds hash
// these lists, so the placement must be a stable counting sort.
TEST(MultiwayGrowth, RowsArePlacedStablyByBranch) {
    const BinTable table({{2, 0, 2, 0, 2, 2}, {0, 0, 1, 0, 1, 0}}, {10, 20, 30, 20, 30, 10});
    const auto targets = prepare_class_targets(table);
    ASSERT_TRUE(targets);
    const LearnerOptions options;
    const ClassificationGrowth growth{table, targets->class_of_row, 3, TreeType::Id3, Criterion::Entropy, 1, options};
    std::vector<RowIndex> rows{0, 1, 2, 3, 4, 5};
    grow_multiway_classification_tree(growth, rows);
    // Root on f1: {0, 1, 3, 5} then {2, 4}; the first part on f0: {1, 3} then {0, 5}.
    EXPECT_EQ(rows, (std::vector<RowIndex>{1, 3, 0, 5, 2, 4}));
}

TEST(MultiwayGrowth, UnseenBinFallsBackToTheNodeMajority) {
    // Branches at bins 1 and 4; the node's counts tie, so its majority is
    // class 0 (label 10) while the branches predict 20 and 30.
    const BinTable train_table({{1, 1, 1, 4, 4, 4}}, {10, 20, 20, 10, 30, 30});
    for (TreeType type : {TreeType::Id3, TreeType::C45}) {
        const DecisionTreeClassifier model = train(train_table, type);
        const auto* root = root_split(model);
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(root->branches.size(), 2u);
        EXPECT_EQ(root->branches[0].bin, 1u);
        EXPECT_EQ(root->branches[1].bin, 4u);
        EXPECT_EQ(root->fallback_class, 0u);

        const BinTable rows({{2, 1, 4, 7}}, {0, 0, 0, 0});
        EXPECT_EQ(model.predict_row(rows, 0), 10.0);
        EXPECT_EQ(model.predict_row(rows, 1), 20.0);
        EXPECT_EQ(model.predict_row(rows, 2), 30.0);
        EXPECT_EQ(model.predict_row(rows, 3), 10.0);
        EXPECT_EQ(model.predict_proba_row(rows, 0), (std::vector<double>{1.0 / 3, 1.0 / 3, 1.0 / 3}));
    }
}

TEST(MultiwayGrowth, MinSamplesLeafRejectsAFeatureWithASingleRowBin) {
    // f0 separates the classes perfectly but puts one row alone in bin 2.
    const BinTable table({{0, 0, 0, 1, 1, 1, 2}, {0, 0, 0, 0, 1, 1, 1}}, {0, 0, 0, 1, 1, 1, 2});
    for (const auto& [msl, feature] : {std::pair<std::uint64_t, std::size_t>{1, 0}, {2, 1}}) {
        const DecisionTreeClassifier model = train(table, TreeType::Id3, options_with(msl));
        const auto* root = root_split(model);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->feature_index, feature) << "min_samples_leaf " << msl;
    }
}

TEST(MultiwayGrowth, RootStaysALeafWhenNoSplitMayBeMade) {
    // f1 separates the classes, f0 barely: as a real feature f1 is split on,
    // as a canary copy of f0 it stops growth.
    const std::vector<double> targets{0, 0, 0, 1, 1, 1};
    const BinTable real({{0, 1, 0, 1, 0, 1}, {0, 0, 0, 1, 1, 1}}, targets);
    const BinTable canary({{0, 1, 0, 1, 0, 1}, {0, 0, 0, 1, 1, 1}}, targets, 1);
    // Both bins hold the classes in equal shares: gain 0.
    const BinTable uninformative({{0, 0, 0, 1, 1, 1}}, {0, 1, 1, 0, 1, 1});
    LearnerOptions shallow;
    shallow.max_depth = 0;
    LearnerOptions large_split;
    large_split.min_samples_split = 7;
    struct Case {
        const char* name;
        const BinTable& table;
        LearnerOptions options;
        bool leaf;
    };
    for (const Case& c : {Case{"real", real, {}, false}, Case{"canary", canary, {}, true},
                          Case{"zero gain", uninformative, {}, true}, Case{"max_depth 0", real, shallow, true},
                          Case{"min_samples_split", real, large_split, true}}) {
        for (TreeType type : {TreeType::Id3, TreeType::C45}) {
            const DecisionTreeClassifier model = train(c.table, type, c.options);
            EXPECT_EQ(standard(model).nodes.size(), c.leaf ? 1u : 3u) << c.name;
            if (!c.leaf) {
                ASSERT_NE(root_split(model), nullptr);
                EXPECT_EQ(root_split(model)->feature_index, 1u);
            }
        }
    }
}

TEST(MultiwayGrowth, SameTreeForAnyThreadCount) {
    std::mt19937_64 gen(7);
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    // Large enough that nodes near the root are scored in parallel, even with
    // two candidate features.
    for (int i = 0; i < 20000; ++i) {
        const double a = static_cast<double>(gen() % 6);
        const double b = static_cast<double>(gen() % 40) / 4.0;
        const double c = static_cast<double>(gen() % 3);
        const double flag = static_cast<double>(gen() % 2);
        const double noise = static_cast<double>(gen() % 1000);
        rows.push_back({a, b, c, flag, noise});
        targets.push_back(static_cast<double>((static_cast<int>(a) + static_cast<int>(b > 5) + (gen() % 4 == 0)) % 3));
    }
    auto table = Table::with_options(rows, targets, 0, NumericBins::automatic());
    ASSERT_TRUE(table);
    for (TreeType type : {TreeType::Id3, TreeType::C45}) {
        for (std::optional<std::uint64_t> max_features : {std::optional<std::uint64_t>{}, {2}}) {
            LearnerOptions options = options_with(1, max_features);
            options.max_depth = 6;
            options.seed = 11;
            const DecisionTreeClassifier one = train(table->access(), type, options, 1);
            EXPECT_GT(standard(one).nodes.size(), 5u);
            for (std::size_t threads : {2u, 8u}) {
                EXPECT_EQ(train(table->access(), type, options, threads), one) << "threads " << threads;
            }
        }
    }
}

}  // namespace
}  // namespace kestrune
