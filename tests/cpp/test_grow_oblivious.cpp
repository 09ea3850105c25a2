// The oblivious grower: its level loop through a scripted policy, and the
// behaviours every oblivious learner shares (classification Gini/Entropy,
// regression Mean/Median), each case run over all four.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bin_table.h"
#include "core/train.h"
#include "core/tree/classifier.h"
#include "core/tree/grow_oblivious.h"
#include "core/tree/oblivious_thresholds.h"
#include "core/tree/regressor.h"
#include "data/table.h"
#include "random_tables.h"

namespace kestrune {
namespace {

using test_fixtures::BinTable;

// ---------------------------------------------------------------------------
// The level loop, through a policy whose scores are scripted per level and
// feature, so each rule of the loop can be exercised on its own.

struct ScriptedLeaf {
    std::size_t start;
    std::size_t end;
    std::optional<std::size_t> parent_start;  // set for an empty leaf
};

struct ScriptedTree {
    std::vector<ObliviousLevelRecord> levels;
    std::vector<ScriptedLeaf> leaves;
};

class ScriptedPolicy {
public:
    using LeafState = ScriptedLeaf;
    using Structure = ScriptedTree;

    // scores[level][feature]; a missing entry offers no split.
    ScriptedPolicy(std::vector<std::map<std::size_t, double>> scores, double min_score, std::size_t bytes_per_leaf)
        : scores_(std::move(scores)), min_score_(min_score), bytes_per_leaf_(bytes_per_leaf) {}

    std::uint64_t level_salt() const { return 0x5EED; }
    double min_score_to_split() const { return min_score_; }
    std::size_t bytes_per_leaf() const { return bytes_per_leaf_; }
    void prepare_level(std::span<const RowIndex>, std::span<const ScriptedLeaf> leaves) {
        prepared_leaf_counts.push_back(leaves.size());
    }
    std::optional<SplitCandidate> score(std::size_t feature, std::span<const ScriptedLeaf> leaves,
                                        std::span<const RowIndex>) const {
        std::size_t level = 0;
        while ((std::size_t{1} << level) < leaves.size()) ++level;
        if (level >= scores_.size()) return std::nullopt;
        const auto it = scores_[level].find(feature);
        if (it == scores_[level].end()) return std::nullopt;
        return SplitCandidate{feature, it->second, 0};
    }
    ScriptedLeaf leaf(std::span<const RowIndex>, std::size_t start, std::size_t end) const {
        return ScriptedLeaf{start, end, std::nullopt};
    }
    ScriptedLeaf empty_leaf(const ScriptedLeaf& parent, std::size_t at) const {
        return ScriptedLeaf{at, at, parent.start};
    }
    double level_impurity(std::span<const ScriptedLeaf> leaves) const { return static_cast<double>(leaves.size()); }
    ScriptedTree structure(std::vector<ObliviousLevelRecord> levels, std::vector<ScriptedLeaf> leaves) const {
        return ScriptedTree{std::move(levels), std::move(leaves)};
    }

