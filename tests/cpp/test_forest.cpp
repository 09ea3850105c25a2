/*
 * Tests for the random forest and the pieces it is built from: the bootstrap sampler, the table
 * views that hide canary columns and remap rows, the configuration checks, and training,
 * out-of-bag scoring and prediction. Synthetic tables come from seeded generators, so every run
 * sees the same rows. A forest member is trained on a sampled view of a canary-free view of the
 * table. MaterializedTable copies such a view into plain storage, so the tests can check that a
 * learner grows the same tree whether it reads through the row map or from a copy. Tests reach
 * training either directly through RandomForest::train or through the general train dispatch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "core/ensemble/bootstrap.h"
#include "core/ensemble/forest.h"
#include "core/ensemble/table_views.h"
#include "core/model/model.h"
#include "core/train.h"
#include "core/tree/classifier.h"
#include "data/seeded_rng.h"
#include "data/table.h"
#include "print_probabilities.h"

namespace kestrune {
namespace {

// ---------------------------------------------------------------------------
// Helpers

Table make_table(const std::vector<std::vector<double>>& rows, std::vector<double> targets, std::size_t canaries = 0,
                 NumericBins bins = NumericBins::automatic()) {
    auto table = Table::with_options(rows, std::move(targets), canaries, bins);
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
}

// Four features (wide numeric, narrow numeric, binary, noise) and a noisy
// rule over the first three, with `classes` labels.
Table classification_table(std::size_t n, std::size_t canaries = 0, std::size_t classes = 3,
                           std::uint64_t seed = 7) {
    // The generator is seeded, and each row draws a, b, c and noise, then the target jitter, in
    // that fixed order. The same n and seed therefore always give the same table, and reordering
    // the draws would change every table built here.
    std::mt19937_64 gen(seed);
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = static_cast<double>(gen() % 100);
        const double b = static_cast<double>(gen() % 7);
        const double c = static_cast<double>(gen() % 2);
        const double noise = static_cast<double>(gen() % 1000) / 10.0;
        rows.push_back({a, b, c, noise});
        // The score lies between 0 and 99 + 60 + 30 + 24 = 213. For example, a = 50, b = 3, c = 1
        // and a jitter of 10 give 120. That is band 3 after dividing by 40, and class 0 after
        // taking it modulo 3.
        const double score = a + 10 * b + 30 * c + static_cast<double>(gen() % 25);
        // The floored bands run from 0 to 5 and are folded onto `classes` labels. A two-class
        // table therefore alternates labels across bands.
        targets.push_back(std::fmod(std::floor(score / 40.0), static_cast<double>(classes)));
    }
    return make_table(rows, std::move(targets), canaries);
}

// The same features with a noisy numeric target.
Table regression_table(std::size_t n, std::size_t canaries = 0, std::uint64_t seed = 9) {
    std::mt19937_64 gen(seed);
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = static_cast<double>(gen() % 100);
        const double b = static_cast<double>(gen() % 7);
        const double c = static_cast<double>(gen() % 2);
        rows.push_back({a, b, c, static_cast<double>(gen() % 1000) / 10.0});
        // For example, a = 40, b = 2, c = 1 and a noise draw of 35 give 20 - 6 + 20 + 3.5 = 37.5.
        // The fourth feature never enters the target.
        targets.push_back(0.5 * a - 3 * b + 20 * c + static_cast<double>(gen() % 100) / 10.0);
    }
    return make_table(rows, std::move(targets), canaries);
}

// Only the algorithm, task and tree count are set. Every other field, including the seed and
// max_features, keeps its TrainConfig default, so tests that rebuild member samples use the
// default forest seed.
TrainConfig forest_config(std::uint64_t n_trees, Task task = Task::Classification) {
    TrainConfig config;
    config.algorithm = TrainAlgorithm::Rf;
    config.task = task;
    config.n_trees = n_trees;
    return config;
}

// The streamed error message is evaluated only when the expectation fails, so error() is read only
// on a failed result.
RandomForest train_forest(const TableAccess& table, const TrainConfig& config, std::size_t threads = 1,
                          Criterion criterion = Criterion::Gini) {
    auto forest = RandomForest::train(table, config, criterion, threads);
    EXPECT_TRUE(forest.has_value()) << forest.error().message();
    return std::move(*forest);
}

// at() rejects an index past the last tree, and std::get requires the member to be a classifier,
// so this helper fits classification forests only.
const DecisionTreeClassifier& member(const RandomForest& forest, std::size_t i) {
    return std::get<DecisionTreeClassifier>(forest.trees.at(i).kind);
}

// Every split feature of a classification tree, in node order.
std::vector<std::size_t> split_features(const DecisionTreeClassifier& tree) {
    std::vector<std::size_t> out;
    // Standard trees can hold binary splits or multiway splits, and both are collected in node
    // storage order. Oblivious trees contribute one feature per level.
    if (const auto* standard = std::get_if<TreeStructure::Standard>(&tree.structure.kind)) {
        for (const TreeNode& node : standard->nodes) {
            if (const auto* split = std::get_if<TreeNode::BinarySplit>(&node.kind)) out.push_back(split->feature_index);
            if (const auto* split = std::get_if<TreeNode::MultiwaySplit>(&node.kind)) {
                out.push_back(split->feature_index);
            }
        }
    } else {
        for (const ObliviousLevel& level : std::get<TreeStructure::Oblivious>(tree.structure.kind).levels) {
            out.push_back(level.feature_index);
        }
    }
    return out;
}

// A sampled view copied into storage of its own (same storage kinds, no row
// map): what a learner must see identically through the view's row map.
class MaterializedTable final : public TableAccess {
public:
    // Each binned value is read through the source's own accessor, so for a SampledTable the row
    // map has already been applied. Each column keeps the index of the source view's storage
    // alternative. All four storages are filled, and binned_column_view later returns only the one
    // that index selects.
    explicit MaterializedTable(const TableAccess& source) : source_(source) {
        const std::size_t n = source.n_rows();
        for (std::size_t f = 0; f < source.binned_feature_count(); ++f) {
            Column column;
            column.values.resize(n);
            // A column holds n values read row by row, so a row drawn twice in a bootstrap sample
            // appears twice here.
            for (std::size_t r = 0; r < n; ++r) column.values[r] = source.binned_value(f, r);
            const BinnedColumnView view = source.binned_column_view(f);
            column.kind = view.storage.index();
            // Each 16-bit value is narrowed to 8 bits. This copy is returned only when the source
            // reported the first, 8-bit alternative.
            column.u8.assign(column.values.begin(), column.values.end());
            // There is one word per 64 rows, rounded up. Row r sets bit r & 63 of word r >> 6; for
            // example, row 70 sets bit 6 of word 1. The nonzero rows are also listed in ascending
            // order for the sparse form.
            column.bits.assign((n + 63) / 64, 0);
            for (std::size_t r = 0; r < n; ++r) {
                if (column.values[r] != 0) {
                    column.bits[r >> 6] |= std::uint64_t{1} << (r & 63);
                    column.ones.push_back(r);
                }
            }
            columns_.push_back(std::move(column));
        }
        // Targets are copied in view order, so n_rows reports the sampled length rather than the
        // base table's.
        for (std::size_t r = 0; r < n; ++r) targets_.push_back(source.target_value(r));
    }

    // Counts, raw feature values and per-feature metadata are forwarded to the source unchanged.
    // Only the binned values and targets come from the copies, and these are what the learners
    // read through the typed views.
    std::size_t n_rows() const override { return targets_.size(); }
    std::size_t n_features() const override { return source_.n_features(); }
    std::size_t canaries() const override { return source_.canaries(); }
    std::size_t binned_feature_count() const override { return columns_.size(); }
    double feature_value(std::size_t f, std::size_t r) const override { return source_.feature_value(f, r); }
    bool is_binary_feature(std::size_t f) const override { return source_.is_binary_feature(f); }
    std::uint16_t binned_value(std::size_t f, std::size_t r) const override { return columns_[f].values[r]; }
    std::optional<bool> binned_boolean_value(std::size_t f, std::size_t r) const override {
        return source_.binned_boolean_value(f, r);
    }
    BinnedColumnKind binned_column_kind(std::size_t f) const override { return source_.binned_column_kind(f); }
    bool is_binary_binned_feature(std::size_t f) const override { return source_.is_binary_binned_feature(f); }
    double target_value(std::size_t r) const override { return targets_[r]; }
    NumericBins numeric_bins() const override { return source_.numeric_bins(); }
    const FeaturePreprocessing* recorded_feature_preprocessing(std::size_t f) const override {
        return source_.recorded_feature_preprocessing(f);
    }
    // Each returned view carries an empty row map, so a learner reads storage positions directly.
    // This differs from the SampledTable, whose views carry the sample as a row map.
    BinnedColumnView binned_column_view(std::size_t f) const override {
        const Column& c = columns_[f];
        // Alternatives 0, 1 and 2 map to U8, U16 and Bits. Any other index falls through to the
        // sparse row list.
        switch (c.kind) {
            case 0:
                return {BinnedColumnView::U8{c.u8.data()}, {}};
            case 1:
                return {BinnedColumnView::U16{c.values.data()}, {}};
            case 2:
                return {BinnedColumnView::Bits{c.bits.data()}, {}};
            default:
                return {BinnedColumnView::SparseRows{c.ones}, {}};
        }
    }

private:
    struct Column {
        // The first two words of this comment repeat the next line.
        std::size_t kind = 0;  // the source view's storage alternative
        // This is the full 16-bit copy. Both binned_value and the U16 view read from it.
        std::vector<std::uint16_t> values;
        std::vector<std::uint8_t> u8;
        std::vector<std::uint64_t> bits;
        // These are the positions of nonzero rows in ascending order, built for the SparseRows
        // form.
        std::vector<std::size_t> ones;
    };
    // Only a reference is held, so the source view, and whatever it views, must outlive the copy.
    const TableAccess& source_;
    std::vector<Column> columns_;
    std::vector<double> targets_;
};

// ---------------------------------------------------------------------------
// Bootstrap sampler

TEST(BootstrapSampler, SampleAndOutOfBagPartitionTheRows) {
    // Sizes 0 and 1 cover the empty and single-row edge cases. Each size is checked under three
    // seeds.
    for (std::size_t n : {0u, 1u, 7u, 1000u}) {
        const BootstrapSampler sampler(n);
        for (std::uint64_t seed : {0ull, 42ull, 0x5EEDF0E57ull}) {
            const auto sample = sampler.sample_with_oob(seed);
            ASSERT_EQ(sample.rows.size(), n);
            // The sample draws with replacement and has exactly n entries. The out-of-bag list
            // must equal every row absent from it, in ascending order, because `never` is built by
            // scanning rows upward.
            const std::set<std::uint32_t> drawn(sample.rows.begin(), sample.rows.end());
            std::vector<std::uint32_t> never;
            for (std::uint32_t r = 0; r < n; ++r) {
                if (!drawn.contains(r)) never.push_back(r);
            }
            EXPECT_EQ(sample.out_of_bag, never) << "n=" << n << " seed=" << seed;
            // With n = 0 nothing is drawn. Otherwise the largest drawn row must be a valid index.
            EXPECT_TRUE(drawn.empty() || *drawn.rbegin() < n);
            // Sampling twice with the same seed must repeat the draws exactly.
            EXPECT_EQ(sampler.sample_with_oob(seed).rows, sample.rows);
        }
    }
    // With 1000 rows about 63% are drawn at least once.
    const auto sample = BootstrapSampler(1000).sample_with_oob(3);
    // About 1000 times (1 - 1/1000)^1000, or roughly 368 rows, are expected out of bag. The bounds
    // 300 and 440 leave room around that value.
    EXPECT_GT(sample.out_of_bag.size(), 300u);
    EXPECT_LT(sample.out_of_bag.size(), 440u);
    // A different seed must give a different sample.
    EXPECT_NE(BootstrapSampler(1000).sample_with_oob(4).rows, sample.rows);
}

TEST(BootstrapSampler, DrawsAreSixtyFourBitBoundedDrawsInOrder) {
    // The draw width is part of the model: a 32-bit draw would pick other rows.
    SeededRng rng = SeededRng::from_seed(99);
    const auto sample = BootstrapSampler(37).sample_with_oob(99);
    for (std::uint32_t row : sample.rows) EXPECT_EQ(row, rng.bounded_u64(37));
}

// ---------------------------------------------------------------------------
// Views

TEST(TableViews, NoCanaryTableCutsOffTheCanaryColumns) {
    const Table table = classification_table(50, 3);
    const TableAccess& base = table.access();
    // The count of 16 is the 4 real columns plus 12 canary columns added for 3 canaries.
    ASSERT_EQ(base.binned_feature_count(), 16u);
    // The view keeps only the leading real columns. It reports no canaries, and each column's kind
    // is Real of its own index.
    const NoCanaryTable view(base);
    EXPECT_EQ(view.binned_feature_count(), 4u);
    EXPECT_EQ(view.canaries(), 0u);
    EXPECT_EQ(view.n_features(), 4u);
    EXPECT_EQ(view.n_rows(), 50u);
    for (std::size_t f = 0; f < view.binned_feature_count(); ++f) {
        EXPECT_FALSE(view.is_canary_binned_feature(f));
        EXPECT_EQ(view.binned_column_kind(f), (BinnedColumnKind{BinnedColumnKind::Real{f}}));
        EXPECT_EQ(view.binned_value(f, 9), base.binned_value(f, 9));
        EXPECT_EQ(view.recorded_feature_preprocessing(f), base.recorded_feature_preprocessing(f));
    }
    // The captured preprocessing is the same, so a model trained through the view records the
    // boundaries of the full table.
    EXPECT_EQ(capture_feature_preprocessing(view), capture_feature_preprocessing(base));
}

TEST(TableViews, SampledTableReadsMappedRowsAndForwardsFeatureOperations) {
    const Table table = classification_table(20, 1);
    const TableAccess& base = table.access();
    // Row 5 repeats three times, and rows 0 and 19 are the first and last rows, so view positions
    // and base rows differ in several ways.
    const std::vector<std::uint32_t> rows{5, 5, 0, 19, 5, 3};
    const SampledTable view(base, rows);
    EXPECT_EQ(view.n_rows(), rows.size());
    EXPECT_EQ(view.binned_feature_count(), base.binned_feature_count());
    EXPECT_EQ(view.canaries(), 1u);
    EXPECT_EQ(view.numeric_bin_cap(), base.numeric_bin_cap());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // View position i reads base row rows[i], both for raw feature values and for binned
        // values.
        EXPECT_EQ(view.target_value(i), base.target_value(rows[i]));
        for (std::size_t f = 0; f < base.n_features(); ++f) {
            EXPECT_EQ(view.feature_value(f, i), base.feature_value(f, rows[i]));
        }
        for (std::size_t f = 0; f < base.binned_feature_count(); ++f) {
            EXPECT_EQ(view.binned_value(f, i), base.binned_value(f, rows[i]));
            EXPECT_EQ(view.binned_boolean_value(f, i), base.binned_boolean_value(f, rows[i]));
        }
    }
    for (std::size_t f = 0; f < base.binned_feature_count(); ++f) {
        EXPECT_EQ(view.is_binary_binned_feature(f), base.is_binary_binned_feature(f));
        EXPECT_EQ(view.binned_column_kind(f), base.binned_column_kind(f));
        const BinnedColumnView column = view.binned_column_view(f);
        // Every column view carries the sample itself as its row map, in draw order and with
        // repeats kept.
        EXPECT_EQ(std::vector<std::uint32_t>(column.row_map.begin(), column.row_map.end()), rows);
    }
    // Members keep the table's boundaries, not ones recomputed from the rows.
    EXPECT_EQ(capture_feature_preprocessing(view), capture_feature_preprocessing(base));
}

TEST(TableViews, SampleOfASampleComposesTheRowMapsOnce) {
    const Table table = classification_table(30);
    const SampledTable outer(table.access(), {4, 9, 9, 29, 0});
    // The inner positions index the outer sample. Position 3 is 29, positions 1 and 1 are both 9,
    // and position 0 is 4, which gives the expected base rows.
    const SampledTable inner(outer, {3, 1, 1, 0});
    const std::vector<std::uint32_t> expected{29, 9, 9, 4};
    // The inner view still reports its own positions relative to the outer view.
    EXPECT_EQ(std::vector<std::uint32_t>(inner.rows().begin(), inner.rows().end()),
              (std::vector<std::uint32_t>{3, 1, 1, 0}));
    for (std::size_t f = 0; f < inner.binned_feature_count(); ++f) {
        const BinnedColumnView column = inner.binned_column_view(f);
        // The column views carry a single map that goes straight to base rows, rather than a chain
        // of two lookups.
        EXPECT_EQ(std::vector<std::uint32_t>(column.row_map.begin(), column.row_map.end()), expected);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(inner.binned_value(f, i), table.access().binned_value(f, expected[i]));
        }
    }
}

// Every grower reads bins through the typed views; through a bootstrap sample
// it must grow exactly the tree it grows on a copy of the sampled rows.
TEST(TableViews, LearnersSeeASampleExactlyAsACopyOfItsRows) {
    std::vector<std::vector<double>> binary_rows;
    std::vector<double> binary_targets;
    std::mt19937_64 gen(5);
    for (int i = 0; i < 300; ++i) {
        std::vector<double> row;
        // There are six binary features. The target is 1 when at least two of the first three are
        // set; otherwise it is 1 on about a third of rows.
        for (int f = 0; f < 6; ++f) row.push_back(static_cast<double>(gen() % 2));
        binary_targets.push_back(row[0] + row[1] + row[2] >= 2 ? 1.0 : static_cast<double>(gen() % 3 == 0));
        binary_rows.push_back(std::move(row));
    }
    const Table dense = classification_table(300, 1);
    const Table sparse = make_table(binary_rows, binary_targets, 1);
    // A binary table is expected to be stored sparsely, so the sparse column form is exercised
    // too.
    ASSERT_TRUE(sparse.is_sparse());
    // 300 distinct values in 300 fixed bins: 16-bit storage.
    std::vector<std::vector<double>> wide_rows;
    // The second column is binary noise. The target flips every 40 rows, so row 85 has (85 / 40) %
    // 2 = 0.
    for (int i = 0; i < 300; ++i) wide_rows.push_back({static_cast<double>(i), static_cast<double>(gen() % 2)});
    std::vector<double> wide_targets;
    for (int i = 0; i < 300; ++i) wide_targets.push_back(static_cast<double>((i / 40) % 2));
    const Table wide_labelled = make_table(wide_rows, wide_targets, 0, NumericBins::fixed(300));
    // Each of 300 distinct values gets its own fixed bin, which does not fit in 8 bits, so the
    // first column must use 16-bit storage.
    ASSERT_TRUE(std::holds_alternative<BinnedColumnView::U16>(wide_labelled.access().binned_column_view(0).storage));

    // One bootstrap sample of 300 rows is reused for all three tables.
    const auto sample = BootstrapSampler(300).sample_with_oob(11).rows;
    for (const Table* table : {&dense, &sparse, &wide_labelled}) {
        // The views are stacked in the order the forest uses for a member: canaries are hidden
        // first, then rows are remapped. The copy then flattens the result.
        const NoCanaryTable visible(table->access());
        const SampledTable sampled(visible, sample);
        const MaterializedTable copy(sampled);
        for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Id3, TreeType::C45,
                              TreeType::Oblivious}) {
            for (std::optional<std::uint64_t> max_features : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
                const LearnerOptions options{max_features, 6, 2, 1, 77};
                const auto through_view = train_classifier(sampled, type, Criterion::Gini, 1, options);
                const auto on_copy = train_classifier(copy, type, Criterion::Gini, 1, options);
                ASSERT_TRUE(through_view && on_copy);
                // Equal trees mean the grower read every bin and target identically through the
                // row map and through the copy.
                EXPECT_EQ(*through_view, *on_copy) << "tree type " << to_text(type);
                // Requiring at least one split keeps the comparison from passing on two
                // single-leaf trees.
                EXPECT_FALSE(split_features(*through_view).empty()) << "tree type " << to_text(type);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Configuration

TEST(RandomForest, TreeCountAndFeatureCountAreCheckedFirst) {
    const Table table = classification_table(40);
    struct Case {
        std::optional<std::uint64_t> n_trees;
        MaxFeatures max_features;
        std::optional<std::uint64_t> max_depth;
        const char* message;
    };
    // The cases fix the order of the checks. The tree count is checked before max_features.
    // Through the dispatch, max_depth is checked before both of them.
    const Case cases[] = {
        {0, MaxFeatures{MaxFeatures::Auto{}}, {}, "Random forest requires at least one tree. Received 0."},
        {3, MaxFeatures{MaxFeatures::Count{0}}, {},
         "max_features must be at least 1 when provided as an integer. Received 0."},
        {0, MaxFeatures{MaxFeatures::Count{0}}, {}, "Random forest requires at least one tree. Received 0."},
        // Through the dispatch, the depth check comes before the forest's own.
        {0, MaxFeatures{MaxFeatures::Count{0}}, 0, "max_depth must be at least 1. Received 0."},
    };
    for (const Case& c : cases) {
        // The tree count given here is overwritten by each case.
        TrainConfig config = forest_config(0);
        config.n_trees = c.n_trees;
        config.max_features = c.max_features;
        config.max_depth = c.max_depth;
        // This goes through the general train dispatch, not RandomForest::train, which is why the
        // depth case reports first.
        const auto model = train(table.access(), config);
        ASSERT_FALSE(model);
        EXPECT_EQ(model.error().message(), c.message);
    }
    // An empty table fails in the first tree, not in the configuration checks.
    const Table empty = make_table({}, {});
    const auto model = RandomForest::train(empty.access(), forest_config(3), Criterion::Gini, 1);
    ASSERT_FALSE(model);
    EXPECT_TRUE(std::holds_alternative<TrainError::ClassificationTree>(model.error().kind));
}

TEST(RandomForest, MaxFeaturesResolution) {
    using MF = MaxFeatures;
    struct Case {
        MaxFeatures setting;
        Task task;
        std::uint64_t m;
        std::uint64_t expected;
    };
    // The expected counts are floors. sqrt 50 gives 7, 50 / 3 gives 16, sqrt 15 gives 3, and 8 / 3
    // gives 2. A count above m is capped at m, as with 5 over 3. Zero results are raised to 1:
    // Count 0, m = 0, and 2 / 3 for regression over 2. For the maximum 64-bit m the result is the
    // exact integer square root.
    const Case cases[] = {
        {MF{MF::Auto{}}, Task::Classification, 2, 1},  {MF{MF::Auto{}}, Task::Regression, 2, 1},
        {MF{MF::Auto{}}, Task::Classification, 50, 7}, {MF{MF::Auto{}}, Task::Regression, 50, 16},
        {MF{MF::All{}}, Task::Classification, 13, 13}, {MF{MF::Sqrt{}}, Task::Regression, 16, 4},
        {MF{MF::Sqrt{}}, Task::Regression, 15, 3},     {MF{MF::Third{}}, Task::Classification, 8, 2},
        {MF{MF::Count{5}}, Task::Regression, 3, 3},    {MF{MF::Count{2}}, Task::Classification, 10, 2},
        {MF{MF::Count{0}}, Task::Classification, 10, 1}, {MF{MF::Auto{}}, Task::Classification, 0, 1},
        {MF{MF::Sqrt{}}, Task::Classification, std::numeric_limits<std::uint64_t>::max(), 4294967295u},
        // 94906266^2 - 1: the double square root rounds up to 94906266.
        {MF{MF::Sqrt{}}, Task::Classification, 9007199326062755ull, 94906265u},
    };
    for (const Case& c : cases) {
        // Count{0} resolves to 1 here, while the training checks reject it with an error, as the
        // cases above show.
        EXPECT_EQ(resolve_forest_max_features(c.setting, c.task, c.m), c.expected)
            << to_text(c.setting) << " over " << c.m;
    }
    // Two real features behind canaries: the count is of real features only.
    const Table table = make_table({{0, 1}, {1, 5}, {2, 1}, {3, 5}}, {0, 0, 1, 1}, 4);
    // With 4 canaries the binned column count exceeds 2. The resolved value of 1 still matches 2
    // real features: floor(sqrt 2) = 1 for classification, and floor(2 / 3) = 0 raised to 1 for
    // regression.
    EXPECT_EQ(train_forest(table.access(), forest_config(2)).max_features, 1u);
    EXPECT_EQ(train_forest(table.access(), forest_config(2, Task::Regression), 1, Criterion::Mean).max_features, 1u);
}

// ---------------------------------------------------------------------------
// Training

TEST(RandomForest, SameForestForEveryThreadCount) {
    // Two canaries are included, so thread scheduling cannot let hidden columns affect results.
    const Table table = classification_table(600, 2);
    for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::C45, TreeType::Oblivious}) {
        TrainConfig config = forest_config(12);
        config.tree_type = type;
        config.compute_oob = true;
        config.seed = 123;
        // Whole forests are compared, including the out-of-bag score. Splitting members across 2
        // or 8 threads must therefore not change any tree or the score.
        const RandomForest one = train_forest(table.access(), config, 1);
        for (std::size_t threads : {2u, 8u}) {
            const RandomForest many = train_forest(table.access(), config, threads);
            EXPECT_EQ(many, one) << to_text(type) << " with " << threads << " threads";
        }
        ASSERT_TRUE(one.oob_score.has_value());
    }
    const Table regression = regression_table(600, 2);
    // Regression forests are checked with both the mean and median criteria, under the default
    // seed.
    for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
        for (Criterion criterion : {Criterion::Mean, Criterion::Median}) {
            TrainConfig config = forest_config(12, Task::Regression);
            config.tree_type = type;
            config.compute_oob = true;
            const RandomForest one = train_forest(regression.access(), config, 1, criterion);
            ASSERT_TRUE(one.oob_score.has_value());
            for (std::size_t threads : {2u, 8u}) {
                EXPECT_EQ(train_forest(regression.access(), config, threads, criterion), one)
                    << to_text(type) << " " << to_text(criterion) << " with " << threads << " threads";
            }
        }
    }
}

TEST(RandomForest, OmittedSeedIsTheDefaultSeedButIsNotReported) {
    const Table table = classification_table(300);
    TrainConfig config = forest_config(5);
    // No seed is set in this config.
    const Model omitted = *train(table.access(), config);
    config.seed = DEFAULT_FOREST_SEED;
    const Model given = *train(table.access(), config);
    config.seed = 1;
    const Model other = *train(table.access(), config);

    // The trees trained with no seed and with DEFAULT_FOREST_SEED are identical, but only the
    // explicit seed is reported back. seed() returns nullopt for the omitted one.
    EXPECT_EQ(std::get<RandomForest>(omitted.kind).trees, std::get<RandomForest>(given.kind).trees);
    EXPECT_EQ(omitted.predict_proba_table(table.access()), given.predict_proba_table(table.access()));
    // A different seed must change at least one tree.
    EXPECT_NE(std::get<RandomForest>(omitted.kind).trees, std::get<RandomForest>(other.kind).trees);
    EXPECT_EQ(omitted.seed(), std::nullopt);
    EXPECT_EQ(given.seed(), 25482432087u);
}

TEST(RandomForest, CanaryColumnsNeverReachATree) {
    const Table with_canaries = classification_table(400, 3);
    const Table without = classification_table(400, 0);
    TrainConfig config = forest_config(8);
    // With all features used, max_features does not depend on how many columns the table has, so
    // the two forests can match exactly.
    config.max_features = MaxFeatures{MaxFeatures::All{}};
    const RandomForest forest = train_forest(with_canaries.access(), config);
    // The members see the same real columns either way, so the canaries can
    // neither win a node nor change a draw.
    EXPECT_EQ(forest, train_forest(without.access(), config));
    for (std::size_t i = 0; i < forest.trees.size(); ++i) {
        // Each member is trained on the canary-free view, so it records no canaries and splits
        // only on the 4 real features.
        EXPECT_EQ(member(forest, i).canaries, 0u);
        for (std::size_t f : split_features(member(forest, i))) EXPECT_LT(f, 4u);
    }
}

TEST(RandomForest, FirstFailingTreeDecidesTheError) {
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 60; ++i) {
        rows.push_back({static_cast<double>(i)});
        // A NaN target is placed at row 37 alone. A member fails only if its bootstrap sample
        // draws that row.
        targets.push_back(i == 37 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(i % 2));
    }
    const Table table = make_table(rows, targets);
    TrainConfig config = forest_config(40);
    config.seed = 8;
    const auto one = RandomForest::train(table.access(), config, Criterion::Gini, 1);
    const auto many = RandomForest::train(table.access(), config, Criterion::Gini, 8);
    ASSERT_FALSE(one);
    ASSERT_FALSE(many);
    // With 1 or 8 threads, the reported error is the same one.
    EXPECT_EQ(one.error().message(), many.error().message());

    // The row is a position in the failing tree's sample, the first that holds
    // row 37, and the failing tree is the first whose sample holds it.
    for (std::uint64_t i = 0;; ++i) {
        // Each member's sample is rebuilt from its index and the seed 8 with the ensemble
        // rotation. The loop stops at the first member whose sample holds row 37.
        const auto sample = BootstrapSampler(60).sample_with_oob(mix_index_seed(i, 8, kEnsembleMemberRotation)).rows;
        const auto at = std::find(sample.begin(), sample.end(), 37u);
        if (at == sample.end()) continue;
        const auto& error = std::get<TrainError::ClassificationTree>(one.error().kind).error;
        const auto& invalid = std::get<ClassificationTreeError::InvalidTargetValue>(error.kind);
        // The failing tree sees a sampled view, so the reported row is the view position of the
        // first draw of 37, not the base row.
        EXPECT_EQ(invalid.row, static_cast<std::size_t>(at - sample.begin()));
        break;
    }
}

// ---------------------------------------------------------------------------
// Shared class list

TEST(RandomForest, MembersKeepEveryClassWhenTheirSampleLacksOne) {
    // Class 5 appears in one row of 40: about a third of the samples miss it.
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 40; ++i) {
        rows.push_back({static_cast<double>(i % 10), static_cast<double>(i % 3)});
        // Row 17 alone has label 5. The other rows get 1 when i % 10 < 5 and 0 otherwise.
        targets.push_back(i == 17 ? 5.0 : static_cast<double>(i % 10 < 5));
    }
    const Table table = make_table(rows, targets);
    const RandomForest forest = train_forest(table.access(), forest_config(12));
    std::size_t lacking = 0;
    for (std::size_t i = 0; i < forest.trees.size(); ++i) {
        // Every member carries all three labels, including members whose sample never drew row 17.
        EXPECT_EQ(member(forest, i).class_labels, (std::vector<double>{0.0, 1.0, 5.0}));
        const auto sample =
            BootstrapSampler(40).sample_with_oob(mix_index_seed(i, DEFAULT_FOREST_SEED, kEnsembleMemberRotation)).rows;
        if (std::find(sample.begin(), sample.end(), 17u) == sample.end()) ++lacking;
    }
    // Both kinds of member must be present, or the shared list would go untested.
    ASSERT_GT(lacking, 0u);
    ASSERT_LT(lacking, forest.trees.size());

    const auto probabilities = forest.predict_proba_table(table.access());
    ASSERT_TRUE(probabilities);
    ASSERT_EQ(probabilities->rows, 40u);
    // There is one column per shared label, in ascending label order.
    ASSERT_EQ(probabilities->width, 3u);
    for (std::size_t r = 0; r < probabilities->rows; ++r) {
        const auto row = probabilities->row(r);
        EXPECT_NEAR(row[0] + row[1] + row[2], 1.0, 1e-12);
    }
    // Only trees that drew row 17 can give class 5 any weight, so its column
    // stays below their share.
    EXPECT_GT(probabilities->row(17)[2], 0.0);
    EXPECT_LE(probabilities->row(17)[2],
              static_cast<double>(forest.trees.size() - lacking) / static_cast<double>(forest.trees.size()));
    EXPECT_EQ(forest.class_labels(), (std::vector<double>{0.0, 1.0, 5.0}));
}

// Zero counts of a class a sample lacks change neither impurity nor the
// majority rule: with the shared list a tree splits exactly as without it.
TEST(RandomForest, SharedClassListLeavesSplitsUnchanged) {
    const Table table = classification_table(200, 0, 4);
    const NoCanaryTable visible(table.access());
    // Keep only rows of classes 1 and 3, repeated: the sample lacks 0 and 2.
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = 0; r < 200; ++r) {
        const double y = visible.target_value(r);
        // Rows of classes 1 and 3 are kept, once for even r and twice for odd r, so the sample
        // holds repeats.
        if (y == 1.0 || y == 3.0) rows.insert(rows.end(), 1 + r % 2, r);
    }
    const SampledTable sampled(visible, rows);
    const std::vector<double> all{0.0, 1.0, 2.0, 3.0};
    for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Id3, TreeType::C45, TreeType::Oblivious}) {
        for (Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
            const LearnerOptions options{2, 6, 2, 1, 5};
            const auto own = train_classifier(sampled, type, criterion, 1, options);
            // The extra argument supplies the full label list, so the tree's probability vectors
            // have four entries.
            const auto shared = train_classifier(sampled, type, criterion, 1, options, all);
            ASSERT_TRUE(own && shared);
            // Without the shared list, the tree knows only the labels present in its rows.
            EXPECT_EQ(own->class_labels, (std::vector<double>{1.0, 3.0}));
            EXPECT_EQ(shared->class_labels, all);
            EXPECT_EQ(split_features(*own), split_features(*shared)) << to_text(type);
            EXPECT_EQ(own->training_metadata().max_depth, shared->training_metadata().max_depth);
            // Prediction covers all 200 rows, including rows whose true class the sample lacks.
            for (std::size_t r = 0; r < table.access().n_rows(); ++r) {
                ASSERT_EQ(own->predict_row(visible, r), shared->predict_row(visible, r)) << to_text(type);
                const auto p = own->predict_proba_row(visible, r);
                // The shared tree's probabilities place the tree's own two values at the positions
                // of labels 1 and 3, and put zeros where labels 0 and 2 are.
                EXPECT_EQ(shared->predict_proba_row(visible, r), (std::vector<double>{0.0, p[0], 0.0, p[1]}));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Out-of-bag score

TEST(RandomForest, OutOfBagScoreOnlyWhenRequested) {
    const Table table = classification_table(200);
    TrainConfig config = forest_config(6);
    // No score is computed unless compute_oob is set.
    EXPECT_EQ(train_forest(table.access(), config).oob_score, std::nullopt);
    config.compute_oob = true;
    const RandomForest forest = train_forest(table.access(), config);
    ASSERT_TRUE(forest.oob_score.has_value());
    // The 0.4 lower bound is loose. It only requires the members to learn something from the noisy
    // rule.
    EXPECT_GT(*forest.oob_score, 0.4);
    EXPECT_LE(*forest.oob_score, 1.0);
    // The metadata reports the same score and the flag that requested it.
    EXPECT_EQ(forest.training_metadata().oob_score, forest.oob_score);
    EXPECT_TRUE(forest.training_metadata().compute_oob);
}

TEST(RandomForest, OutOfBagScoreOfAMajorityVote) {
    // x = 0: six rows of class 0, two of class 1; x = 1: the reverse. With 60
    // trees every row is left out by some tree, and every tree's leaves vote
    // for their group's majority, so exactly the 12 majority rows are right.
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 16; ++i) {
        const double x = i < 8 ? 0.0 : 1.0;
        rows.push_back({x});
        // Each x group holds six rows labelled x and two labelled 1 - x, so 12 of the 16 rows are
        // majority rows, giving 12 / 16 = 0.75.
        targets.push_back(i % 8 < 6 ? x : 1.0 - x);
    }
    const Table table = make_table(rows, targets);
    TrainConfig config = forest_config(60);
    config.compute_oob = true;
    EXPECT_EQ(train_forest(table.access(), config).oob_score, 0.75);
}

TEST(RandomForest, RegressionOutOfBagScore) {
    // Targets determined by x: every tree that splits predicts them exactly,
    // so SS_res is 0 and the score exactly 1. Equal targets leave SS_tot at 0:
    // no score.
    std::vector<std::vector<double>> rows;
    std::vector<double> determined;
    for (int i = 0; i < 30; ++i) {
        rows.push_back({static_cast<double>(i % 2)});
        // The target is exactly 10x, so any split on x fits it without error.
        determined.push_back(10.0 * (i % 2));
    }
    TrainConfig config = forest_config(20, Task::Regression);
    config.compute_oob = true;
    // The score is exactly 1 because the residual sum of squares is 0.
    EXPECT_EQ(train_forest(make_table(rows, determined).access(), config, 1, Criterion::Mean).oob_score, 1.0);
    const Table constant = make_table(rows, std::vector<double>(30, 4.25));
    const RandomForest forest = train_forest(constant.access(), config, 1, Criterion::Mean);
    // Constant targets give no score even though one was requested, and the metadata still records
    // that it was requested.
    EXPECT_EQ(forest.oob_score, std::nullopt);
    EXPECT_TRUE(forest.training_metadata().compute_oob);

    const Table noisy = regression_table(400);
    // The noisy linear target should give a score above 0.5 but never a perfect fit.
    const auto score = train_forest(noisy.access(), config, 2, Criterion::Mean).oob_score;
    ASSERT_TRUE(score.has_value());
    EXPECT_GT(*score, 0.5);
    EXPECT_LT(*score, 1.0);
}

TEST(RandomForest, OutOfBagRowsAreTheRowsATreeNeverSaw) {
    // Alternating labels over distinct values: a deep tree memorises its own
    // rows, and a row it never drew lands with neighbours of the other label.
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 120; ++i) {
        rows.push_back({static_cast<double>(i)});
        targets.push_back(static_cast<double>(i % 2));
    }
    // There are 128 fixed bins, so each of the 120 values gets its own bin. A depth of 20 lets a
    // tree separate them one by one.
    const Table table = make_table(rows, targets, 0, NumericBins::fixed(128));
    TrainConfig config = forest_config(30);
    config.compute_oob = true;
    config.max_depth = 20;
    const RandomForest forest = train_forest(table.access(), config);
    const auto predictions = forest.predict_table(table.access());
    std::size_t right = 0;
    // The whole table is predicted, so most rows were seen by most trees.
    for (std::size_t r = 0; r < predictions.size(); ++r) right += predictions[r] == targets[r] ? 1 : 0;
    EXPECT_GT(right, 110u);  // rows a tree saw vote for themselves
    ASSERT_TRUE(forest.oob_score.has_value());
    // Out-of-bag predictions come only from trees that never drew the row. Those trees put the row
    // with neighbours of the other label, so the score falls far below chance.
    EXPECT_LT(*forest.oob_score, 0.25);
}

// ---------------------------------------------------------------------------
// Prediction and metadata

TEST(RandomForest, PredictionAveragesTheMembers) {
    const Table table = classification_table(300);
    const RandomForest forest = train_forest(table.access(), forest_config(7));
    const auto probabilities = *forest.predict_proba_table(table.access());
    const auto labels = *forest.class_labels();
    const auto predictions = forest.predict_table(table.access());
    ASSERT_EQ(probabilities.rows, predictions.size());
    ASSERT_EQ(probabilities.width, labels.size());
    for (std::size_t r = 0; r < predictions.size(); ++r) {
        std::vector<double> expected(labels.size(), 0.0);
        // Member probabilities are summed in tree order and then divided by the tree count. The
        // exact equality below depends on the forest averaging in the same order.
        for (std::size_t t = 0; t < forest.trees.size(); ++t) {
            const auto p = member(forest, t).predict_proba_row(table.access(), r);
            for (std::size_t k = 0; k < p.size(); ++k) expected[k] += p[k];
        }
        for (double& e : expected) e /= 7.0;
        ASSERT_EQ(std::vector<double>(probabilities.row(r).begin(), probabilities.row(r).end()), expected);
        const auto best = std::max_element(expected.begin(), expected.end());  // first of equal maxima
        EXPECT_EQ(predictions[r], labels[static_cast<std::size_t>(best - expected.begin())]);
    }
}

TEST(RandomForest, RegressionPredictsTheMeanOfItsTrees) {
    const Table table = regression_table(300);
    const RandomForest forest = train_forest(table.access(), forest_config(6, Task::Regression), 1, Criterion::Mean);
    // The trees' predictions are summed from tree 0 upward and then divided by 6. The exact
    // comparison depends on that order.
    std::vector<double> expected = forest.trees[0].predict_table(table.access());
    for (std::size_t t = 1; t < forest.trees.size(); ++t) {
        const auto values = forest.trees[t].predict_table(table.access());
        for (std::size_t r = 0; r < expected.size(); ++r) expected[r] += values[r];
    }
    for (double& e : expected) e /= 6.0;
    EXPECT_EQ(forest.predict_table(table.access()), expected);
    // A regression forest has no label list.
    EXPECT_EQ(forest.class_labels(), std::nullopt);

    const Model model{forest};
    // The row has four values, matching the four features, so the only error left is that the task
    // has no probabilities.
    const auto probabilities = model.predict_proba_rows({{1, 2, 0, 3}});
    ASSERT_FALSE(probabilities);
    EXPECT_EQ(probabilities.error().message(), "predict_proba is only available for classification models.");
    // A malformed input is reported first.
    EXPECT_EQ(model.predict_proba_rows({{1, 2}}).error().message(),
              "Ragged inference row at index 0: expected 4 columns, found 2.");

    // Model metadata is checked for a regression forest.
    const TrainingMetadata metadata = model.training_metadata();
    EXPECT_EQ(metadata.algorithm, "rf");
    EXPECT_EQ(metadata.task, "regression");
    EXPECT_EQ(metadata.criterion, "mean");
    // The existing comment covers this value.
    EXPECT_EQ(metadata.max_features, 1u);  // floor(4 / 3)
    EXPECT_EQ(metadata.class_labels, std::nullopt);
}

TEST(RandomForest, DispatchResolvesTheConfigurationAndReportsRfMetadata) {
    const Table table = classification_table(120, 2);
    TrainConfig config;
    config.algorithm = TrainAlgorithm::Rf;
    config.task = Task::Classification;
    config.tree_type = TreeType::Id3;
    // The learning rate, bootstrap flag and core count are set here, yet the metadata checks below
    // show the first two reported as absent.
    config.learning_rate = 0.5;
    config.bootstrap = true;
    config.physical_cores = 64;
    const auto model = train(table.access(), config);
    ASSERT_TRUE(model) << model.error().message();
    const RandomForest& forest = std::get<RandomForest>(model->kind);
    // With no tree count given, the forest trains DEFAULT_FOREST_TREES members, and the metadata
    // shows this as 1000.
    EXPECT_EQ(forest.trees.size(), DEFAULT_FOREST_TREES);
    // No criterion is chosen in this config, and the Id3 forest reports Entropy.
    EXPECT_EQ(forest.criterion, Criterion::Entropy);

    const TrainingMetadata metadata = model->training_metadata();
    EXPECT_EQ(metadata.algorithm, "rf");
    EXPECT_EQ(metadata.task, "classification");
    EXPECT_EQ(metadata.tree_type, "id3");
    EXPECT_EQ(metadata.criterion, "entropy");
    // The table has 2 canaries, but the metadata reports 0 because members never see them.
    EXPECT_EQ(metadata.canaries, 0u);
    EXPECT_EQ(metadata.n_trees, 1000u);
    // The value 2 is floor(sqrt 4), taken over the four real features.
    EXPECT_EQ(metadata.max_features, 2u);
    // The reported max_depth of 8 is the value in effect when none is configured.
    EXPECT_EQ(metadata.max_depth, 8u);
    EXPECT_EQ(metadata.min_samples_split, 2u);
    EXPECT_EQ(metadata.min_samples_leaf, 1u);
    EXPECT_EQ(metadata.seed, std::nullopt);
    EXPECT_EQ(metadata.oob_score, std::nullopt);
    EXPECT_FALSE(metadata.compute_oob);
    EXPECT_EQ(metadata.learning_rate, std::nullopt);
    EXPECT_EQ(metadata.bootstrap, std::nullopt);
    EXPECT_EQ(metadata.top_gradient_fraction, std::nullopt);
    EXPECT_EQ(metadata.class_labels, model->class_labels());
    EXPECT_EQ(model->feature_preprocessing(), capture_feature_preprocessing(table.access()));
    // Preprocessing is recorded for the four real features only, not for the canary columns.
    EXPECT_EQ(model->feature_preprocessing().size(), 4u);
}

}  // namespace
}  // namespace kestrune
