// The binary grower's behaviours, run over every learner (classification by
// Gini and Entropy, regression by Mean and Median), and the pieces every
// learner shares: the split scan, random thresholds, the row partition and
// the histogram search's work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "bin_table.h"
#include "core/ensemble/table_views.h"
#include "core/tree/candidates.h"
#include "core/tree/class_targets.h"
#include "core/tree/classifier.h"
#include "core/tree/grow_binary.h"
#include "core/tree/histogram_search.h"
#include "core/tree/partition.h"
#include "core/tree/random_threshold.h"
#include "core/tree/regression_learner.h"
#include "core/tree/regressor.h"
#include "core/tree/threshold_scan.h"
#include "data/seeded_rng.h"
#include "random_tables.h"

namespace kestrune {
namespace {

using test_fixtures::BinTable;
using test_fixtures::make_table;
using test_fixtures::random_mixed_table;
using test_fixtures::random_sparse_table;
using test_fixtures::Targets;

// ---------------------------------------------------------------------------
// Learners

struct LearnerCase {
    const char* name;
    bool classification;
    Criterion criterion;

    Targets targets() const { return classification ? Targets::Classes : Targets::Real; }
    // A target following `value`: the class value >= cut, or the value itself
    // moved by `offset`.
    double label(double value, double cut, double offset) const {
        if (classification) return value >= cut ? 1.0 : 0.0;
        return offset + value;
    }
};

void PrintTo(const LearnerCase& learner, std::ostream* out) { *out << learner.name; }

// What a test reads of a node, whichever learner grew it.
struct NodeInfo {
    bool leaf;
    std::size_t feature;
    std::uint16_t threshold;
    std::size_t left;
    std::size_t right;
    std::uint64_t samples;
    double gain;  // splits only
    std::size_t distinct_classes;  // classification only
};

// The nodes of a binary tree (classification or regression), post-order.
template <class Node>
std::vector<NodeInfo> read_nodes(const std::vector<Node>& nodes) {
    std::vector<NodeInfo> out;
    for (const Node& node : nodes) {
        std::visit(
            [&](const auto& n) {
                NodeInfo info{};
                if constexpr (requires { n.threshold_bin; }) {
                    info.leaf = false;
                    info.feature = n.feature_index;
                    info.threshold = n.threshold_bin;
                    info.left = n.left_child;
                    info.right = n.right_child;
                    info.gain = n.gain;
                } else if constexpr (requires { n.feature_index; }) {
                    ADD_FAILURE() << "a binary grower made a multiway split";
                } else {
                    info.leaf = true;
                }
                info.samples = n.sample_count;
                if constexpr (requires { n.class_counts; }) {
                    info.distinct_classes = static_cast<std::size_t>(
                        std::ranges::count_if(n.class_counts, [](std::uint64_t c) { return c != 0; }));
                }
                out.push_back(info);
            },
            node.kind);
    }
    return out;
}

class GrownTree {
public:
    explicit GrownTree(std::variant<DecisionTreeClassifier, DecisionTreeRegressor> model)
        : model_(std::move(model)) {
        std::visit(
            [&](const auto& m) {
                const auto& standard = std::get<0>(m.structure.kind);
                nodes_ = read_nodes(standard.nodes);
                root_ = standard.root;
            },
            model_);
    }

    bool operator==(const GrownTree& other) const { return model_ == other.model_; }
    // The same nodes, whatever the options recorded beside them (a seed).
    bool same_structure(const GrownTree& other) const {
        return std::visit(
            [](const auto& a, const auto& b) {
                if constexpr (std::is_same_v<decltype(a), decltype(b)>) {
                    return a.structure == b.structure;
                } else {
                    return false;
                }
            },
            model_, other.model_);
    }
    friend std::ostream& operator<<(std::ostream& out, const GrownTree& tree) {
        return out << "tree of " << tree.nodes_.size() << " nodes";
    }