    std::vector<std::size_t> prepared_leaf_counts;

private:
    std::vector<std::map<std::size_t, double>> scores_;
    double min_score_;
    std::size_t bytes_per_leaf_;
};

static_assert(ObliviousLearnerPolicy<ScriptedPolicy>);

// Column 0 and 1 are real features, 2 and 3 their canary copies; bins 0/1.
BinTable scripted_table() {
    return BinTable({{0, 0, 1, 1, 0, 1, 0, 1},
                     {0, 1, 0, 1, 0, 0, 1, 1},
                     {1, 0, 1, 0, 1, 0, 1, 0},
                     {0, 0, 0, 0, 1, 1, 1, 1}},
                    std::vector<double>(8, 0.0), 1);
}

struct ScriptedRun {
    std::expected<GrownObliviousTree<ScriptedTree>, ObliviousTreeTooDeep> grown;
    std::vector<RowIndex> rows;
    std::vector<std::size_t> prepared_leaf_counts;
};

ScriptedRun grow_scripted(std::vector<std::map<std::size_t, double>> scores, double min_score = 0.0,
                          std::uint64_t max_depth = 10, std::size_t bytes_per_leaf = 64,
                          std::uint64_t min_samples_split = 2) {
    const BinTable table = scripted_table();
    LearnerOptions options;
    options.max_depth = max_depth;
    options.min_samples_split = min_samples_split;
    ScriptedPolicy policy(std::move(scores), min_score, bytes_per_leaf);
    std::vector<RowIndex> rows{0, 1, 2, 3, 4, 5, 6, 7};
    auto grown = grow_oblivious_tree(policy, ObliviousGrowthContext{table, options, 1}, rows);
    return ScriptedRun{std::move(grown), std::move(rows), std::move(policy.prepared_leaf_counts)};
}

std::vector<std::size_t> level_features(const ScriptedTree& tree) {
    std::vector<std::size_t> features;
    for (const ObliviousLevelRecord& level : tree.levels) features.push_back(level.split.feature_index);
    return features;
}

TEST(GrowObliviousTree, SplitsEveryLeafIntoTwoChildrenPerLevel) {
    // Level 0 splits on f0, level 1 on f1: every leaf of level 1 is split,
    // and leaf i's children are 2i (bin <= threshold) and 2i+1.
    const ScriptedRun run = grow_scripted({{{0, 2.0}}, {{1, 1.0}}});
    ASSERT_TRUE(run.grown);
    const ScriptedTree& tree = run.grown->structure;
    EXPECT_EQ(level_features(tree), (std::vector<std::size_t>{0, 1}));
    ASSERT_EQ(tree.levels.size(), 2u);
    EXPECT_EQ(tree.levels[0].sample_count, 8u);
    EXPECT_EQ(tree.levels[0].impurity, 2.0);  // level_impurity sees the new leaves
    EXPECT_EQ(tree.levels[1].impurity, 4.0);
    EXPECT_EQ(tree.levels[1].split.score, 1.0);
    // f0 = 0: rows 0 1 4 6, then f1 splits them into {0 4} {1 6}; f0 = 1:
    // rows 2 3 5 7 into {2 5} {3 7}. Left rows keep their order.
    EXPECT_EQ(run.rows, (std::vector<RowIndex>{0, 4, 1, 6, 2, 5, 3, 7}));
    ASSERT_EQ(tree.leaves.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(tree.leaves[i].start, 2 * i);
        EXPECT_EQ(tree.leaves[i].end, 2 * i + 2);
    }
    EXPECT_FALSE(run.grown->root_canary_stop);
    // Nothing is offered at level 2: the loop prepared three levels.
    EXPECT_EQ(run.prepared_leaf_counts, (std::vector<std::size_t>{1, 2, 4}));
}

TEST(GrowObliviousTree, EmptyChildIsMadeFromItsParent) {
    // f0 twice: the second split sends every row of a leaf to one side.
    const ScriptedRun run = grow_scripted({{{0, 2.0}}, {{0, 1.0}}}, 0.0, 2);
    ASSERT_TRUE(run.grown);
    const auto& leaves = run.grown->structure.leaves;
    ASSERT_EQ(leaves.size(), 4u);
    EXPECT_EQ(leaves[0].end - leaves[0].start, 4u);
    EXPECT_FALSE(leaves[0].parent_start);
    EXPECT_EQ(leaves[1].start, leaves[1].end);
    EXPECT_EQ(leaves[1].parent_start, 0u);
    EXPECT_EQ(leaves[2].start, leaves[2].end);
    EXPECT_EQ(leaves[2].parent_start, 4u);
    EXPECT_EQ(leaves[3].end - leaves[3].start, 4u);
}

TEST(GrowObliviousTree, BestScoreMustPassThePolicysThreshold) {
    const double nan = std::nan("");
    struct Case {
        double min_score;
        double score;
        std::size_t levels;
    } cases[] = {
        {0.0, 0.0, 0}, {0.0, -1.0, 0}, {0.0, nan, 0}, {0.0, 1e-300, 1},
        {0.5, 0.5, 0}, {0.5, 0.25, 0}, {0.5, 0.75, 1}, {0.5, nan, 0},
    };
    for (const Case& c : cases) {
        const ScriptedRun run = grow_scripted({{{0, c.score}}}, c.min_score);
        ASSERT_TRUE(run.grown);
        EXPECT_EQ(run.grown->structure.levels.size(), c.levels) << "min " << c.min_score << " score " << c.score;
        EXPECT_FALSE(run.grown->root_canary_stop);
    }
}

TEST(GrowObliviousTree, TiesGoToTheLaterCandidate) {
    const ScriptedRun run = grow_scripted({{{0, 1.0}, {1, 1.0}}, {{0, 3.0}, {1, 2.0}}});
    ASSERT_TRUE(run.grown);
    EXPECT_EQ(level_features(run.grown->structure), (std::vector<std::size_t>{1, 0}));
}

TEST(GrowObliviousTree, WinningCanaryStopsAndIsReportedAtTheRootLevelOnly) {
    // Column 3 is the canary copy of f1.
    const ScriptedRun at_root = grow_scripted({{{0, 1.0}, {3, 2.0}}});
    ASSERT_TRUE(at_root.grown);
    EXPECT_TRUE(at_root.grown->structure.levels.empty());
    EXPECT_EQ(at_root.grown->structure.leaves.size(), 1u);
    EXPECT_TRUE(at_root.grown->root_canary_stop);

    const ScriptedRun deeper = grow_scripted({{{0, 1.0}}, {{1, 1.0}, {3, 2.0}}});
    ASSERT_TRUE(deeper.grown);
    EXPECT_EQ(level_features(deeper.grown->structure), (std::vector<std::size_t>{0}));
    EXPECT_FALSE(deeper.grown->root_canary_stop);

    // A canary that does not pass the threshold is no canary stop: growth
    // ends because nothing qualifies.
    const ScriptedRun weak = grow_scripted({{{3, 0.5}}}, 1.0);
    ASSERT_TRUE(weak.grown);
    EXPECT_FALSE(weak.grown->root_canary_stop);
}

TEST(GrowObliviousTree, StopsAtMaxDepthAndWhenNoLeafHasMinSamplesSplitRows) {
    // f0, f1, then f0 again: the largest leaves hold 8, 4, 2, 2, 2 rows; the
    // script ends after five levels.
    const std::vector<std::map<std::size_t, double>> scores{{{0, 1.0}}, {{1, 1.0}}, {{0, 1.0}}, {{0, 1.0}}, {{0, 1.0}}};
    struct Case {
        std::uint64_t max_depth;
        std::uint64_t min_samples_split;
        std::size_t levels;
    } cases[] = {{1, 2, 1}, {3, 2, 3}, {10, 9, 0}, {10, 8, 1}, {10, 5, 1}, {10, 4, 2}, {10, 3, 2}, {10, 2, 5}};
    for (const Case& c : cases) {
        const ScriptedRun run = grow_scripted(scores, 0.0, c.max_depth, 64, c.min_samples_split);
        ASSERT_TRUE(run.grown);
        EXPECT_EQ(run.grown->structure.levels.size(), c.levels)
            << "max_depth " << c.max_depth << " min_samples_split " << c.min_samples_split;
    }
}

TEST(GrowObliviousTree, RefusesALevelPastTheMemoryBound) {
    const std::vector<std::map<std::size_t, double>> always(6, {{0, 1.0}, {1, 1.0}});
    // Four leaves fit: the third level would need eight.
    const std::size_t bytes = kMaxObliviousLeafBytes / 4;
    EXPECT_EQ(supported_oblivious_leaf_count(bytes), 4u);
    EXPECT_EQ(supported_oblivious_leaf_count(bytes + 1), 2u);  // rounded down to a leaf count
    EXPECT_EQ(supported_oblivious_leaf_count(kMaxObliviousLeafBytes * 2), 1u);

    const ScriptedRun fits = grow_scripted(always, 0.0, 2, bytes);
    ASSERT_TRUE(fits.grown);
    EXPECT_EQ(fits.grown->structure.leaves.size(), 4u);

    const ScriptedRun refused = grow_scripted(always, 0.0, 10, bytes);
    ASSERT_FALSE(refused.grown);
    EXPECT_EQ(refused.grown.error().level, 3u);
    EXPECT_EQ(refused.grown.error().leaf_count, 8u);
    EXPECT_EQ(refused.grown.error().supported_leaf_count, 4u);
    EXPECT_EQ(refused.grown.error().message(),
              "Oblivious tree too deep: level 3 would hold 8 leaves, more than the 4 supported. Lower max_depth.");

    // A tree that stops on its own before the bound is not refused.
    const ScriptedRun stops = grow_scripted({{{0, 1.0}}, {{0, 1.0}}}, 0.0, 10, bytes);
    EXPECT_TRUE(stops.grown);
}

// ---------------------------------------------------------------------------
// The cross-leaf threshold search every learner's fallback (and Median) uses.

struct LeafGainAt {
    std::uint16_t bin;
    bool contributes;
    double gain;
};

TEST(ObliviousThresholds, EachLeafSplitsAtItsLastObservedBinAtOrBelowTheThreshold) {
    std::vector<std::uint16_t> thresholds;
    level_thresholds(std::vector<std::uint8_t>{0, 1, 1, 0, 1, 0, 1}, thresholds);
    ASSERT_EQ(thresholds, (std::vector<std::uint16_t>{1, 2, 4, 6}));
    // Leaf A observed bins 2 and 6 (its last bin never contributes: nothing
    // is left on the right); leaf B bins 1 and 4, the split at 1 too small.
    const std::vector<LeafGainAt> a{{2, true, 5.0}, {6, false, 0.0}};
    const std::vector<LeafGainAt> b{{1, false, 0.0}, {4, true, 2.0}};
    std::vector<double> sums(thresholds.size(), 0.0);
    add_leaf_gains<LeafGainAt>(thresholds, a, sums);
    // Below its first bin a leaf sends nothing left and adds nothing; at 4
    // and 6 it still splits at 2 until 6 itself is reached.
    EXPECT_EQ(sums, (std::vector<double>{0.0, 5.0, 5.0, 0.0}));
    add_leaf_gains<LeafGainAt>(thresholds, b, sums);
    EXPECT_EQ(sums, (std::vector<double>{0.0, 5.0, 7.0, 2.0}));
    const auto best = best_level_threshold<double>(3, thresholds, sums, [](double sum) { return sum; });
    EXPECT_EQ(best, (SplitCandidate{3, 7.0, 4}));
}

TEST(ObliviousThresholds, LargestPositiveSumWinsTiesGoToTheLargerThreshold) {
    const std::vector<std::uint16_t> thresholds{0, 3, 5, 9};
    const auto pick = [&](std::vector<double> sums) {
        return best_level_threshold<double>(1, thresholds, sums, [](double sum) { return 2 * sum; });
    };
    EXPECT_EQ(pick({1.0, 3.0, 3.0, 2.0}), (SplitCandidate{1, 6.0, 5}));
    EXPECT_EQ(pick({0.0, -1.0, 0.0, -0.0}), std::nullopt);
    EXPECT_EQ(pick({std::nan(""), 0.5, std::nan(""), 0.0}), (SplitCandidate{1, 1.0, 3}));
}

// ---------------------------------------------------------------------------
// Every oblivious learner.

struct Learner {
    const char* name;
    Task task;
    Criterion criterion;
};

std::string learner_name(const testing::TestParamInfo<Learner>& info) { return info.param.name; }

// A grown tree seen the same way for every learner: leaves predict a class
// label or a value.
struct Grown {
    std::variant<DecisionTreeClassifier, DecisionTreeRegressor> model;

