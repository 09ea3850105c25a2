/*
 * Exercises Table, the training data store built from rows, columns or sparse lists of 1-rows. It
 * covers the choice between dense and sparse storage, how numeric features are binned and how many
 * bin slots each column gets, and the canary copies appended after the real features. It also
 * checks construction error messages, reads through TableAccess and binned column views, and
 * buffer sharing between copies. Most tests go through build, which supplies a zero target per row
 * so only the features matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "data/canary.h"
#include "data/table.h"

namespace kestrune {
namespace {

// Gives every row a target of 0.0, so the target count always matches the row count and no
// MismatchedLengths error can come from this helper; a failed build is reported with its error
// message.
Table build(const std::vector<std::vector<double>>& rows, std::size_t canaries = 0,
            NumericBins bins = NumericBins::automatic()) {
    auto table = Table::with_options(rows, std::vector<double>(rows.size(), 0.0), canaries, bins);
    EXPECT_TRUE(table) << (table ? "" : table.error().message());
    return std::move(*table);
}

TEST(Table, DenseOrSparse) {
    // A table holding only 0 and 1 gets sparse storage; a single 2 anywhere makes it dense.
    EXPECT_TRUE(build({{0, 1}, {1, 0}}).is_sparse());
    EXPECT_FALSE(build({{0, 2}}).is_sparse());
    // -0.0 compares equal to 0.0 as a double, yet the test expects it to make the table dense, so
    // the binary check tells the sign apart.
    EXPECT_FALSE(build({{-0.0, 1}}).is_sparse());
    // With no rows there is no non-binary value, so the empty table counts as sparse.
    const Table empty = build({});
    EXPECT_TRUE(empty.is_sparse());
    EXPECT_EQ(empty.access().n_rows(), 0u);
    EXPECT_EQ(empty.access().n_features(), 0u);
    // Canary columns are copies of features, so with zero features the 2 requested canaries add no
    // binned columns and the count stays 0.
    const Table no_features = build({{}, {}, {}}, 2);
    EXPECT_TRUE(no_features.is_sparse());
    EXPECT_EQ(no_features.access().n_rows(), 3u);
    EXPECT_EQ(no_features.access().binned_feature_count(), 0u);
    EXPECT_EQ(empty.kind_name(), "sparse");
    EXPECT_EQ(build({{0, 2}}).kind_name(), "dense");
}

// Every id a binned column holds is below its slot count, and the count is
// the largest id + 1: what histograms size each feature by.
TEST(Table, BinSlotCountIsTheLargestHeldIdPlusOne) {
    const std::vector<std::vector<double>> rows = {{0.5, 0, 3}, {1.5, 1, 3}, {2.5, 1, 3}, {0.5, 0, 3},
                                                   {9.0, 1, 3}, {7.0, 0, 3}, {7.0, 1, 3}, {1.5, 0, 3}};
    // With 2 canaries, each of the 3 features gets two copies, so the loop covers 3 * (1 + 2) = 9
    // binned columns, canaries included.
    for (const NumericBins bins : {NumericBins::automatic(), NumericBins::fixed(3), NumericBins::fixed(100)}) {
        const Table table = build(rows, 2, bins);
        const TableAccess& t = table.access();
        for (std::size_t f = 0; f < t.binned_feature_count(); ++f) {
            std::uint16_t largest = 0;
            for (std::size_t r = 0; r < t.n_rows(); ++r) largest = std::max(largest, t.binned_value(f, r));
            // A binary column reports 2 slots whatever ids it holds; any other column reports its
            // largest id + 1, e.g. ids 0, 1 and 2 give 3.
            EXPECT_EQ(t.bin_slot_count(f), t.is_binary_binned_feature(f) ? 2u : largest + 1u) << f;
            // The floor of 2 keeps binary columns within the bound even when the numeric cap is
            // set lower.
            EXPECT_LE(t.bin_slot_count(f), std::max<std::size_t>(2, t.numeric_bin_cap()));
        }
    }
    // Five distinct values: Auto gives 4 bins, Fixed(3) 3, Fixed(100) 5; a
    // constant column one; the 0/1 column two.
    EXPECT_EQ(build(rows, 0).access().bin_slot_count(0), 4u);
    EXPECT_EQ(build(rows, 0, NumericBins::fixed(3)).access().bin_slot_count(0), 3u);
    EXPECT_EQ(build(rows, 0, NumericBins::fixed(100)).access().bin_slot_count(0), 5u);
    EXPECT_EQ(build(rows, 0).access().bin_slot_count(1), 2u);
    EXPECT_EQ(build(rows, 0).access().bin_slot_count(2), 1u);
}

TEST(Table, ConstructionErrors) {
    // Three rows meet two targets; the error kind is a variant whose MismatchedLengths alternative
    // carries both counts.
    auto mismatched = Table::with_options({{1}, {2}, {3}}, {0, 1}, 0, NumericBins::automatic());
    ASSERT_FALSE(mismatched);
    const auto* lengths = std::get_if<DenseTableError::MismatchedLengths>(&mismatched.error().kind);
    ASSERT_NE(lengths, nullptr);
    EXPECT_EQ(lengths->x_rows, 3u);
    EXPECT_EQ(lengths->y_values, 2u);

    // The third row, at zero-based index 2, is one wider than the two rows before it.
    auto ragged = Table::with_options({{1, 2}, {1, 2}, {1, 2, 3}}, {0, 0, 0}, 2, NumericBins::automatic());
    ASSERT_FALSE(ragged);
    EXPECT_EQ(ragged.error().message(), "Ragged row at index 2: expected 2 columns, found 3.");

    // The third argument is the row count: one column of two values gives X two rows, against one
    // target.
    auto by_columns = Table::from_columns_with_options({{1, 2}}, {0}, 2, 0, NumericBins::automatic());
    ASSERT_FALSE(by_columns);
    EXPECT_EQ(by_columns.error().message(), "Mismatched lengths: X has 2 rows while y has 1 values.");

    // Built directly, so the range in the message is checked without a table; 129 is one above the
    // largest accepted value, 128.
    EXPECT_EQ((DenseTableError{DenseTableError::InvalidBins{129}}.message()),
              "Invalid bins value 129. Expected 'auto' or an integer between 1 and 128.");
}

TEST(Table, SparseBinaryColumns) {
    // Column 0 lists rows 3, 1 and 1 as its 1-cells, and column 1 lists none; one canary doubles
    // the 2 features to 4 binned columns.
    auto table = SparseTable::from_sparse_binary_columns_with_options(4, 2, {{3, 1, 1}, {}}, {0, 0, 0, 0}, 1,
                                                                      NumericBins::automatic());
    ASSERT_TRUE(table);
    // Row ids are stored sorted, with the duplicate 1 dropped, giving {1, 3}.
    EXPECT_EQ(std::vector<std::size_t>(table->feature_columns()[0].rows.begin(), table->feature_columns()[0].rows.end()),
              (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(table->binned_feature_count(), 4u);
    // A listed row reads 1.0 and an unlisted one reads 0.0.
    EXPECT_EQ(table->feature_value(0, 3), 1.0);
    EXPECT_EQ(table->feature_value(0, 2), 0.0);
    EXPECT_EQ(table->binned_boolean_value(0, 1), std::optional<bool>(true));
    EXPECT_EQ(table->binned_boolean_value(0, 0), std::optional<bool>(false));

    // Each case breaks one rule. Row id 3 in a 3-row table is reported as a non-binary value.
    // Three column lists against n_features 2 fail the width check before their out-of-range ids
    // are looked at. With n_features 3, the first bad column (1, holding row 7) is named. Two
    // targets meet three rows.
    struct Case {
        std::size_t n_rows, n_features;
        std::vector<std::vector<std::size_t>> columns;
        std::size_t targets;
        const char* message;
    } failures[] = {
        {3, 1, {{3, 1, 1}}, 3, "SparseTable requires binary features, but column 0 contains non-binary values."},
        {3, 2, {{0}, {1, 7}, {9}}, 3, "Ragged row at index 3: expected 2 columns, found 3."},
        {3, 3, {{0}, {1, 7}, {9}}, 3, "SparseTable requires binary features, but column 1 contains non-binary values."},
        {3, 1, {{0}}, 2, "Mismatched lengths: X has 3 rows while y has 2 values."},
    };
    for (auto& c : failures) {
        auto result = SparseTable::from_sparse_binary_columns_with_options(
            c.n_rows, c.n_features, c.columns, std::vector<double>(c.targets, 0.0), 0, NumericBins::automatic());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

TEST(Table, AccessOperationsOnDenseTable) {
    // Fixed(4) caps numeric bins at 4; 3 features with 2 canaries each give 3 * (1 + 2) = 9 binned
    // columns.
    const Table table = build({{0, 1.5, 1}, {1, 2.5, 0}, {1, 0.5, 1}, {0, 2.5, 0}}, 2, NumericBins::fixed(4));
    const TableAccess& t = table.access();
    EXPECT_EQ(t.n_rows(), 4u);
    EXPECT_EQ(t.n_features(), 3u);
    EXPECT_EQ(t.canaries(), 2u);
    EXPECT_EQ(t.numeric_bin_cap(), 4u);
    EXPECT_EQ(t.binned_feature_count(), 9u);
    EXPECT_TRUE(t.is_binary_feature(0));
    EXPECT_FALSE(t.is_binary_feature(1));
    EXPECT_EQ(t.feature_value(0, 1), 1.0);
    EXPECT_EQ(t.feature_value(1, 2), 0.5);
    EXPECT_EQ(t.binned_value(1, 0), 1);  // 0.5, 1.5, 2.5 -> bins 0, 1, 2
    EXPECT_EQ(t.binned_value(1, 3), 2);
    // Feature 1 is numeric, so it has no boolean reading.
    EXPECT_EQ(t.binned_boolean_value(1, 0), std::nullopt);
    EXPECT_EQ(t.binned_boolean_value(2, 0), std::optional<bool>(true));
    EXPECT_EQ(t.binned_value(2, 0), 1);
    // In copy-major order the binned index is n_features * (1 + copy) + feature, and Canary holds
    // feature then copy: 3 * (1 + 0) + 1 = 4, and 3 * (1 + 1) + 0 = 6.
    EXPECT_EQ(t.binned_column_kind(4), (BinnedColumnKind{BinnedColumnKind::Canary{1, 0}}));
    EXPECT_EQ(t.binned_column_kind(6), (BinnedColumnKind{BinnedColumnKind::Canary{0, 1}}));
    EXPECT_EQ(t.binned_column_kind(2), (BinnedColumnKind{BinnedColumnKind::Real{2}}));
    EXPECT_TRUE(t.is_canary_binned_feature(3));
    EXPECT_FALSE(t.is_canary_binned_feature(2));
    EXPECT_TRUE(t.is_binary_binned_feature(5));  // canary of feature 2
    // Index 4 is the canary of numeric feature 1, so it is not binary.
    EXPECT_FALSE(t.is_binary_binned_feature(4));
    EXPECT_EQ(t.numeric_bins(), NumericBins::fixed(4));
    // Automatic binning reports a cap of 128.
    EXPECT_EQ(build({{1.5}, {2}}).access().numeric_bin_cap(), 128u);
}

TEST(Table, KindsAreCopyMajor) {
    // Two features with three canary copies give 2 * (1 + 3) = 8 kinds: the real features first,
    // then each copy in turn with the feature index cycling fastest.
    const auto kinds = binned_column_kinds(2, 3);
    const std::vector<BinnedColumnKind> expected{
        {BinnedColumnKind::Real{0}},      {BinnedColumnKind::Real{1}},      {BinnedColumnKind::Canary{0, 0}},
        {BinnedColumnKind::Canary{1, 0}}, {BinnedColumnKind::Canary{0, 1}}, {BinnedColumnKind::Canary{1, 1}},
        {BinnedColumnKind::Canary{0, 2}}, {BinnedColumnKind::Canary{1, 2}}};
    EXPECT_EQ(kinds, expected);
}

TEST(Table, RecordedPreprocessingMatchesARecomputation) {
    std::mt19937_64 gen(3);
    std::vector<std::vector<double>> rows(500, std::vector<double>(4));
    for (auto& row : rows) {
        // Values k / 7 for k below 1000 give up to 1000 distinct numbers, more than any cap
        // tested, so the bin setting changes the boundaries.
        row[0] = static_cast<double>(gen() % 1000) / 7.0;
        row[1] = static_cast<double>(gen() % 2);
        row[2] = static_cast<double>(gen() % 5);
        row[3] = -static_cast<double>(gen() % 300);
    }
    for (NumericBins bins : {NumericBins::automatic(), NumericBins::fixed(3), NumericBins::fixed(128)}) {
        const Table table = build(rows, 1, bins);
        // One preprocessing record comes back per real feature, so the canary adds none and the
        // size stays 4.
        const auto captured = capture_feature_preprocessing(table.access());
        ASSERT_EQ(captured.size(), 4u);
        EXPECT_TRUE(captured[1].is_binary());
        for (std::size_t f : {0u, 2u, 3u}) {
            std::vector<double> column;
            for (const auto& row : rows) column.push_back(row[f]);
            // Numeric features must record exactly the boundaries numeric_bin_boundaries computes
            // from the raw column with the same bin setting.
            EXPECT_EQ(captured[f], (FeaturePreprocessing{FeaturePreprocessing::Numeric{numeric_bin_boundaries(column, bins)}}));
        }
    }
}

// Columns and canary copies are prepared on several threads; every cell,
// boundary and canary must be what one thread builds.
TEST(Table, SameTableOnAnyThreadCount) {
    std::mt19937_64 gen(3);
    const std::size_t n_rows = 2000;
    std::vector<std::vector<double>> columns(7, std::vector<double>(n_rows));
    for (std::size_t f = 0; f < columns.size(); ++f) {
        // Column 2 is 0/1; every other column f takes values 0 to 40f + 2, so column 0 holds three
        // values and column 6 up to 243.
        for (double& v : columns[f]) v = f == 2 ? static_cast<double>(gen() % 2) : static_cast<double>(gen() % (40 * f + 3));
    }
    const auto build_with = [&](std::size_t threads) {
        // Arguments are columns, targets, row count, 2 canaries, bin setting and thread count.
        auto built = Table::from_columns_with_options(columns, std::vector<double>(n_rows, 1.0), n_rows, 2,
                                                      NumericBins::automatic(), threads);
        EXPECT_TRUE(built.has_value());
        return std::move(*built);
    };
    const Table one = build_with(1);
    const TableAccess& a = one.access();
    for (std::size_t threads : {2u, 5u}) {
        const Table many = build_with(threads);
        const TableAccess& b = many.access();
        ASSERT_EQ(a.binned_feature_count(), b.binned_feature_count());
        EXPECT_EQ(capture_feature_preprocessing(a), capture_feature_preprocessing(b));
        // 7 features with 2 canaries give 21 binned columns; comparing them all checks that the
        // canary copies come out the same too.
        for (std::size_t column = 0; column < a.binned_feature_count(); ++column) {
            for (std::size_t r = 0; r < n_rows; ++r) {
                ASSERT_EQ(a.binned_value(column, r), b.binned_value(column, r)) << column << " " << r << " " << threads;
            }
        }
    }
}

TEST(Table, ColumnViewsMatchPerCellReads) {
    std::vector<std::vector<double>> rows;
    for (int i = 0; i < 300; ++i) rows.push_back({static_cast<double>(i % 2), static_cast<double>(i % 17), static_cast<double>(i)});
    // Feature 0 is 0/1, feature 1 takes 17 values and feature 2 takes 300 distinct values under a
    // cap of 128, so the dense table holds both binary and binned numeric columns.
    const Table dense = build(rows, 1, NumericBins::fixed(128));
    // A 300-row sparse table with one feature set at rows 4, 9 and 299, plus one canary.
    auto sparse_result = SparseTable::from_sparse_binary_columns_with_options(300, 1, {{4, 9, 299}}, std::vector<double>(300, 0.0), 1,
                                                                              NumericBins::automatic());
    ASSERT_TRUE(sparse_result);
    const Table sparse{std::move(*sparse_result)};
    for (const Table* table : {&dense, &sparse}) {
        const TableAccess& t = table->access();
        for (std::size_t b = 0; b < t.binned_feature_count(); ++b) {
            const BinnedColumnView view = t.binned_column_view(b);
            // A view of a whole table maps no rows.
            EXPECT_FALSE(view.has_row_map());
            for (std::size_t r = 0; r < t.n_rows(); ++r) {
                // Each storage form is read back as a bin id: SparseRows gives 1 when the row is
                // listed, Bits gives its bit, and the remaining form indexes bins.
                const std::uint16_t through_view = std::visit(
                    [r](const auto& s) -> std::uint16_t {
                        using S = std::decay_t<decltype(s)>;
                        if constexpr (std::is_same_v<S, BinnedColumnView::SparseRows>) {
                            // binary_search relies on the listed rows being sorted ascending, as
                            // stored sparse rows are.
                            return std::binary_search(s.rows.begin(), s.rows.end(), r) ? 1 : 0;
                        } else if constexpr (std::is_same_v<S, BinnedColumnView::Bits>) {
                            return s[r] ? 1 : 0;
                        } else {
                            return s.bins[r];
                        }
                    },
                    view.storage);
                ASSERT_EQ(through_view, t.binned_value(b, r)) << b << " " << r;
            }
        }
    }
}

TEST(Table, ClonesShareBuffers) {
    // The values 1.5, 2.5 and 0.5 make the table dense, so std::get on DenseTable holds; feature 0
    // is numeric and stored as U8 bins, while feature 1 is 0/1.
    const Table table = build({{1.5, 0}, {2.5, 1}, {0.5, 1}}, 1);
    // Copying a Table must share its target and column buffers rather than duplicate them.
    const Table clone = table;
    const auto& a = std::get<DenseTable>(table.storage);
    const auto& b = std::get<DenseTable>(clone.storage);
    EXPECT_TRUE(a.targets().shares_buffer_with(b.targets()));
    EXPECT_TRUE(std::get<BinnedFeatureColumn::U8>(a.binned_feature_columns()[0].storage)
                    .bins.shares_buffer_with(std::get<BinnedFeatureColumn::U8>(b.binned_feature_columns()[0].storage).bins));
    // A 0/1 feature's raw and binned views hold the same bits.
    EXPECT_TRUE(std::get<FeatureColumn::Binary>(a.feature_columns()[1].storage)
                    .values.shares_buffer_with(std::get<BinnedFeatureColumn::Binary>(a.binned_feature_columns()[1].storage).values));
}

}  // namespace
}  // namespace kestrune
