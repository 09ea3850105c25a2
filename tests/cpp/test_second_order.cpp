// The second-order (gradient and hessian) learner: validation and its
// messages, Newton leaves and gains, the canary stop, and determinism, for
// binary and oblivious trees.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bin_table.h"
#include "core/tree/second_order.h"
#include "random_tables.h"

namespace kestrune {
namespace {

using test_fixtures::BinTable;
using test_fixtures::random_mixed_table;
using test_fixtures::Targets;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// score(G, H) written out: 0.5 G^2 / (H + l2).
struct NewtonScore {
    double l2;
    // Returns 0 when H + l2 is not positive, so an all-zero hessian with l2 = 0 scores 0 instead
    // of dividing by zero. For example, g = -4, h = 4, l2 = 1 gives 0.5 * 16 / 5 = 1.6.
    double operator()(double g, double h) const { return h + l2 > 0 ? 0.5 * (g * g) / (h + l2) : 0.0; }
};

// std::get throws std::bad_variant_access unless the tree has the standard node layout, so call it
// only on Cart or Randomized trees.
const RegressionTreeStructure::Standard& standard(const SecondOrderTree& tree) {
    return std::get<RegressionTreeStructure::Standard>(tree.model.structure.kind);
}
// Valid only for trees trained as TreeType::Oblivious; other kinds make std::get throw.
const RegressionTreeStructure::Oblivious& oblivious(const SecondOrderTree& tree) {
    return std::get<RegressionTreeStructure::Oblivious>(tree.model.structure.kind);
}

// Records a failed training as a non-fatal expectation that carries the learner's message, then
// moves the tree out. Use it only where training is expected to succeed.
SecondOrderTree grow(const TableAccess& table, const std::vector<double>& g, const std::vector<double>& h,
                     TreeType type, const SecondOrderOptions& options = {}, std::size_t threads = 1) {
    auto tree = train_second_order_regressor(table, g, h, type, threads, options);
    EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().message());
    return std::move(*tree);
}

TEST(SecondOrderLearner, ValidationRunsInOrderWithExactMessages) {
    const BinTable ten({std::vector<std::uint8_t>(10, 0)}, std::vector<double>(10, 0.0));
    const BinTable empty({std::vector<std::uint8_t>{}}, {});
    const std::vector<double> ones(10, 1.0);
    struct Case {
        const TableAccess* table;
        std::vector<double> g;
        std::vector<double> h;
        SecondOrderOptions options;
        std::string message;
    };
    // Returns a copy of the ten ones with a single entry replaced, so each bad value sits at a
    // known row and every other value is valid.
    const auto with = [&](std::size_t row, double value) {
        std::vector<double> v = ones;
        v[row] = value;
        return v;
    };
    // Two bad settings at once: the expected message names only l2_regularization, so l2 is
    // checked before min_sum_hessian_in_leaf.
    SecondOrderOptions bad_l2;
    bad_l2.l2_regularization = -1.0;
    bad_l2.min_sum_hessian_in_leaf = kNaN;
    // Likewise pairs a bad hessian floor with a NaN gain minimum, so the floor must be checked
    // before min_gain_to_split.
    SecondOrderOptions bad_hessian_floor;
    bad_hessian_floor.min_sum_hessian_in_leaf = -0.5;
    bad_hessian_floor.min_gain_to_split = kNaN;
    SecondOrderOptions bad_gain;
    bad_gain.min_gain_to_split = kInf;
    // Each case also carries faults that later checks would catch, so the exact message pins the
    // order: empty table, gradient length, hessian length, l2, hessian floor, gain minimum,
    // gradient values, hessian finiteness, hessian sign. In the seventh case the bad hessian sits
    // at row 1, before the NaN gradient at row 3, yet the gradient is reported.
    const std::vector<Case> cases = {
        {&empty, {}, {}, bad_l2, "Cannot train on an empty table."},
        // Lengths come before every value check.
        {&ten, std::vector<double>(9, kNaN), ones, bad_l2, "Gradient length mismatch: expected 10 values, found 9."},
        {&ten, ones, std::vector<double>(9, -1.0), bad_l2, "Hessian length mismatch: expected 10 values, found 9."},
        {&ten, with(0, kNaN), with(0, -1.0), bad_l2, "l2_regularization must be finite and non-negative. Found -1."},
        {&ten, with(0, kNaN), ones, bad_hessian_floor,
         "min_sum_hessian_in_leaf must be finite and non-negative. Found -0.5."},
        {&ten, with(0, kNaN), ones, bad_gain, "min_gain_to_split must be finite and non-negative. Found inf."},
        // Every gradient before any hessian.
        {&ten, with(3, kNaN), with(1, -1.0), {}, "Gradients must be finite values. Found NaN at row 3."},
        {&ten, ones, with(4, kInf), {}, "Hessians must be finite values. Found inf at row 4."},
        {&ten, ones, with(2, -0.5), {}, "Hessians must be non-negative. Found -0.5 at row 2."},
    };
    // Cart and Oblivious must fail with the identical message for every case.
    for (const Case& c : cases) {
        for (TreeType type : {TreeType::Cart, TreeType::Oblivious}) {
            const auto tree = train_second_order_regressor(*c.table, c.g, c.h, type, 1, c.options);
            ASSERT_FALSE(tree.has_value()) << c.message;
            EXPECT_EQ(tree.error().message(), c.message);
        }
    }
    // -0.0 is not below zero: accepted as a hessian and as every setting.
    SecondOrderOptions zeros;
    zeros.l2_regularization = -0.0;
    zeros.min_sum_hessian_in_leaf = -0.0;
    zeros.min_gain_to_split = -0.0;
    EXPECT_TRUE(train_second_order_regressor(ten, ones, with(5, -0.0), TreeType::Cart, 1, zeros).has_value());
}

// Rows 0..7: f0 = row / 4 separates gradients -1 (left) from +3 (right);
// hessians 1. With l2 = 1: left G = -4, H = 4, value 4/5; right G = 12,
// H = 4, value -12/5; gain 0.5 (16/5 + 144/5) - 0.5 * 64/9.
TEST(SecondOrderLearner, NewtonLeavesAndGainOfOneSplit) {
    // One feature with bins 0 0 0 0 1 1 1 1; threshold bin 0 sends rows with bin <= 0 to the left.
    const BinTable table({{0, 0, 0, 0, 1, 1, 1, 1}}, std::vector<double>(8, 0.0));
    const std::vector<double> g = {-1, -1, -1, -1, 3, 3, 3, 3};
    const std::vector<double> h(8, 1.0);
    SecondOrderOptions options;
    options.max_depth = 1;
    // With the default l2 of 1: 1.6 + 14.4 - 0.5 * 64 / 9 ≈ 3.556, so the gain ≈ 12.444. The
    // parent sums are G = 8 and H = 8.
    const double gain = (0.5 * (4.0 * 4.0) / 5.0 + 0.5 * (12.0 * 12.0) / 5.0) - 0.5 * (8.0 * 8.0) / 9.0;
    // With one feature and a single usable threshold, Randomized has only one candidate and must
    // match Cart.
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        const SecondOrderTree tree = grow(table, g, h, type, options);
        const auto& nodes = standard(tree).nodes;
        const auto& root = std::get<RegressionTreeNode::BinarySplit>(nodes[standard(tree).root].kind);
        EXPECT_EQ(root.threshold_bin, 0u);
        EXPECT_DOUBLE_EQ(root.gain, gain);
        // The root's impurity is the parent score, 0.5 * G^2 / (H + l2) with G = 8 and H = 8.
        EXPECT_DOUBLE_EQ(root.impurity, 0.5 * 64.0 / 9.0);
        // Second-order trees carry no variances, on nodes or leaves.
        EXPECT_FALSE(root.variance.has_value());
        const auto& left = std::get<RegressionTreeNode::Leaf>(nodes[root.left_child].kind);
        const auto& right = std::get<RegressionTreeNode::Leaf>(nodes[root.right_child].kind);
        // Each leaf value is -G / (H + l2): left -(-4) / 5 = 0.8, right -12 / 5 = -2.4.
        EXPECT_DOUBLE_EQ(left.value, 4.0 / 5.0);
        EXPECT_DOUBLE_EQ(right.value, -12.0 / 5.0);
        EXPECT_EQ(left.sample_count, 4u);
        EXPECT_FALSE(left.variance.has_value());
        EXPECT_EQ(tree.model.criterion, Criterion::Mean);
        EXPECT_FALSE(tree.root_canary_stop);
    }
    // Depth 1 gives one level, and its two leaves are stored in order: left, then right.
    const SecondOrderTree level = grow(table, g, h, TreeType::Oblivious, options);
    const auto& levels = oblivious(level).levels;
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_DOUBLE_EQ(levels[0].gain, gain);
    // A level's impurity is the summed score of the leaves it creates.
    EXPECT_DOUBLE_EQ(levels[0].impurity, 0.5 * 16.0 / 5.0 + 0.5 * 144.0 / 5.0);
    EXPECT_EQ(oblivious(level).leaf_values, (std::vector<double>{4.0 / 5.0, -12.0 / 5.0}));
    EXPECT_EQ(oblivious(level).leaf_variances, (std::vector<std::optional<double>>(2)));
}