    std::size_t root() const { return root_; }
    const std::vector<NodeInfo>& nodes() const { return nodes_; }
    const NodeInfo& node(std::size_t i) const { return nodes_[i]; }
    const NodeInfo& root_node() const { return nodes_[root_]; }
    std::size_t splits() const {
        return static_cast<std::size_t>(std::ranges::count_if(nodes_, [](const NodeInfo& n) { return !n.leaf; }));
    }
    double predict(const TableAccess& table, std::size_t row) const {
        return std::visit([&](const auto& m) { return m.predict_row(table, row); }, model_);
    }

private:
    std::variant<DecisionTreeClassifier, DecisionTreeRegressor> model_;
    std::vector<NodeInfo> nodes_;
    std::size_t root_ = 0;
};

GrownTree train(const LearnerCase& learner, const TableAccess& table, TreeType type,
                const LearnerOptions& options = {}, std::size_t threads = 1) {
    if (learner.classification) {
        auto model = train_classifier(table, type, learner.criterion, threads, options);
        EXPECT_TRUE(model.has_value());
        return GrownTree(std::move(*model));
    }
    auto model = train_regressor(table, type, learner.criterion, threads, options);
    EXPECT_TRUE(model.has_value());
    return GrownTree(std::move(*model));
}

class GrowBinary : public ::testing::TestWithParam<LearnerCase> {
protected:
    const LearnerCase& learner() const { return GetParam(); }
};

const LearnerCase kLearners[] = {
    {"Gini", true, Criterion::Gini},
    {"Entropy", true, Criterion::Entropy},
    {"Mean", false, Criterion::Mean},
    {"Median", false, Criterion::Median},
};

INSTANTIATE_TEST_SUITE_P(Learners, GrowBinary, ::testing::ValuesIn(kLearners),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Grower behaviours over every learner

TEST_P(GrowBinary, SameTreeOnOneTwoAndEightThreads) {
    // Large enough that the nodes near the root build histograms and score
    // candidates in parallel; a dense table without canaries, so that every
    // tree type grows several levels, and a sparse one with them.
    const Table dense = random_mixed_table(12000, 7, 0, learner().targets());
    const Table sparse = random_sparse_table(10000, 8, 1, learner().targets());
    for (const TableAccess* table : {&dense.access(), &sparse.access()}) {
        for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
            for (std::optional<std::uint64_t> max_features : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{4}}) {
                LearnerOptions options;
                options.max_features = max_features;
                options.max_depth = 6;
                // A seed whose tree grows (with few candidates a canary may
                // win at the root for some seeds).
                const std::size_t wanted = table == &dense.access() ? 3 : 1;
                std::optional<GrownTree> grown;
                for (std::uint64_t seed = 1; seed < 20 && !(grown && grown->splits() >= wanted); ++seed) {
                    options.seed = seed;
                    grown = train(learner(), *table, type, options, 1);
                }
                EXPECT_GE(grown->splits(), wanted);
                for (std::size_t threads : {2, 8}) {
                    EXPECT_EQ(train(learner(), *table, type, options, threads), *grown)
                        << "threads " << threads << " type " << static_cast<int>(type);
                }
            }
        }
    }
}

// f0 separates half A (even rows) from half B (odd rows). In A the target
// follows f1; in B it follows column 5, the canary copy of f2, so B's best
// split is a canary with a positive gain: B stops while A keeps growing.
BinTable canary_table(const LearnerCase& learner, bool with_canaries) {
    const std::size_t n = 400;
    std::mt19937_64 gen(21);
    std::vector<std::vector<std::uint8_t>> columns(6, std::vector<std::uint8_t>(n));
    std::vector<double> targets(n);
    for (std::size_t r = 0; r < n; ++r) {
        columns[0][r] = r % 2;
        for (std::size_t f = 1; f < 6; ++f) columns[f][r] = static_cast<std::uint8_t>(gen() % 8);
        targets[r] = r % 2 == 0 ? learner.label(2.0 * columns[1][r], 12, 0) : learner.label(columns[5][r], 1, 50);
    }
    if (!with_canaries) columns.resize(3);
    return BinTable(std::move(columns), std::move(targets), with_canaries ? 1 : 0);  // columns 3..5: canaries
}

TEST_P(GrowBinary, WinningCanaryMakesALeafWhileItsSiblingGrows) {
    const BinTable table = canary_table(learner(), true);
    ASSERT_TRUE(table.is_canary_binned_feature(5));
    const GrownTree tree = train(learner(), table, TreeType::Cart);
    const NodeInfo& root = tree.root_node();
    ASSERT_FALSE(root.leaf);
    EXPECT_EQ(root.feature, 0u);
    const NodeInfo& b = tree.node(root.right);
    EXPECT_TRUE(b.leaf);
    EXPECT_EQ(b.samples, 200u);
    if (learner().classification) {
        EXPECT_EQ(b.distinct_classes, 2u);
    }
    const NodeInfo& a = tree.node(root.left);
    ASSERT_FALSE(a.leaf);
    EXPECT_EQ(a.feature, 1u);

    // B would split without the canaries, and B's rows alone stop at once:
    // a canary is their best split.
    const BinTable plain = canary_table(learner(), false);
    const GrownTree without = train(learner(), plain, TreeType::Cart);
    ASSERT_FALSE(without.root_node().leaf);
    EXPECT_FALSE(without.node(without.root_node().right).leaf);
    std::vector<std::uint32_t> b_rows;
    for (std::uint32_t r = 1; r < 400; r += 2) b_rows.push_back(r);
    const SampledTable b_only(table, b_rows);
    EXPECT_EQ(train(learner(), b_only, TreeType::Cart).nodes().size(), 1u);
    const SampledTable b_plain(plain, b_rows);
    EXPECT_GT(train(learner(), b_plain, TreeType::Cart).splits(), 0u);
}

TEST_P(GrowBinary, RandomizedTreesIgnoreTheSeedWithoutMaxFeatures) {
    const Table table = random_mixed_table(500, 6, 1, learner().targets());
    LearnerOptions a;
    a.seed = 1;
    LearnerOptions b;
    b.seed = 987654321;
    const GrownTree first = train(learner(), table.access(), TreeType::Randomized, a);
    EXPECT_TRUE(first.same_structure(train(learner(), table.access(), TreeType::Randomized, b)));
    EXPECT_GT(first.splits(), 3u);
    // With max_features the seed picks the candidates.
    a.max_features = 2;
    b.max_features = 2;
    EXPECT_FALSE(train(learner(), table.access(), TreeType::Randomized, a)
                     .same_structure(train(learner(), table.access(), TreeType::Randomized, b)));
}

TEST_P(GrowBinary, MinSamplesLeafAboveHalfTheRowsGivesOneLeaf) {
    const Table table = random_mixed_table(200, 4, 0, learner().targets());
    LearnerOptions options;
    options.min_samples_leaf = 101;
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        const GrownTree tree = train(learner(), table.access(), type, options);
        ASSERT_EQ(tree.nodes().size(), 1u);
        EXPECT_TRUE(tree.root_node().leaf);
    }
    options.min_samples_leaf = 100;
    EXPECT_GT(train(learner(), table.access(), TreeType::Cart, options).splits(), 0u);
}