    std::vector<std::size_t> features() const {
        std::vector<std::size_t> out;
        visit_levels([&](const auto& level) { out.push_back(level.feature_index); });
        return out;
    }
    std::vector<std::uint16_t> thresholds() const {
        std::vector<std::uint16_t> out;
        visit_levels([&](const auto& level) { out.push_back(level.threshold_bin); });
        return out;
    }
    std::vector<std::uint64_t> sample_counts() const {
        std::vector<std::uint64_t> out;
        visit_levels([&](const auto& level) { out.push_back(level.sample_count); });
        return out;
    }
    std::vector<double> impurities() const {
        std::vector<double> out;
        visit_levels([&](const auto& level) { out.push_back(level.impurity); });
        return out;
    }
    std::size_t level_count() const { return features().size(); }
    std::vector<std::uint64_t> leaf_rows() const {
        if (std::holds_alternative<DecisionTreeClassifier>(model)) return classification().leaf_sample_counts;
        return regression().leaf_sample_counts;
    }
    std::vector<double> leaf_predictions() const {
        if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) {
            std::vector<double> out;
            for (std::size_t index : classification().leaf_class_indices) out.push_back(c->class_labels[index]);
            return out;
        }
        return regression().leaf_values;
    }
    double predict(const TableAccess& table, std::size_t row) const {
        return std::visit([&](const auto& m) { return m.predict_row(table, row); }, model);
    }