TEST(SecondOrderLearner, NoSplitWithoutHessianOrGainAboveTheMinimum) {
    const BinTable table({{0, 0, 0, 0, 1, 1, 1, 1}}, std::vector<double>(8, 0.0));
    const std::vector<double> g = {-1, -1, -1, -1, 3, 3, 3, 3};
    for (TreeType type : {TreeType::Cart, TreeType::Oblivious}) {
        // All hessians 0 (zero weights): the root is a leaf with value 0.
        const SecondOrderTree no_hessian = grow(table, std::vector<double>(8, 0.0), std::vector<double>(8, 0.0), type);
        // Gradients all 0: every gain is exactly 0, and 0 is not above 0.
        const SecondOrderTree flat = grow(table, std::vector<double>(8, 0.0), std::vector<double>(8, 1.0), type);
        SecondOrderOptions high;
        // 1e6 is far above the ≈12.44 gain of the only split, so the root stays a leaf.
        high.min_gain_to_split = 1e6;
        const SecondOrderTree below = grow(table, g, std::vector<double>(8, 1.0), type, high);
        // min_sum_hessian_in_leaf above either side's hessian sum (4).
        SecondOrderOptions heavy;
        heavy.min_sum_hessian_in_leaf = 4.5;
        const SecondOrderTree light = grow(table, g, std::vector<double>(8, 1.0), type, heavy);
        // For each of the four trees the root must stay one leaf: no levels for Oblivious, one
        // node for the others.
        for (const SecondOrderTree* tree : {&no_hessian, &flat, &below, &light}) {
            if (type == TreeType::Oblivious) {
                EXPECT_TRUE(oblivious(*tree).levels.empty());
                ASSERT_EQ(oblivious(*tree).leaf_values.size(), 1u);
            } else {
                ASSERT_EQ(standard(*tree).nodes.size(), 1u);
            }
        }
        // With G = 0 and H = 0 the Newton value is -0 / (0 + l2). EXPECT_EQ compares with ==, so
        // -0.0 also passes.
        const double value = type == TreeType::Oblivious
                                 ? oblivious(no_hessian).leaf_values[0]
                                 : std::get<RegressionTreeNode::Leaf>(standard(no_hessian).nodes[0].kind).value;
        EXPECT_EQ(value, 0.0);
    }
}