TEST_P(GrowBinary, DeepChainsDoNotOverflowTheStack) {
    // Distinct values, targets alternating in class (or in sign, growing in
    // size): every learner's best split peels one end row off, node after
    // node, and the tree is a chain about n deep.
    const std::size_t n = 3000;
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (std::size_t i = 0; i < n; ++i) {
        rows.push_back({static_cast<double>(i)});
        const double sign = i % 2 == 0 ? 1.0 : -1.0;
        targets.push_back(learner().classification ? static_cast<double>(i % 2) : sign * static_cast<double>(i));
    }
    const Table table = make_table(rows, targets, 0, NumericBins::fixed(4000));
    LearnerOptions options;
    options.max_depth = 1'000'000;
    const GrownTree tree = train(learner(), table.access(), TreeType::Cart, options);
    EXPECT_GT(tree.splits(), n / 2);
    std::size_t depth = 0;
    for (std::size_t i = tree.root(); !tree.node(i).leaf; ++depth) {
        const NodeInfo& node = tree.node(i);
        i = tree.node(node.left).samples >= tree.node(node.right).samples ? node.left : node.right;
    }
    EXPECT_GT(depth, n / 2);
    for (std::size_t r = 0; r < n; r += 97) EXPECT_EQ(tree.predict(table.access(), r), targets[r]) << "row " << r;
    EXPECT_EQ(tree.root(), tree.nodes().size() - 1);
}

TEST_P(GrowBinary, TiesGoToTheLaterCandidate) {
    // f0 and f1 are identical: equal scores everywhere, so f1 splits at the
    // threshold f0 would have used.
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 20; ++i) {
        rows.push_back({static_cast<double>(i), static_cast<double>(i)});
        targets.push_back(i < 8 ? 0 : 1);
    }
    const Table table = make_table(rows, targets);
    const GrownTree tree = train(learner(), table.access(), TreeType::Cart);
    ASSERT_FALSE(tree.root_node().leaf);
    EXPECT_EQ(tree.root_node().feature, 1u);
    EXPECT_EQ(tree.root_node().threshold, table.access().binned_value(0, 7));
}

