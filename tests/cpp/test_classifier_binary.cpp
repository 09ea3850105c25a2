// Classification trees grown by the binary grower (Cart, Randomized): node
// for node equal to a naive grower, the class-count scorer, class labels,
// leaves, probabilities and target errors. Behaviours every learner shares
// are in test_grow_binary.cpp, histograms in test_histogram.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "core/ensemble/table_views.h"
#include "core/tree/candidates.h"
#include "core/tree/class_targets.h"
#include "core/tree/classification_learner.h"
#include "core/tree/classifier.h"
#include "core/tree/criteria.h"
#include "core/tree/histogram_search.h"
#include "core/tree/threshold_scan.h"
#include "data/seeded_rng.h"
#include "data/table.h"
#include "data/total_order.h"
#include "random_tables.h"

namespace kestrune {
namespace {

// ---------------------------------------------------------------------------
// Helpers

using test_fixtures::make_table;
using test_fixtures::Targets;

// std::get throws bad_variant_access if the structure is not Standard, which fails the calling
// test.
const TreeStructure::Standard& standard(const TreeStructure& structure) {
    return std::get<TreeStructure::Standard>(structure.kind);
}
const TreeStructure::Standard& standard(const DecisionTreeClassifier& model) { return standard(model.structure); }

// Defaults to one thread and Gini. A training error is recorded as a non-fatal test failure
// through EXPECT_TRUE.
DecisionTreeClassifier train(const TableAccess& table, TreeType type, const LearnerOptions& options = {},
                             std::size_t threads = 1, Criterion criterion = Criterion::Gini) {
    auto model = train_classifier(table, type, criterion, threads, options);
    EXPECT_TRUE(model.has_value());
    return std::move(*model);
}

// Counts only BinarySplit nodes; leaves are excluded.
std::size_t split_count(const TreeStructure::Standard& tree) {
    return static_cast<std::size_t>(std::count_if(tree.nodes.begin(), tree.nodes.end(), [](const TreeNode& node) {
        return std::holds_alternative<TreeNode::BinarySplit>(node.kind);
    }));
}

// A three-class target over mixed numeric and 0/1 columns.
Table random_mixed_table(std::size_t n_rows, std::uint64_t seed, std::size_t canaries,
                         NumericBins bins = NumericBins::automatic()) {
    // Forwards to the shared fixture with class targets, for example three classes over mixed
    // numeric and 0/1 columns.
    return test_fixtures::random_mixed_table(n_rows, seed, canaries, Targets::Classes, bins);
}

Table random_sparse_table(std::size_t n_rows, std::uint64_t seed, std::size_t canaries) {
    return test_fixtures::random_sparse_table(n_rows, seed, canaries, Targets::Classes);
}

// ---------------------------------------------------------------------------
// Naive reference

// The growth rules written out as plainly as possible: per-cell table reads, fresh
// histograms at every node, the threshold seed hashed row by row.
class NaiveBinaryGrower {
public:
    // Holds references to the table and to the class-per-row vector, so both must outlive the
    // grower. Class indices must be below n_classes because counts_of indexes by them.
    NaiveBinaryGrower(const TableAccess& table, const std::vector<std::uint32_t>& class_of_row, std::size_t n_classes,
                      TreeType type, Criterion criterion, const LearnerOptions& options)
        : t_(table), cls_(class_of_row), c_(n_classes), type_(type), criterion_(criterion), o_(options) {}

    // build appends children before their parent, so the root is the last node pushed. grow moves
    // nodes_ out, so each instance is grown once.
    TreeStructure grow(std::vector<RowIndex>& rows) {
        const std::size_t root = build(rows, 0);
        return TreeStructure{TreeStructure::Standard{std::move(nodes_), root}};
    }

private:
    // Tallies rows per class index.
    ClassCounts counts_of(std::span<const RowIndex> rows) const {
        ClassCounts counts(c_, 0);
        for (RowIndex r : rows) ++counts[cls_[r]];
        return counts;
    }