// One real feature f0 and its canary copy (column 1). When the canary
// separates the gradients and f0 does not, the canary wins the root: a
// one-leaf tree and root_canary_stop. When f0 wins the root and the canary
// explains what is left, the canary only stops growth below the root.
TEST(SecondOrderLearner, CanaryAtTheRootStopsAndIsReported) {
    // Rows 0-3 carry gradient -2 and rows 4-7 carry +2.
    const std::vector<double> g = {-2, -2, -2, -2, 2, 2, 2, 2};
    const std::vector<double> h(8, 1.0);
    // Column 0 alternates bins, so each side gets G = -2 - 2 + 2 + 2 = 0 and a gain of 0. Column 1
    // splits G into -8 and +8, so the canary has the only positive gain.
    const BinTable canary_wins({{0, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 0, 0, 1, 1, 1, 1}}, std::vector<double>(8, 0.0), 1);
    for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
        const SecondOrderTree tree = grow(canary_wins, g, h, type);
        EXPECT_TRUE(tree.root_canary_stop) << to_text(type);
        if (type == TreeType::Oblivious) {
            EXPECT_TRUE(oblivious(tree).levels.empty());
        } else {
            EXPECT_EQ(standard(tree).nodes.size(), 1u);
        }
    }
    // The real feature wins the root; below it the canary explains the rest.
    const std::vector<double> g2 = {-2, -2, -1, -1, 2, 2, 3, 3};
    const BinTable real_first({{0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 1, 1, 0, 0, 1, 1}}, std::vector<double>(8, 0.0), 1);
    SecondOrderOptions options;
    // Lifts the hessian floor so the child splits, each side with hessian sum 2, are candidates
    // and the canary can win them.
    options.min_sum_hessian_in_leaf = 0.0;
    for (TreeType type : {TreeType::Cart, TreeType::Oblivious}) {
        const SecondOrderTree tree = grow(real_first, g2, h, type, options);
        EXPECT_FALSE(tree.root_canary_stop) << to_text(type);
        if (type == TreeType::Oblivious) {
            ASSERT_EQ(oblivious(tree).levels.size(), 1u);
            EXPECT_EQ(oblivious(tree).levels[0].feature_index, 0u);
        } else {
            // Root plus two leaves: the canary's wins below the root leave both children as
            // leaves.
            EXPECT_EQ(standard(tree).nodes.size(), 3u);
        }
    }
}