TEST_P(GrowBinary, CanaryTiedWithARealFeatureWins) {
    // One binary feature and its canary (a shuffled copy). Targets are 1
    // exactly where both are 1, so both split the rows into sides of the
    // same targets: equal scores, and the canary is the later candidate.
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 40; ++i) rows.push_back({i % 2 == 0 ? 1.0 : 0.0});
    const Table probe = make_table(rows, std::vector<double>(40, 0.0), 1);
    std::vector<double> targets(40);
    std::vector<std::vector<double>> canary_rows;
    for (std::size_t r = 0; r < 40; ++r) {
        const auto canary = probe.access().binned_value(1, r);
        targets[r] = probe.access().binned_value(0, r) == 1 && canary == 1 ? 1.0 : 0.0;
        canary_rows.push_back({static_cast<double>(canary)});
    }
    const Table table = make_table(rows, targets, 1);
    ASSERT_TRUE(table.access().is_canary_binned_feature(1));
    for (std::size_t r = 0; r < 40; ++r) ASSERT_EQ(table.access().binned_value(1, r), probe.access().binned_value(1, r));

    // The real feature alone and the canary's column alone split with the
    // same gain...
    const Table plain = make_table(rows, targets, 0);
    const Table canary_alone = make_table(canary_rows, targets, 0);
    const GrownTree real_tree = train(learner(), plain.access(), TreeType::Cart, {.max_depth = 1});
    const GrownTree canary_tree = train(learner(), canary_alone.access(), TreeType::Cart, {.max_depth = 1});
    ASSERT_EQ(real_tree.nodes().size(), 3u);
    ASSERT_EQ(canary_tree.nodes().size(), 3u);
    EXPECT_GT(real_tree.root_node().gain, 0.0);
    EXPECT_EQ(real_tree.root_node().gain, canary_tree.root_node().gain);
    // ...so with both, the canary wins the tie and the root is a leaf.
    EXPECT_EQ(train(learner(), table.access(), TreeType::Cart).nodes().size(), 1u);
}

// ---------------------------------------------------------------------------
// Histogram work: only the root and the smaller child of each split are
// scanned; the larger child is its parent minus the smaller one.

template <class Stats, class Learner>
HistogramCounters grow_and_count(const TableAccess& table, Stats stats, std::span<const typename Stats::Value> values,
                                 Learner& learner, TreeType type, std::size_t threads, const LearnerOptions& options,
                                 std::vector<RowIndex>& rows, std::vector<typename Learner::Node>& nodes,
                                 std::size_t& root) {
    HistogramSearch<Stats> search(table, stats, values, threads, options.max_depth);
    BinaryGrowthResult<typename Learner::Node> grown =
        BinaryGrower(table, type, threads, options, learner, search, rows).grow();
    nodes = std::move(grown.nodes);
    root = grown.root;
    return search.counters();
}

class HistogramWork : public ::testing::TestWithParam<LearnerCase> {};