    // Returns the best split of feature f over these rows, or nullopt when no threshold leaves
    // both sides at least min_samples_leaf rows.
    std::optional<SplitCandidate> score(std::size_t f, std::span<const RowIndex> rows,
                                              const ClassCounts& parent) const {
        const std::uint64_t n = rows.size();
        const double parent_impurity = impurity(parent, n, criterion_);
        auto qualify_and_score = [&](const ClassCounts& left, std::uint64_t nl, std::uint16_t threshold)
            -> std::optional<SplitCandidate> {
            // The leaf-size rule is checked on both sides, so a cut that sends every row to one
            // side survives only when min_samples_leaf is 0.
            const std::uint64_t nr = n - nl;
            if (nl < o_.min_samples_leaf || nr < o_.min_samples_leaf) return std::nullopt;
            ClassCounts right(c_);
            // Right-side counts are derived from the parent instead of being recounted.
            for (std::size_t k = 0; k < c_; ++k) right[k] = parent[k] - left[k];
            const double s = binary_split_score(parent_impurity, n, nl, impurity(left, nl, criterion_), nr,
                                                impurity(right, nr, criterion_));
            return SplitCandidate{f, s, threshold};
        };
        // A binary feature has a single split, false rows left and true rows right, reported as
        // threshold bin 0.
        if (t_.is_binary_binned_feature(f)) {
            ClassCounts left(c_, 0);
            std::uint64_t nl = 0;
            for (RowIndex r : rows) {
                if (!*t_.binned_boolean_value(f, r)) {
                    ++left[cls_[r]];
                    ++nl;
                }
            }
            return qualify_and_score(left, nl, 0);
        }
        // Fresh per-bin class counts over the whole bin range; the observed bins are then listed
        // in ascending order.
        std::vector<ClassCounts> bins(t_.numeric_bin_cap(), ClassCounts(c_, 0));
        std::vector<bool> seen(t_.numeric_bin_cap(), false);
        for (RowIndex r : rows) {
            ++bins[t_.binned_value(f, r)][cls_[r]];
            seen[t_.binned_value(f, r)] = true;
        }
        std::vector<std::uint16_t> observed;
        for (std::size_t b = 0; b < bins.size(); ++b) {
            if (seen[b]) observed.push_back(static_cast<std::uint16_t>(b));
        }
        ClassCounts left(c_, 0);
        std::uint64_t nl = 0;
        // Cart tries a cut after every observed bin except the last, since cutting after the last
        // bin would put every row on the left.
        if (type_ == TreeType::Cart) {
            if (observed.size() < 2) return std::nullopt;
            std::optional<SplitCandidate> best;
            for (std::size_t i = 0; i + 1 < observed.size(); ++i) {
                for (std::size_t k = 0; k < c_; ++k) {
                    left[k] += bins[observed[i]][k];
                    nl += bins[observed[i]][k];
                }
                const auto candidate = qualify_and_score(left, nl, observed[i]);
                // A strict > keeps the earliest of equally scored thresholds, and the first
                // candidate is taken only if its score is not NaN.
                if (candidate && (best ? candidate->score > best->score : !std::isnan(candidate->score))) {
                    best = candidate;
                }
            }
            return best;
        }
        if (observed.empty()) return std::nullopt;
        // Randomized draws its threshold from a seed built from the feature index and node size,
        // then folded with every row id in order. Thus the threshold depends on which rows reach
        // the node and in what order.
        std::uint64_t s = ((static_cast<std::uint64_t>(f) << 32) | 0xC1A551F1ull) ^ n;
        for (RowIndex r : rows) s = s * 0x5851F42D4C957F2Dull + r + 1;
        SeededRng rng = SeededRng::from_seed(s);
        // Picks one observed bin uniformly. Unlike Cart, this can be the last observed bin; that
        // sends every row left, which the leaf-size check rejects when min_samples_leaf is at
        // least 1.
        const std::uint16_t threshold = observed[rng.bounded_u64(observed.size())];
        // Left side is every bin up to and including the threshold.
        for (std::size_t b = 0; b <= threshold; ++b) {
            for (std::size_t k = 0; k < c_; ++k) {
                left[k] += bins[b][k];
                nl += bins[b][k];
            }
        }
        return qualify_and_score(left, nl, threshold);
    }