    const TreeStructure::Oblivious& classification() const {
        return std::get<TreeStructure::Oblivious>(std::get<DecisionTreeClassifier>(model).structure.kind);
    }
    const RegressionTreeStructure::Oblivious& regression() const {
        return std::get<RegressionTreeStructure::Oblivious>(std::get<DecisionTreeRegressor>(model).structure.kind);
    }

private:
    template <class Fn>
    void visit_levels(Fn&& fn) const {
        if (std::holds_alternative<DecisionTreeClassifier>(model)) {
            for (const auto& level : classification().levels) fn(level);
        } else {
            for (const auto& level : regression().levels) fn(level);
        }
    }
};

std::expected<Grown, std::string> train_learner(const Learner& learner, const TableAccess& table,
                                                const LearnerOptions& options = {}, std::size_t threads = 1) {
    if (learner.task == Task::Classification) {
        auto model = train_classifier(table, TreeType::Oblivious, learner.criterion, threads, options);
        if (!model) return std::unexpected(model.error().message());
        return Grown{std::move(*model)};
    }
    auto model = train_regressor(table, TreeType::Oblivious, learner.criterion, threads, options);
    if (!model) return std::unexpected(model.error().message());
    return Grown{std::move(*model)};
}

Grown grow(const Learner& learner, const TableAccess& table, const LearnerOptions& options = {},
           std::size_t threads = 1) {
    auto grown = train_learner(learner, table, options, threads);
    EXPECT_TRUE(grown) << grown.error();
    return std::move(*grown);
}

Table make_table(const std::vector<std::vector<double>>& rows, std::vector<double> targets, std::size_t canaries = 0,
                 NumericBins bins = NumericBins::automatic()) {
    auto table = Table::with_options(rows, std::move(targets), canaries, bins);
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
}

class ObliviousLearners : public testing::TestWithParam<Learner> {};

INSTANTIATE_TEST_SUITE_P(All, ObliviousLearners,
                         testing::Values(Learner{"Gini", Task::Classification, Criterion::Gini},
                                         Learner{"Entropy", Task::Classification, Criterion::Entropy},
                                         Learner{"Mean", Task::Regression, Criterion::Mean},
                                         Learner{"Median", Task::Regression, Criterion::Median}),
                         learner_name);

// Numeric features of few and many values, a binary one and noise; targets
// are classes for classification and real values for regression. Large
// enough that levels are scored in parallel.
Table thread_table(Task task) {
    std::mt19937_64 gen(3);
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 20000; ++i) {
        const double a = static_cast<double>(gen() % 9);
        const double b = static_cast<double>(gen() % 200) / 8.0;
        const double flag = static_cast<double>(gen() % 2);
        const double noise = static_cast<double>(gen() % 1000);
        rows.push_back({a, b, flag, noise});
        const auto jitter = static_cast<double>(gen() % 5);
        targets.push_back(task == Task::Classification
                              ? static_cast<double>((static_cast<int>(a) / 3 + (b > 12.0) + (jitter == 0)) % 3)
                              : 1.5 * a + (b > 12.0 ? 7.25 : 0.0) + 3.0 * flag + jitter / 3.0);
    }
    return make_table(rows, std::move(targets));
}