// The learners that search histograms (Median ranks each node's targets).
INSTANTIATE_TEST_SUITE_P(HistogramLearners, HistogramWork,
                         ::testing::Values(kLearners[0], kLearners[1], kLearners[2]),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(HistogramWork, OnlyTheRootAndSmallerChildrenAreScanned) {
    const LearnerCase& learner = GetParam();
    const Table table = random_mixed_table(2000, 13, 0, learner.targets());
    const TableAccess& t = table.access();
    LearnerOptions options;
    options.max_depth = 6;
    options.min_samples_split = 5;
    std::vector<RowIndex> rows(t.n_rows());
    std::iota(rows.begin(), rows.end(), RowIndex{0});

    HistogramCounters counters;
    std::vector<NodeInfo> nodes;
    std::size_t root = 0;
    if (learner.classification) {
        const auto targets = prepare_class_targets(t);
        ASSERT_TRUE(targets.has_value());
        const ClassificationGrowth growth{t,       targets->class_of_row, targets->class_labels.size(), TreeType::Cart,
                                          learner.criterion, 1,           options};
        const TreeStructure tree = grow_binary_classification_tree(growth, rows, &counters);
        const auto& standard = std::get<TreeStructure::Standard>(tree.kind);
        nodes = read_nodes(standard.nodes);
        root = standard.root;
    } else {
        std::vector<double> targets(t.n_rows());
        for (std::size_t r = 0; r < targets.size(); ++r) targets[r] = t.target_value(r);
        RegressionLearner regression(targets, learner.criterion, options);
        std::vector<RegressionTreeNode> grown;
        counters = grow_and_count(t, MomentStats{}, std::span<const double>(targets), regression, TreeType::Cart, 1,
                                  options, rows, grown, root);
        nodes = read_nodes(grown);
    }

    // Which children search (and so need histograms): the learner's rule,
    // read off the grown nodes.
    const auto needs_search = [&](const NodeInfo& node, std::size_t depth) {
        if (node.samples == 0 || depth >= options.max_depth || node.samples < options.min_samples_split) return false;
        return !learner.classification || node.distinct_classes > 1;
    };
    const std::uint64_t features = t.binned_feature_count();
    std::uint64_t updates = t.n_rows() * features;
    std::uint64_t builds = 1;
    std::uint64_t subtractions = 0;
    std::vector<std::pair<std::size_t, std::size_t>> pending = {{root, 0}};
    while (!pending.empty()) {
        const auto [index, depth] = pending.back();
        pending.pop_back();
        const NodeInfo& node = nodes[index];
        if (node.leaf) continue;
        const NodeInfo& left = nodes[node.left];
        const NodeInfo& right = nodes[node.right];
        const bool left_needs = needs_search(left, depth + 1);
        const bool right_needs = needs_search(right, depth + 1);
        if (left_needs || right_needs) {
            const bool built_is_left = left.samples <= right.samples;
            updates += (built_is_left ? left.samples : right.samples) * features;
            builds += 1;
            if (built_is_left ? right_needs : left_needs) subtractions += 1;
        }
        pending.emplace_back(node.left, depth + 1);
        pending.emplace_back(node.right, depth + 1);
    }
    ASSERT_GT(nodes.size(), 15u);
    EXPECT_EQ(counters.updates, updates);
    EXPECT_EQ(counters.builds, builds);
    EXPECT_EQ(counters.subtractions, subtractions);
    EXPECT_GT(counters.subtractions, 0u);
    EXPECT_LE(counters.blocks, options.max_depth + 1);
}

// ---------------------------------------------------------------------------
// The split scan, with a scorer whose gains are a table by left row count

struct TableScorer {
    using Summary = std::uint64_t;  // rows

    std::map<std::uint64_t, double> gain_by_left_rows;
    std::uint64_t min_rows = 1;

    Summary empty() const { return 0; }
    void add(Summary& side, const HistogramCount* slot, std::size_t /*width*/) const { side += slot[0]; }
    Summary total(const FeatureHistogram<ClassCountStats>& histogram) const {
        Summary rows = 0;
        for (std::size_t b = 0; b < histogram.bin_slots(); ++b) rows += histogram.rows(b);
        return rows;
    }
    void rest(const Summary& total, const Summary& left, Summary& right) const { right = total - left; }
    bool qualifies(const Summary& left, const Summary& right) const { return left >= min_rows && right >= min_rows; }
    double gain(const Summary& /*total*/, const Summary& left, const Summary& /*right*/) const {
        return gain_by_left_rows.at(left);
    }
};

TEST(SplitScan, CartKeepsTheFirstStrictlyBestObservedBinButNeverTheLast) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<HistogramCount> rows_by_bin;
        std::map<std::uint64_t, double> gain_by_left_rows;
        std::uint64_t min_rows;
        std::optional<std::uint16_t> threshold;
    };
    const std::vector<Case> cases = {
        // Bins 0 and 2 tie; unobserved bin 1 is skipped; the last observed
        // bin (3) is never asked for its gain.
        {"lowest of tied bins", {1, 0, 2, 3}, {{1, 5.0}, {3, 5.0}}, 1, 0},
        {"strictly larger later bin", {1, 0, 2, 3}, {{1, 5.0}, {3, 6.0}}, 1, 2},
        {"NaN never wins", {1, 2, 2}, {{1, nan}, {3, -1.0}}, 1, 1},
        {"only NaN", {1, 2, 2}, {{1, nan}, {3, nan}}, 1, std::nullopt},
        {"one observed bin", {0, 4, 0}, {}, 1, std::nullopt},
        {"min rows skips the first bin", {1, 2, 3}, {{1, 9.0}, {3, 1.0}}, 2, 1},
        {"min rows above every split", {1, 2, 3}, {{1, 9.0}, {3, 1.0}}, 4, std::nullopt},
    };
    for (const Case& c : cases) {
        const FeatureHistogram<ClassCountStats> histogram{c.rows_by_bin, 1, false};
        const TableScorer scorer{c.gain_by_left_rows, c.min_rows};
        const auto chosen = scan_histogram_split(7, histogram, scorer, SplitSearchRules{});
        ASSERT_EQ(chosen.has_value(), c.threshold.has_value()) << c.name;
        if (!chosen) continue;
        EXPECT_EQ(chosen->threshold_bin, *c.threshold) << c.name;
        EXPECT_EQ(chosen->feature_index, 7u);
        std::uint64_t left = 0;
        for (std::size_t b = 0; b <= *c.threshold; ++b) left += c.rows_by_bin[b];
        EXPECT_EQ(chosen->score, c.gain_by_left_rows.at(left)) << c.name;
    }
}