    std::size_t build(std::span<RowIndex> rows, std::size_t depth) {
        ClassCounts counts = counts_of(rows);
        const std::size_t n = rows.size();
        auto leaf = [&] {
            nodes_.push_back(TreeNode{TreeNode::Leaf{majority_class(counts), n, counts}});
            return nodes_.size() - 1;
        };
        // Stop on an empty node, at the depth limit, or when the node has fewer than
        // min_samples_split rows.
        if (n == 0 || depth >= o_.max_depth || n < o_.min_samples_split) return leaf();
        // A node whose rows all share one class becomes a leaf without scoring any feature.
        if (std::all_of(rows.begin(), rows.end(), [&](RowIndex r) { return cls_[r] == cls_[rows[0]]; })) {
            return leaf();
        }
        // This per-node hash mixes depth, the learner seed and each row id. It only decides the
        // feature subset when max_features is set.
        std::uint64_t h = std::rotl(static_cast<std::uint64_t>(depth) * 0x9E3779B97F4A7C15ull, 11) ^ o_.seed ^
                          0xC1A55EEDull;
        for (RowIndex r : rows) h = (h * 0xA0761D6478BD642Full) ^ (static_cast<std::uint64_t>(r) + 0xE7037ED1A0B428DBull);
        std::vector<std::size_t> candidates(t_.binned_feature_count());
        std::iota(candidates.begin(), candidates.end(), std::size_t{0});
        // Without max_features, every feature is scored in index order.
        if (o_.max_features) candidates = sample_feature_subset(t_.binned_feature_count(), *o_.max_features, h);
        std::optional<SplitCandidate> best;
        for (std::size_t f : candidates) {
            const auto candidate = score(f, rows, counts);
            // Scores are compared through total_order_key with >=, so on equal keys the later
            // feature index replaces the earlier one.
            if (candidate && (!best || total_order_key(candidate->score) >= total_order_key(best->score))) {
                best = candidate;
            }
        }
        // If a canary column has the best score, the node becomes a leaf instead of splitting on
        // it. The same happens when the best score is not positive, which includes NaN.
        if (!best || t_.is_canary_binned_feature(best->feature_index) || !(best->score > 0)) return leaf();
        const double node_impurity = impurity(counts, n, criterion_);
        const std::size_t f = best->feature_index;
        // partition_rows reorders rows in place, left rows first, and returns the left count k.
        // The test below expects the real grower to leave rows in exactly this order.
        const std::size_t k = partition_rows(rows, [&](RowIndex r) {
            if (t_.is_binary_binned_feature(f)) return !*t_.binned_boolean_value(f, r);
            return t_.binned_value(f, r) <= best->threshold_bin;
        });
        // Post-order numbering: in a depth-one tree the left leaf is 0, the right leaf is 1 and
        // the split is 2.
        const std::size_t left = build(rows.first(k), depth + 1);
        const std::size_t right = build(rows.subspan(k), depth + 1);
        nodes_.push_back(TreeNode{TreeNode::BinarySplit{f, best->threshold_bin, left, right, n, node_impurity,
                                                        best->score, counts}});
        return nodes_.size() - 1;
    }