// Sparse 0/1 features with one canary copy each.
Table sparse_thread_table() {
    std::mt19937_64 gen(8);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double density[5] = {0.05, 0.2, 0.5, 0.8, 0.3};
    std::vector<std::vector<double>> rows(10000, std::vector<double>(5));
    std::vector<double> targets(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t f = 0; f < 5; ++f) rows[r][f] = uniform(gen) < density[f] ? 1.0 : 0.0;
        targets[r] = 2 * rows[r][1] + rows[r][2] + std::floor(2 * uniform(gen));
    }
    return make_table(rows, std::move(targets), 1);
}

TEST_P(ObliviousLearners, SameTreeOnOneTwoAndEightThreads) {
    const Table dense = thread_table(GetParam().task);
    const Table sparse = sparse_thread_table();
    for (const TableAccess* table : {&dense.access(), &sparse.access()}) {
        for (const std::optional<std::uint64_t> max_features : {std::optional<std::uint64_t>{}, {2}}) {
            LearnerOptions options;
            options.max_depth = 6;
            options.max_features = max_features;
            // A seed whose tree grows (with few candidates a canary may win
            // at the root for some seeds).
            const std::size_t wanted = table == &dense.access() ? 3 : 1;
            std::optional<Grown> one;
            for (std::uint64_t seed = 5; seed < 30 && !(one && one->level_count() >= wanted); ++seed) {
                options.seed = seed;
                one = grow(GetParam(), *table, options, 1);
            }
            ASSERT_GE(one->level_count(), wanted);
            for (std::size_t threads : {2u, 8u}) {
                EXPECT_TRUE(grow(GetParam(), *table, options, threads).model == one->model)
                    << "threads " << threads << " sparse " << (table == &sparse.access());
            }
        }
    }
}