// The root of a depth-1 Cart tree against every (feature, threshold) scored
// from sums over the rows: the largest gain (first bin of a feature, later
// feature on ties), its Newton leaves.
TEST(SecondOrderLearner, RootSplitIsTheBestOfEveryThresholdScoredFromTheRows) {
    const Table table = random_mixed_table(500, 23, 0, Targets::Real);
    const TableAccess& t = table.access();
    std::vector<double> g(t.n_rows()), h(t.n_rows());
    for (std::size_t r = 0; r < g.size(); ++r) {
        // Maps each target to a gradient of 2y - 1.
        g[r] = 2.0 * t.target_value(r) - 1.0;
        // Hessians cycle through 0.10 to 0.16 with r % 7, so sums and leaf values depend on the
        // hessians and not only on row counts.
        h[r] = 0.1 + 0.01 * static_cast<double>(r % 7);
    }
    SecondOrderOptions options;
    options.max_depth = 1;
    options.min_samples_leaf = 5;
    // Scores with the default l2_regularization, the same setting the learner uses.
    const NewtonScore score{options.l2_regularization};
    double best_gain = -kInf;
    std::size_t best_feature = 0;
    std::uint16_t best_bin = 0;
    double left_value = 0, right_value = 0;
    for (std::size_t f = 0; f < t.binned_feature_count(); ++f) {
        std::uint16_t top = 0;
        // top is the highest bin present; thresholds run below it so at least one bin always lies
        // on the right.
        for (std::size_t r = 0; r < t.n_rows(); ++r) top = std::max(top, t.binned_value(f, r));
        double feature_best = -kInf;
        for (std::uint16_t b = 0; b < top; ++b) {
            double gl = 0, hl = 0, gr = 0, hr = 0;
            std::size_t nl = 0, nr = 0;
            for (std::size_t r = 0; r < t.n_rows(); ++r) {
                if (t.binned_value(f, r) <= b) {
                    gl += g[r], hl += h[r], ++nl;
                } else {
                    gr += g[r], hr += h[r], ++nr;
                }
            }
            // Mirrors min_samples_leaf = 5 and the hessian floor: thresholds that leave a side too
            // small are skipped, not scored.
            if (nl < 5 || nr < 5 || hl < options.min_sum_hessian_in_leaf || hr < options.min_sum_hessian_in_leaf) continue;
            const double gain = score(gl, hl) + score(gr, hr) - score(gl + gr, hl + hr);
            // A threshold must beat this feature's best by 1e-9, so within a feature the first bin
            // keeps a tie. Across features, >= best - 1e-9 lets a later feature take the tie.
            if (gain > feature_best + 1e-9) {
                feature_best = gain;
                if (gain >= best_gain - 1e-9) {
                    best_gain = gain, best_feature = f, best_bin = b;
                    // The leaf values use the default l2 of 1 in the denominator: -G / (H + 1).
                    left_value = -gl / (hl + 1.0), right_value = -gr / (hr + 1.0);
                }
            }
        }
    }
    const SecondOrderTree tree = grow(t, g, h, TreeType::Cart, options);
    const auto& nodes = standard(tree).nodes;
    const auto& root = std::get<RegressionTreeNode::BinarySplit>(nodes[standard(tree).root].kind);
    EXPECT_EQ(root.feature_index, best_feature);
    EXPECT_EQ(root.threshold_bin, best_bin);
    // The tolerance is relative to the gain, since summation order may differ from the learner's.
    EXPECT_NEAR(root.gain, best_gain, 1e-9 * std::fabs(best_gain));
    EXPECT_NEAR(std::get<RegressionTreeNode::Leaf>(nodes[root.left_child].kind).value, left_value, 1e-12);
    EXPECT_NEAR(std::get<RegressionTreeNode::Leaf>(nodes[root.right_child].kind).value, right_value, 1e-12);
}