    const TableAccess& t_;
    const std::vector<std::uint32_t>& cls_;
    std::size_t c_;
    TreeType type_;
    Criterion criterion_;
    // Options are copied, while the table and class vector are referenced.
    LearnerOptions o_;
    std::vector<TreeNode> nodes_;
};

// ---------------------------------------------------------------------------
// Scoring from class-count histograms

ClassTally tally(ClassCounts counts) {
    // The tally carries the total row count alongside the per-class counts.
    const std::uint64_t rows = std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
    return ClassTally{std::move(counts), rows};
}

// The score of a split into these class counts, from the definition.
double split_score(const ClassCounts& left, const ClassCounts& right, Criterion criterion) {
    // Parent impurity minus the size-weighted child impurities. For left {2,0} and right {2,4}
    // under Gini: 0.5 - (2/8 * 0 + 6/8 * 4/9) = 1/6.
    ClassCounts parent(left.size());
    for (std::size_t k = 0; k < left.size(); ++k) parent[k] = left[k] + right[k];
    const std::uint64_t nl = std::accumulate(left.begin(), left.end(), std::uint64_t{0});
    const std::uint64_t nr = std::accumulate(right.begin(), right.end(), std::uint64_t{0});
    const double n = static_cast<double>(nl + nr);
    return impurity(parent, nl + nr, criterion) -
           (static_cast<double>(nl) / n * impurity(left, nl, criterion) +
            static_cast<double>(nr) / n * impurity(right, nr, criterion));
}

TEST(ClassScoring, CartKeepsTheFirstBestBinAndNeverTheLastObserved) {
    // Two classes, bins 0..3; rows: bin 0 {2,0}, bin 1 {0,2}, bin 2 {2,0}, bin 3 {0,2}.
    const std::vector<HistogramCount> cells = {2, 0, 0, 2, 2, 0, 0, 2};
    // Cells are laid out bin by bin, with one count per class: bin b, class k is at b * 2 + k. The
    // false flag marks a numeric feature.
    const FeatureHistogram<ClassCountStats> histogram{cells, 2, false};
    const ClassTally node = tally({4, 4});
    // The last argument is the minimum leaf size; 1 lets any non-empty side qualify.
    const ClassScorer scorer(node, Criterion::Gini, 1);
    EXPECT_EQ(scorer.parent_impurity(), 0.5);
    const auto best = scan_histogram_split(0, histogram, scorer, SplitSearchRules{});
    ASSERT_TRUE(best.has_value());
    // Thresholds 0 (left {2,0}) and 2 (left {4,2}) score equally by symmetry;
    // the lower bin wins.
    const double at0 = split_score({2, 0}, {2, 4}, Criterion::Gini);
    const double at2 = split_score({4, 2}, {0, 2}, Criterion::Gini);
    ASSERT_EQ(at0, at2);
    EXPECT_EQ(best->threshold_bin, 0);
    EXPECT_NEAR(best->score, at0, 1e-15);
    // The even split {2,2}/{2,2} scores 0, so the chosen cut is a real gain.
    EXPECT_GT(best->score, split_score({2, 2}, {2, 2}, Criterion::Gini));

    // Only one observed bin: no candidate.
    const std::vector<HistogramCount> one_bin = {0, 0, 3, 5, 0, 0, 0, 0};
    const ClassTally single = tally({3, 5});
    EXPECT_FALSE(scan_histogram_split(0, FeatureHistogram<ClassCountStats>{one_bin, 2, false},
                                      ClassScorer(single, Criterion::Gini, 1), SplitSearchRules{})
                     .has_value());
    // min_samples_leaf larger than any side: no candidate.
    EXPECT_FALSE(
        scan_histogram_split(0, histogram, ClassScorer(node, Criterion::Gini, 5), SplitSearchRules{}).has_value());
}

TEST(ClassScoring, BinaryFeatureUsesFalseLeftAndTrueRight) {
    // The false bin holds {3,1} and the true bin holds {0,4}.
    const std::vector<HistogramCount> cells = {3, 1, 0, 4};
    const FeatureHistogram<ClassCountStats> histogram{cells, 2, true};
    const ClassTally node = tally({3, 5});
    // A binary feature has one threshold, so the Randomized draw cannot change the result.
    const SplitSearchRules rules{TreeType::Randomized, kClassifierThresholdSalt, {}};
    for (Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
        const auto candidate = scan_histogram_split(7, histogram, ClassScorer(node, criterion, 1), rules);
        ASSERT_TRUE(candidate.has_value());
        EXPECT_EQ(candidate->feature_index, 7u);
        EXPECT_EQ(candidate->threshold_bin, 0);
        EXPECT_NEAR(candidate->score, split_score({3, 1}, {0, 4}, criterion), 1e-15);
        // With a minimum leaf of 5, the false side's 4 rows fail the rule.
        EXPECT_FALSE(scan_histogram_split(7, histogram, ClassScorer(node, criterion, 5), rules).has_value());
    }
}

TEST(ClassScoring, ThreeClassesScoreEveryThresholdAgainstTheNode) {
    // Bins 0, 2 and 5 observed; the best Entropy threshold by brute force.
    const std::vector<HistogramCount> cells = {5, 0, 1, 0, 0, 0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 6};
    const FeatureHistogram<ClassCountStats> histogram{cells, 3, false};
    const ClassTally node = tally({6, 5, 7});
    const auto best = scan_histogram_split(1, histogram, ClassScorer(node, Criterion::Entropy, 1), SplitSearchRules{});
    ASSERT_TRUE(best.has_value());
    const double at0 = split_score({5, 0, 1}, {1, 5, 6}, Criterion::Entropy);
    const double at2 = split_score({6, 4, 1}, {0, 1, 6}, Criterion::Entropy);
    // A tie would have to pick bin 0 under the first-best rule, which this expectation follows.
    EXPECT_EQ(best->threshold_bin, at2 > at0 ? 2 : 0);
    EXPECT_NEAR(best->score, std::max(at0, at2), 1e-12);
}

// ---------------------------------------------------------------------------
// Trees

TEST(BinaryTree, AllEqualTargetsGiveOneLeaf) {
    // A single target value means one class, so the root is a pure leaf.
    const Table table = make_table({{1}, {2}, {3}, {4}}, {7, 7, 7, 7});
    const auto model = train(table.access(), TreeType::Cart);
    EXPECT_EQ(model.class_labels, (std::vector<double>{7.0}));
    const auto& tree = standard(model);
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.root, 0u);
    const auto& leaf = std::get<TreeNode::Leaf>(tree.nodes[0].kind);
    EXPECT_EQ(leaf.class_index, 0u);
    EXPECT_EQ(leaf.sample_count, 4u);
    EXPECT_EQ(leaf.class_counts, (ClassCounts{4}));
}

TEST(BinaryTree, ClassLabelsAreSortedTargets) {
    const Table table = make_table({{1}, {2}, {3}}, {2.0, 1.0, 2.0});
    const auto targets = prepare_class_targets(table.access());
    ASSERT_TRUE(targets.has_value());
    EXPECT_EQ(targets->class_labels, (std::vector<double>{1.0, 2.0}));
    // A row's class is its label's position in the sorted labels: 2.0 maps to 1 and 1.0 maps to 0.
    EXPECT_EQ(targets->class_of_row, (std::vector<std::uint32_t>{1, 0, 1}));
    const auto model = train(table.access(), TreeType::Cart);
    EXPECT_EQ(model.class_labels, (std::vector<double>{1.0, 2.0}));
}

TEST(BinaryTree, MaxDepthOneGivesLeftLeafRightLeafSplit) {
    // Cart on a numeric feature; Randomized on a binary one (its only
    // threshold), so both split once.
    const Table numeric = make_table({{1}, {2}, {3}, {4}, {5}, {6}}, {0, 0, 1, 1, 0, 1}, 0, NumericBins::fixed(128));
    // Rows with 0 have classes {0,0,1}; rows with 1 have classes {1,1,1}.
    const Table binary = make_table({{0}, {0}, {1}, {1}, {0}, {1}}, {0, 0, 1, 1, 1, 1});
    LearnerOptions options;
    options.max_depth = 1;
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        const TableAccess& table = type == TreeType::Cart ? numeric.access() : binary.access();
        const auto model = train(table, type, options);
        const auto& tree = standard(model);
        ASSERT_EQ(tree.nodes.size(), 3u);
        // Post-order numbering puts the root split last, at index 2.
        EXPECT_EQ(tree.root, 2u);
        EXPECT_TRUE(std::holds_alternative<TreeNode::Leaf>(tree.nodes[0].kind));
        EXPECT_TRUE(std::holds_alternative<TreeNode::Leaf>(tree.nodes[1].kind));
        const auto& split = std::get<TreeNode::BinarySplit>(tree.nodes[2].kind);
        EXPECT_EQ(split.left_child, 0u);
        EXPECT_EQ(split.right_child, 1u);
        EXPECT_EQ(split.sample_count, 6u);
        EXPECT_GT(split.gain, 0.0);
    }
    // Cart's best threshold: the bins of 1..6 are 0..5; left {1, 2} is pure.
    const auto cart = train(numeric.access(), TreeType::Cart, options);
    const auto& split = std::get<TreeNode::BinarySplit>(standard(cart).nodes[2].kind);
    EXPECT_EQ(split.threshold_bin, 1);
    EXPECT_EQ(split.class_counts, (ClassCounts{3, 3}));
    // Gini of {3,3} is 1 - 0.25 - 0.25 = 0.5, exactly representable.
    EXPECT_EQ(split.impurity, 0.5);
    EXPECT_EQ(std::get<TreeNode::Leaf>(standard(cart).nodes[0].kind).class_counts, (ClassCounts{2, 0}));
    EXPECT_EQ(std::get<TreeNode::Leaf>(standard(cart).nodes[1].kind).class_counts, (ClassCounts{1, 3}));
    // Randomized on the binary feature: false left, true right.
    const auto randomized = train(binary.access(), TreeType::Randomized, options);
    const auto& bsplit = std::get<TreeNode::BinarySplit>(standard(randomized).nodes[2].kind);
    EXPECT_EQ(bsplit.threshold_bin, 0);
    EXPECT_EQ(std::get<TreeNode::Leaf>(standard(randomized).nodes[0].kind).class_counts, (ClassCounts{2, 1}));
    EXPECT_EQ(std::get<TreeNode::Leaf>(standard(randomized).nodes[1].kind).class_counts, (ClassCounts{0, 3}));
}