TEST(SplitScan, BinaryFeatureSplitsFalseFromTrue) {
    const std::vector<HistogramCount> rows_by_bin = {3, 5};
    const FeatureHistogram<ClassCountStats> histogram{rows_by_bin, 1, true};
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        const SplitSearchRules rules{type, kClassifierThresholdSalt, threshold_row_hash(std::vector<RowIndex>{1, 2})};
        const auto chosen = scan_histogram_split(2, histogram, TableScorer{{{3, 0.25}}, 3}, rules);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, (SplitCandidate{2, 0.25, 0}));
        EXPECT_FALSE(scan_histogram_split(2, histogram, TableScorer{{{3, 0.25}}, 4}, rules).has_value());
    }
}

TEST(SplitScan, RandomizedScoresTheOneDrawnObservedBin) {
    // Observed bins 1, 2, 4 and 5; the left side is every observed bin up to
    // the drawn one, and a draw of the last bin leaves nothing on the right.
    const std::vector<HistogramCount> rows_by_bin = {0, 1, 2, 0, 4, 8};
    const FeatureHistogram<ClassCountStats> histogram{rows_by_bin, 1, false};
    const TableScorer scorer{{{1, 0.5}, {3, 1.5}, {7, 2.5}, {15, 3.5}}, 1};
    const std::vector<std::uint16_t> observed = {1, 2, 4, 5};
    std::mt19937_64 gen(3);
    std::map<std::uint16_t, int> drawn;
    for (int trial = 0; trial < 60; ++trial) {
        std::vector<RowIndex> rows(1 + gen() % 20);
        for (auto& r : rows) r = static_cast<RowIndex>(gen() % 1000);
        const ThresholdRowHash hash = threshold_row_hash(rows);
        const std::size_t feature = gen() % 5;
        const auto threshold = choose_random_threshold(observed, feature, kRegressorThresholdSalt, hash);
        ASSERT_TRUE(threshold.has_value());
        ++drawn[*threshold];
        const auto chosen = scan_histogram_split(
            feature, histogram, scorer, SplitSearchRules{TreeType::Randomized, kRegressorThresholdSalt, hash});
        if (*threshold == 5) {
            EXPECT_FALSE(chosen.has_value());
            continue;
        }
        ASSERT_TRUE(chosen.has_value());
        std::uint64_t left = 0;
        for (std::size_t b = 0; b <= *threshold; ++b) left += rows_by_bin[b];
        EXPECT_EQ(*chosen, (SplitCandidate{feature, scorer.gain_by_left_rows.at(left), *threshold}));
    }
    EXPECT_EQ(drawn.size(), observed.size());  // every observed bin was drawn
}

// ---------------------------------------------------------------------------
// Random thresholds