TEST(SecondOrderLearner, SameTreeOnOneTwoAndEightThreads) {
    const Table table = random_mixed_table(3000, 17, 0, Targets::Real);
    const TableAccess& t = table.access();
    // A fixed seed makes the gradients and hessians the same on every run.
    std::mt19937_64 gen(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> weight(0.05, 0.25);
    std::vector<double> g(t.n_rows()), h(t.n_rows());
    for (std::size_t r = 0; r < g.size(); ++r) {
        g[r] = t.target_value(r) - 0.5 + 0.1 * normal(gen);
        h[r] = weight(gen);
    }
    for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
        // Runs with max_features unset and set to 4. With 4, feature sampling comes from seed 11
        // and must not depend on the thread count.
        for (std::optional<std::uint64_t> max_features : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{4}}) {
            SecondOrderOptions options;
            options.max_depth = 6;
            options.max_features = max_features;
            options.seed = 11;
            const SecondOrderTree one = grow(t, g, h, type, options, 1);
            const std::size_t nodes = type == TreeType::Oblivious ? oblivious(one).levels.size()
                                                                  : standard(one).nodes.size();
            // More than two nodes or levels, so the comparison covers a grown tree and not a
            // trivial one.
            EXPECT_GT(nodes, 2u) << to_text(type);
            for (std::size_t threads : {2u, 8u}) {
                const SecondOrderTree many = grow(t, g, h, type, options, threads);
                // The whole model must match the single-threaded one exactly, not merely within a
                // tolerance.
                EXPECT_EQ(one.model, many.model) << to_text(type) << " threads " << threads;
                EXPECT_EQ(one.root_canary_stop, many.root_canary_stop);
            }
        }
    }
}

}  // namespace
}  // namespace kestrune