TEST(BinaryTree, EqualClassCountsPredictTheFirstClass) {
    // The one feature is constant, so no split exists and the 3/3 tie resolves to class index 0,
    // the smaller label 5.
    const Table table = make_table({{1}, {1}, {1}, {1}, {1}, {1}}, {5, 9, 5, 9, 5, 9});
    const auto model = train(table.access(), TreeType::Cart);
    const auto& tree = standard(model);
    ASSERT_EQ(tree.nodes.size(), 1u);
    const auto& leaf = std::get<TreeNode::Leaf>(tree.nodes[0].kind);
    EXPECT_EQ(leaf.class_counts, (ClassCounts{3, 3}));
    EXPECT_EQ(leaf.class_index, 0u);
    EXPECT_EQ(model.predict_row(table.access(), 0), 5.0);
}

TEST(BinaryTree, MatchesTheNaiveGrowerNodeForNode) {
    const Table dense = random_mixed_table(1200, 9, 1);
    const Table dense16 = random_mixed_table(700, 10, 1, NumericBins::fixed(300));
    const Table sparse = random_sparse_table(900, 11, 2);
    // Both row maps draw with replacement, so the sampled tables repeat rows and the growers must
    // handle duplicate row ids.
    std::vector<std::uint32_t> map(1000);
    std::mt19937_64 gen(12);
    for (auto& m : map) m = static_cast<std::uint32_t>(gen() % 1200);
    const SampledTable mapped(dense.access(), map);
    std::vector<std::uint32_t> sparse_map(600);
    for (auto& m : sparse_map) m = static_cast<std::uint32_t>(gen() % 900);
    const SampledTable sparse_mapped(sparse.access(), sparse_map);

    struct Setting {
        TreeType type;
        Criterion criterion;
        std::optional<std::uint64_t> max_features;
        std::uint64_t max_depth;
        std::uint64_t min_samples_split;
        std::uint64_t min_samples_leaf;
    };
    // The settings include a depth-one tree and a 30-deep tree with min_samples_leaf 0, where Cart
    // may keep cuts that leave a side empty.
    const std::vector<Setting> settings = {
        {TreeType::Cart, Criterion::Gini, std::nullopt, 8, 2, 1},
        {TreeType::Cart, Criterion::Entropy, 4, 12, 10, 3},
        {TreeType::Randomized, Criterion::Gini, std::nullopt, 12, 2, 1},
        {TreeType::Randomized, Criterion::Entropy, 2, 6, 5, 7},
        {TreeType::Cart, Criterion::Gini, std::nullopt, 1, 2, 1},
        {TreeType::Cart, Criterion::Gini, std::nullopt, 30, 2, 0},
    };
    for (const TableAccess* table :
         {&dense.access(), &dense16.access(), &sparse.access(), static_cast<const TableAccess*>(&mapped),
          static_cast<const TableAccess*>(&sparse_mapped)}) {
        const auto targets = prepare_class_targets(*table);
        ASSERT_TRUE(targets.has_value());
        for (const Setting& s : settings) {
            LearnerOptions options;
            options.max_features = s.max_features;
            options.max_depth = s.max_depth;
            options.min_samples_split = s.min_samples_split;
            options.min_samples_leaf = s.min_samples_leaf;
            options.seed = 77;
            std::vector<RowIndex> naive_rows(table->n_rows());
            std::iota(naive_rows.begin(), naive_rows.end(), RowIndex{0});
            // The naive grower partitions naive_rows in place; the real grower's final row order
            // is compared against it below.
            const TreeStructure expected = NaiveBinaryGrower(*table, targets->class_of_row,
                                                             targets->class_labels.size(), s.type, s.criterion,
                                                             options)
                                               .grow(naive_rows);
            // One and two threads must both reproduce the naive tree exactly.
            for (std::size_t threads : {1, 2}) {
                SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(s.type) << " depth " << s.max_depth
                                                << " threads " << threads << " rows " << table->n_rows());
                const ClassificationGrowth growth{*table,     targets->class_of_row, targets->class_labels.size(),
                                                  s.type,     s.criterion,           threads,
                                                  options};
                std::vector<RowIndex> rows(table->n_rows());
                std::iota(rows.begin(), rows.end(), RowIndex{0});
                HistogramCounters counters;
                const TreeStructure grown = grow_binary_classification_tree(growth, rows, &counters);
                EXPECT_EQ(grown, expected);
                // The row list ends partitioned exactly as the naive grower left it.
                EXPECT_EQ(rows, naive_rows);
                EXPECT_LE(counters.blocks, s.max_depth + 2);
            }
        }
    }
}