// f0 splits the rows in halves; among the f0 = 1 half the target follows
// column 3, the canary copy of f1. Level 0 goes to f0 (a real feature), level
// 1 to the canary, which stops growth although it gains. Without canary
// columns the same signal as a real feature (f1) makes a second level.
TEST_P(ObliviousLearners, WinningCanaryStopsGrowthAtItsLevel) {
    const std::size_t n = 400;
    std::mt19937_64 gen(5);
    std::vector<std::vector<std::uint8_t>> columns(4, std::vector<std::uint8_t>(n));
    std::vector<double> targets(n);
    for (std::size_t r = 0; r < n; ++r) {
        columns[0][r] = r % 2;
        for (std::size_t f = 1; f < 4; ++f) columns[f][r] = static_cast<std::uint8_t>(gen() % 8);
        targets[r] = columns[0][r] == 0 ? 0.0 : (columns[3][r] >= 4 ? 1.0 : 2.0);
    }
    const BinTable plain({columns[0], columns[3]}, targets, 0);
    const BinTable with_canaries(columns, targets, 1);  // columns 2 and 3 are canaries
    ASSERT_TRUE(with_canaries.is_canary_binned_feature(3));

    const Grown stopped = grow(GetParam(), with_canaries);
    EXPECT_EQ(stopped.features(), (std::vector<std::size_t>{0}));
    EXPECT_EQ(stopped.leaf_rows(), (std::vector<std::uint64_t>{200, 200}));
    const Grown grown = grow(GetParam(), plain);
    EXPECT_EQ(grown.features(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(grown.thresholds(), (std::vector<std::uint16_t>{0, 3}));
}

// f1 separates the targets; its canary copy (column 3) is the same column
// and ties with it, and the later candidate, the canary, wins at the root.
TEST_P(ObliviousLearners, CanaryWinningTheRootLeavesOneLeaf) {
    const std::vector<std::uint8_t> f0{0, 1, 0, 1, 0, 1};
    const std::vector<std::uint8_t> f1{0, 0, 0, 1, 1, 1};
    const std::vector<double> targets{0, 0, 0, 1, 1, 1};
    const Grown plain = grow(GetParam(), BinTable({f0, f1}, targets, 0));
    EXPECT_EQ(plain.features(), (std::vector<std::size_t>{1}));
    EXPECT_EQ(plain.leaf_predictions(), (std::vector<double>{0, 1}));

    const Grown stopped = grow(GetParam(), BinTable({f0, f1, f0, f1}, targets, 1));
    EXPECT_EQ(stopped.level_count(), 0u);
    EXPECT_EQ(stopped.leaf_rows(), (std::vector<std::uint64_t>{6}));
    // Classes tie 3 : 3 (the lower class wins); mean and median are 0.5.
    EXPECT_EQ(stopped.leaf_predictions(),
              (std::vector<double>{GetParam().task == Task::Classification ? 0.0 : 0.5}));
}

// Rows (a, b): (0, 0) x4 target 2, (1, 0) x3 target 0, (1, 1) x3 target 1.
// Level 0 splits on a, level 1 on b, which leaves the a = 0 side without true
// rows: leaf 1 is empty and answers with its parent's prediction (2; an
// all-zero class count would say class 0). The a = 0 leaf is split although
// it holds fewer rows than min_samples_split 5: the test is shared by the
// whole level.
TEST_P(ObliviousLearners, EmptyChildKeepsItsParentsPrediction) {
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 4; ++i) rows.push_back({0, 0}), targets.push_back(2);
    for (int i = 0; i < 3; ++i) rows.push_back({1, 0}), targets.push_back(0);
    for (int i = 0; i < 3; ++i) rows.push_back({1, 1}), targets.push_back(1);
    const Table table = make_table(rows, targets);
    const Table unseen = make_table({{0, 1}}, {0});
    for (std::uint64_t min_samples_split : {2u, 5u}) {
        LearnerOptions options;
        options.min_samples_split = min_samples_split;
        const Grown grown = grow(GetParam(), table.access(), options);
        EXPECT_EQ(grown.features(), (std::vector<std::size_t>{0, 1}));
        EXPECT_EQ(grown.thresholds(), (std::vector<std::uint16_t>{0, 0}));
        EXPECT_EQ(grown.sample_counts(), (std::vector<std::uint64_t>{10, 10}));
        EXPECT_EQ(grown.leaf_rows(), (std::vector<std::uint64_t>{4, 0, 3, 3}));
        EXPECT_EQ(grown.leaf_predictions(), (std::vector<double>{2, 2, 0, 1}));
        EXPECT_EQ(grown.predict(unseen.access(), 0), 2.0);
        for (std::size_t r = 0; r < targets.size(); ++r) EXPECT_EQ(grown.predict(table.access(), r), targets[r]);
        if (GetParam().task == Task::Classification) {
            const auto& model = std::get<DecisionTreeClassifier>(grown.model);
            EXPECT_EQ(grown.classification().leaf_class_counts[0], (ClassCounts{0, 0, 4}));
            EXPECT_EQ(grown.classification().leaf_class_counts[1], (ClassCounts{0, 0, 0}));
            EXPECT_EQ(model.predict_proba_row(unseen.access(), 0), (std::vector<double>{0, 0, 0}));
        } else {
            EXPECT_EQ(grown.regression().leaf_variances,
                      (std::vector<std::optional<double>>{0.0, std::nullopt, 0.0, 0.0}));
        }
    }
}

// One feature with bins 0..7 and targets -1 -1 0 0 0 0 1 1, symmetric so
// that mirrored thresholds score exactly the same under every criterion. With
// min_samples_leaf 1, thresholds 1 and 5 tie on the root and the larger bin
// wins; the next level splits the same feature at 1, which leaves leaf 2 (> 5
// and <= 1) empty. With min_samples_leaf 3, thresholds 2 and 4 tie, and no
// later split can give both sides of a leaf 3 rows.
TEST_P(ObliviousLearners, TiesGoToTheLargerBinAndLevelsMayReuseAFeature) {
    const std::vector<double> targets{-1, -1, 0, 0, 0, 0, 1, 1};
    const BinTable table({{0, 1, 2, 3, 4, 5, 6, 7}}, targets, 0);
    struct Case {
        std::uint64_t min_samples_leaf;
        std::vector<std::uint16_t> thresholds;
        std::vector<std::uint64_t> leaf_rows;
    };
    for (const Case& c : {Case{1, {5, 1}, {2, 4, 0, 2}}, Case{3, {4}, {5, 3}}}) {
        LearnerOptions options;
        options.min_samples_leaf = c.min_samples_leaf;
        const Grown grown = grow(GetParam(), table, options);
        EXPECT_EQ(grown.features(), std::vector<std::size_t>(c.thresholds.size(), 0)) << "msl " << c.min_samples_leaf;
        EXPECT_EQ(grown.thresholds(), c.thresholds) << "msl " << c.min_samples_leaf;
        EXPECT_EQ(grown.sample_counts(), std::vector<std::uint64_t>(c.thresholds.size(), 8));
        EXPECT_EQ(grown.leaf_rows(), c.leaf_rows);
    }
    LearnerOptions options;
    EXPECT_EQ(grow(GetParam(), table, options).leaf_predictions(), (std::vector<double>{-1, 0, 1, 1}));
}

// Binary features a, b and target 2a + b, three rows per cell: two levels
// make every leaf pure, after which nothing gains. max_depth 1 allows one
// level; with min_samples_split 7 no leaf of level 1 (6 rows each) may
// split. With min_samples_leaf above half the rows no level qualifies.
TEST_P(ObliviousLearners, StopsAtMaxDepthMinSamplesSplitMinSamplesLeafOrWithoutGain) {
    const auto [rows, targets] = test_fixtures::two_bit_grid(3);
    const Table table = make_table(rows, targets);
    struct Case {
        std::uint64_t max_depth;
        std::uint64_t min_samples_split;
        std::uint64_t min_samples_leaf;
        std::size_t levels;
    } cases[] = {{3, 2, 1, 2}, {1, 2, 1, 1}, {3, 7, 1, 1}, {3, 6, 1, 2}, {3, 12, 1, 1}, {3, 13, 1, 0}, {3, 2, 7, 0}};
    for (const Case& c : cases) {
        LearnerOptions options;
        options.max_depth = c.max_depth;
        options.min_samples_split = c.min_samples_split;
        options.min_samples_leaf = c.min_samples_leaf;
        const Grown grown = grow(GetParam(), table.access(), options);
        EXPECT_EQ(grown.level_count(), c.levels) << "max_depth " << c.max_depth << " min_samples_split "
                                                 << c.min_samples_split << " min_samples_leaf " << c.min_samples_leaf;
        EXPECT_EQ(grown.leaf_rows().size(), std::size_t{1} << c.levels);
        EXPECT_EQ(grown.sample_counts(), std::vector<std::uint64_t>(c.levels, 12));
        if (c.levels == 2) {
            for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(grown.predict(table.access(), r), targets[r]);
        }
    }
}

// 300 rows of one feature keep offering splits level after level (each
// level separates one more bin), so without canaries a large max_depth asks
// for far more leaves than the grower may hold; the learner reports it
// before allocating them.
TEST_P(ObliviousLearners, TooDeepTreeFailsInsteadOfExhaustingMemory) {
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    std::mt19937_64 gen(17);
    for (int i = 0; i < 300; ++i) {
        rows.push_back({static_cast<double>(i)});
        targets.push_back(GetParam().task == Task::Classification ? static_cast<double>(gen() % 2)
                                                                  : static_cast<double>(gen() % 1000) / 8.0);
    }
    const Table table = make_table(rows, targets);
    LearnerOptions options;
    options.max_depth = 64;
    const auto refused = train_learner(GetParam(), table.access(), options);
    ASSERT_FALSE(refused);
    // The level that would first pass the bound holds 2^level leaves, twice
    // the largest supported count.
    const std::string& message = refused.error();
    ASSERT_TRUE(message.starts_with("Oblivious tree too deep: level ")) << message;
    const std::uint64_t failed_level =
        std::stoull(message.substr(std::string("Oblivious tree too deep: level ").size()));
    EXPECT_EQ(message, "Oblivious tree too deep: level " + std::to_string(failed_level) + " would hold " +
                           std::to_string(std::uint64_t{1} << failed_level) + " leaves, more than the " +
                           std::to_string(std::uint64_t{1} << (failed_level - 1)) + " supported. Lower max_depth.");
    // Between a million and a few million leaves fit, whatever the learner.
    EXPECT_GE(failed_level, 20u);
    EXPECT_LE(failed_level, 23u);

    // One level less is grown in full.
    options.max_depth = failed_level - 1;
    const auto fits = train_learner(GetParam(), table.access(), options);
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(fits->level_count(), failed_level - 1);

    // Training reports the learner's message unchanged.
    TrainConfig config{.task = GetParam().task, .tree_type = TreeType::Oblivious, .criterion = GetParam().criterion,
                       .physical_cores = 1, .max_depth = 64};
    const auto trained = train(table.access(), config);
    ASSERT_FALSE(trained);
    EXPECT_EQ(trained.error().message(), message);
}

}  // namespace
}  // namespace kestrune
