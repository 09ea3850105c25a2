// The binary grower's behaviours, run over every learner (classification by
// Gini and Entropy, regression by Mean and Median), and the histogram
// search's work under the learners that use it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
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
#include "core/tree/classification_learner.h"
#include "core/tree/classifier.h"
#include "core/tree/grow_binary.h"
#include "core/tree/histogram_search.h"
#include "core/tree/regression_learner.h"
#include "core/tree/regressor.h"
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

// Runs fn on a thread of 128 KiB of stack: a grower that recursed once per
// tree level would overflow it long before the bottom of a chain 3000 deep.
void run_on_small_stack(const std::function<void()>& fn) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
    pthread_t thread;
    const auto run = [](void* f) -> void* {
        (*static_cast<const std::function<void()>*>(f))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&fn)), 0);
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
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
    std::optional<GrownTree> grown;
    run_on_small_stack([&] { grown = train(learner(), table.access(), TreeType::Cart, options); });
    ASSERT_TRUE(grown.has_value());
    const GrownTree& tree = *grown;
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
                                 std::size_t& root,
                                 std::size_t budget_bytes = HistogramSearch<Stats>::kDefaultBudgetBytes) {
    HistogramSearch<Stats> search(table, stats, values, threads, options.max_depth, budget_bytes);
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

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Past its memory budget a growth stops keeping a waiting right child's block
// and rebuilds it from the child's rows when its turn comes. Class counts are
// exact, so the tree cannot change; float moments are never dropped, since a
// rebuilt block would round differently from the subtracted one.
TEST(HistogramBudget, DroppedBlocksAreRebuiltOnlyForExactStatistics) {
    LearnerOptions options;
    options.max_depth = 12;
    options.min_samples_split = 2;
    const auto grow_both = [&](const TableAccess& t, auto stats, auto values, auto& learner) {
        using Learner = std::remove_reference_t<decltype(learner)>;
        std::vector<typename Learner::Node> roomy_nodes, tight_nodes;
        std::size_t roomy_root = 0, tight_root = 0;
        std::vector<RowIndex> rows(t.n_rows());
        std::iota(rows.begin(), rows.end(), RowIndex{0});
        std::vector<RowIndex> rows_again = rows;
        const HistogramCounters roomy =
            grow_and_count(t, stats, values, learner, TreeType::Cart, 1, options, rows, roomy_nodes, roomy_root);
        // One byte: only the minimum of four live blocks is allowed.
        const HistogramCounters tight = grow_and_count(t, stats, values, learner, TreeType::Cart, 1, options,
                                                       rows_again, tight_nodes, tight_root, 1);
        EXPECT_EQ(roomy_nodes, tight_nodes);
        EXPECT_EQ(roomy_root, tight_root);
        EXPECT_EQ(rows, rows_again);
        return std::pair{roomy, tight};
    };

    const Table classes = random_mixed_table(3000, 5, 0, Targets::Classes);
    const TableAccess& c = classes.access();
    const auto targets = prepare_class_targets(c);
    ASSERT_TRUE(targets.has_value());
    ClassificationLearner classifier(targets->class_of_row, targets->class_labels.size(), Criterion::Gini, options);
    const auto [roomy, tight] = grow_both(c, ClassCountStats{targets->class_labels.size()},
                                          std::span<const std::uint32_t>(targets->class_of_row), classifier);
    EXPECT_GT(roomy.blocks, 4u);
    EXPECT_LE(tight.blocks, 5u);
    EXPECT_GT(tight.builds, roomy.builds);

    const Table real = random_mixed_table(3000, 5, 0, Targets::Real);
    const TableAccess& r = real.access();
    std::vector<double> y(r.n_rows());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = r.target_value(i);
    RegressionLearner regressor(y, Criterion::Mean, options);
    const auto [roomy_moments, tight_moments] = grow_both(r, MomentStats{}, std::span<const double>(y), regressor);
    EXPECT_EQ(tight_moments.builds, roomy_moments.builds);
    EXPECT_EQ(tight_moments.blocks, roomy_moments.blocks);
}

}  // namespace
}  // namespace kestrune