TEST(BinaryTree, LargeTablesGiveTheSameRowOrderAndTreeOnAnyThreadCount) {
    // Row groups of different widths per thread count, the same counts.
    const Table table = random_mixed_table(150000, 15, 1);
    const auto targets = prepare_class_targets(table.access());
    LearnerOptions options;
    options.max_depth = 4;
    std::vector<RowIndex> reference;
    TreeStructure reference_tree;
    for (std::size_t threads : {1, 2, 3}) {
        const ClassificationGrowth growth{table.access(), targets->class_of_row, targets->class_labels.size(),
                                          TreeType::Cart, Criterion::Entropy,    threads,
                                          options};
        std::vector<RowIndex> rows(150000);
        std::iota(rows.begin(), rows.end(), RowIndex{0});
        TreeStructure tree = grow_binary_classification_tree(growth, rows);
        if (threads == 1) {
            reference = rows;
            reference_tree = std::move(tree);
            // More than three splits ensures the cross-thread comparison covers a real tree, not a
            // stump.
            EXPECT_GT(split_count(standard(reference_tree)), 3u);
        } else {
            EXPECT_EQ(rows, reference) << threads << " threads";
            EXPECT_EQ(tree, reference_tree) << threads << " threads";
        }
    }
}

TEST(BinaryTree, PredictProbaOfALeafWithCountsOneAndThree) {
    // A single-leaf tree whose leaf predicts class 1 from 4 samples with counts {1,3}.
    DecisionTreeClassifier model{TreeType::Cart,
                                 Criterion::Gini,
                                 LearnerOptions{},
                                 {0.0, 1.0},
                                 TreeStructure{TreeStructure::Standard{{TreeNode{TreeNode::Leaf{1, 4, {1, 3}}}}, 0}},
                                 {},
                                 1,
                                 0};
    const Table table = make_table({{0.5}}, {0});
    // Probabilities are class counts over the sample count: 1/4 and 3/4, both exact in binary
    // floating point.
    EXPECT_EQ(model.predict_proba_row(table.access(), 0), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(model.predict_row(table.access(), 0), 1.0);
}

TEST(BinaryTree, PredictionFollowsTheRoutingRule) {
    const Table table = random_mixed_table(800, 14, 0);
    const auto model = train(table.access(), TreeType::Cart);
    const auto& tree = standard(model);
    // Every training row reaches a leaf whose counts include its class.
    const auto targets = prepare_class_targets(table.access());
    std::size_t agree = 0;
    for (std::size_t r = 0; r < table.access().n_rows(); ++r) {
        std::size_t node = tree.root;
        // Walks the tree by hand: a binned value at or below the threshold goes left, otherwise
        // right.
        while (const auto* split = std::get_if<TreeNode::BinarySplit>(&tree.nodes[node].kind)) {
            node = table.access().binned_value(split->feature_index, r) <= split->threshold_bin ? split->left_child
                                                                                                : split->right_child;
        }
        const auto& leaf = std::get<TreeNode::Leaf>(tree.nodes[node].kind);
        // Each row's class must appear in its leaf's counts, since that row was counted there
        // during training.
        EXPECT_GT(leaf.class_counts[targets->class_of_row[r]], 0u);
        if (model.predict_row(table.access(), r) == table.access().target_value(r)) ++agree;
    }
    // More than 70% of training rows must be predicted correctly.
    EXPECT_GT(agree, table.access().n_rows() * 7 / 10);
}

TEST(BinaryTree, EmptyAndNonFiniteTargetsFailBeforeGrowth) {
    const Table empty = make_table({}, {});
    // An empty table fails with EmptyTarget before any growth.
    const auto none = train_classifier(empty.access(), TreeType::Cart, Criterion::Gini, 1, LearnerOptions{});
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(std::holds_alternative<ClassificationTreeError::EmptyTarget>(none.error().kind));
    EXPECT_EQ(none.error().message(), "Cannot train on an empty target vector.");

    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 8; ++i) {
        rows.push_back({static_cast<double>(i)});
        targets.push_back(i % 2);
    }
    // Row 5 holds infinity and row 7 holds NaN; the error reports the first, row 5.
    targets[5] = std::numeric_limits<double>::infinity();
    targets[7] = std::numeric_limits<double>::quiet_NaN();
    const Table table = make_table(rows, targets);
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        // The same error comes back for both tree types and with two threads.
        const auto result = train_classifier(table.access(), type, Criterion::Gini, 2, LearnerOptions{});
        ASSERT_FALSE(result.has_value());
        const auto* invalid = std::get_if<ClassificationTreeError::InvalidTargetValue>(&result.error().kind);
        ASSERT_NE(invalid, nullptr);
        EXPECT_EQ(invalid->row, 5u);
        EXPECT_EQ(invalid->value, std::numeric_limits<double>::infinity());
        EXPECT_EQ(result.error().message(), "Classification targets must be finite values. Found inf at row 5.");
    }
}

}  // namespace
}  // namespace kestrune