TEST(RandomThreshold, SeedEqualsTheRowByRowHashForEachLearnersSalt) {
    std::mt19937_64 gen(1);
    for (std::size_t n : {0, 1, 2, 17, 1000}) {
        std::vector<RowIndex> rows(n);
        for (auto& r : rows) r = static_cast<RowIndex>(gen());
        const ThresholdRowHash hash = threshold_row_hash(rows);
        for (std::uint64_t salt : {kClassifierThresholdSalt, kRegressorThresholdSalt}) {
            for (std::size_t feature : {0, 3, 200}) {
                std::uint64_t s = ((static_cast<std::uint64_t>(feature) << 32) | salt) ^ n;
                for (RowIndex r : rows) s = s * 0x5851F42D4C957F2Dull + r + 1;
                EXPECT_EQ(random_threshold_seed(feature, salt, hash), s);
                const std::vector<std::uint16_t> candidates = {3, 9, 11};
                SeededRng rng = SeededRng::from_seed(s);
                EXPECT_EQ(choose_random_threshold(candidates, feature, salt, hash), candidates[rng.bounded_u64(3)]);
                EXPECT_EQ(choose_random_threshold({}, feature, salt, hash), std::nullopt);
            }
        }
    }
    EXPECT_NE(kClassifierThresholdSalt, kRegressorThresholdSalt);
}

// ---------------------------------------------------------------------------
// Partition

// The partition rule written the obvious way: swap each left row forward.
template <class GoesLeft>
std::size_t swap_partition(std::span<RowIndex> rows, GoesLeft&& goes_left) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (goes_left(rows[i])) std::swap(rows[i], rows[k++]);
    }
    return k;
}

TEST(Partition, BranchlessPartitionMakesTheSameSwaps) {
    std::mt19937_64 gen(4);
    for (std::size_t n : {0, 1, 2, 7, 100, 1000}) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            std::vector<RowIndex> a(n);
            std::iota(a.begin(), a.end(), RowIndex{0});
            std::shuffle(a.begin(), a.end(), gen);
            std::vector<RowIndex> b = a;
            std::vector<bool> left(n + 1);
            for (std::size_t r = 0; r < n; ++r) {
                left[r] = pattern == 0 ? true : pattern == 1 ? false : pattern == 2 ? gen() % 2 == 0 : r % 3 != 0;
            }
            const auto goes_left = [&](RowIndex r) { return static_cast<bool>(left[r]); };
            const std::size_t ka = swap_partition(std::span<RowIndex>(a), goes_left);
            const std::size_t kb = partition_rows(std::span<RowIndex>(b), goes_left);
            EXPECT_EQ(ka, kb);
            EXPECT_EQ(a, b);
        }
    }
}

TEST(Partition, ByBinMakesTheSameSwapsForEveryStorageKindAndRowMap) {
    // Dense 8- and 16-bit columns, a sparse table's bit and sparse columns,
    // each read directly and through a sample with repeats.
    const Table dense = random_mixed_table(700, 2, 0, Targets::Real, NumericBins::fixed(300));
    const Table sparse = random_sparse_table(700, 3, 0, Targets::Real);
    std::mt19937_64 gen(6);
    std::vector<std::uint32_t> map(900);
    for (auto& m : map) m = static_cast<std::uint32_t>(gen() % 700);
    const SampledTable dense_sample(dense.access(), map);
    const SampledTable sparse_sample(sparse.access(), map);
    for (const TableAccess* table : {&dense.access(), &sparse.access(), static_cast<const TableAccess*>(&dense_sample),
                                     static_cast<const TableAccess*>(&sparse_sample)}) {
        for (std::size_t f = 0; f < table->binned_feature_count(); ++f) {
            const bool binary = table->is_binary_binned_feature(f);
            for (std::uint32_t threshold : {0u, 2u, 150u}) {
                if (binary && threshold != 0) continue;
                std::vector<RowIndex> a(table->n_rows());
                std::iota(a.begin(), a.end(), RowIndex{0});
                std::shuffle(a.begin(), a.end(), gen);
                a.resize(a.size() * 3 / 4);
                std::vector<RowIndex> b = a;
                const std::size_t ka = swap_partition(std::span<RowIndex>(a), [&](RowIndex r) {
                    return binary ? !*table->binned_boolean_value(f, r) : table->binned_value(f, r) <= threshold;
                });
                const std::size_t kb = partition_rows_by_bin(b, table->binned_column_view(f), threshold);
                EXPECT_EQ(ka, kb) << "feature " << f << " threshold " << threshold;
                EXPECT_EQ(a, b) << "feature " << f << " threshold " << threshold;
            }
        }
    }
}

}  // namespace
}  // namespace kestrune
