/*
 * Checks that new data is turned into an InferenceTable the way training data was binned, and that
 * a Model predicts from it. The FeaturePreprocessing lists built by the helpers below stand in for
 * what training records: bin boundaries for numeric features, or a binary flag. The tests cover
 * each input shape: rows, columns, named columns and sparse binary columns. They pin down how
 * cells are binned and which error wins when several apply. A small hand-built tree then confirms
 * that labels and probabilities follow those bins and that input errors surface before any
 * prediction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "core/model/inference_table.h"
#include "core/model/model.h"
#include "data/table.h"
#include "data/total_order.h"
#include "print_probabilities.h"

namespace kestrune {
namespace {

// Quiet NaN and infinity feed both message formatting and binning edge cases; negating kNaN flips
// only its sign bit, which the binning test expects to survive storage.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Wraps a boundary list as numeric preprocessing; an empty list is allowed and the binning test
// expects it to put every value in bin 0.
FeaturePreprocessing numeric(std::vector<NumericBinBoundary> boundaries) {
    return FeaturePreprocessing{FeaturePreprocessing::Numeric{std::move(boundaries)}};
}
FeaturePreprocessing binary() { return FeaturePreprocessing{FeaturePreprocessing::Binary{}}; }

// The sparse tests need every feature binary, so they take n copies of binary preprocessing.
std::vector<FeaturePreprocessing> binaries(std::size_t n) { return std::vector<FeaturePreprocessing>(n, binary()); }

// Bins 0, 2 and 5 (gaps are legal: bins that no training value reached).
const std::vector<NumericBinBoundary> kBoundaries = {{0, 1.0}, {2, 2.5}, {5, 4.0}};

// Yields a fixed text on success, so comparing it with an expected message fails with a readable
// value.
std::string error_of(const InferenceTable::Result& result) {
    return result ? std::string("(no error)") : result.error().message();
}

// ---------------------------------------------------------------- messages

TEST(PredictError, Messages) {
    // Each case pairs an error value with the exact text message() must produce.
    struct Case {
        PredictError error;
        const char* message;
    } cases[] = {
        {{PredictError::ProbabilityPredictionRequiresClassification{}},
         "predict_proba is only available for classification models."},
        {{PredictError::RaggedRows{2, 3, 12}}, "Ragged inference row at index 2: expected 3 columns, found 12."},
        {{PredictError::FeatureCountMismatch{3, 4}}, "Inference input has 4 features, but the model expects 3."},
        {{PredictError::ColumnLengthMismatch{"f1", 3, 2}}, "Feature 'f1' has 2 values, expected 3."},
        {{PredictError::MissingFeature{"f10"}}, "Missing required feature 'f10'."},
        {{PredictError::UnexpectedFeature{"bias"}}, "Unexpected feature 'bias'."},
        {{PredictError::InvalidBinaryValue{4, 7, 0.5}}, "Feature 4 at row 7 must be binary for inference, found 0.5."},
        {{PredictError::InvalidBinaryValue{0, 0, -0.0}}, "Feature 0 at row 0 must be binary for inference, found -0."},
        {{PredictError::InvalidBinaryValue{1, 2, 2.0}}, "Feature 1 at row 2 must be binary for inference, found 2."},
        {{PredictError::InvalidBinaryValue{1, 2, kNaN}}, "Feature 1 at row 2 must be binary for inference, found NaN."},
        {{PredictError::InvalidBinaryValue{1, 2, -kInf}}, "Feature 1 at row 2 must be binary for inference, found -inf."},
        {{PredictError::InvalidBinaryValue{1, 2, 1e-7}},
         "Feature 1 at row 2 must be binary for inference, found 0.0000001."},
    };
    // The cases fix the number format. Whole numbers print without a decimal part, -0.0 keeps its
    // sign as "-0", 1e-7 is written out in plain decimals, and NaN and -inf have fixed spellings.
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// ---------------------------------------------------------------- binning

TEST(InferenceTable, NumericBinningFollowsBoundaries) {
    // Expected bin of each value under kBoundaries. A value goes to the first boundary it does not
    // exceed, and anything past the last boundary, NaN of either sign included, goes to that last
    // boundary's bin 5.
    struct Case {
        double value;
        std::uint16_t bin;
    } cases[] = {
        {-kInf, 0}, {-5.0, 0}, {1.0, 0},  {-0.0, 0}, {1.0000001, 2}, {2.5, 2},
        {3.9, 5},   {4.0, 5},  {4.5, 5},  {kInf, 5}, {kNaN, 5},      {-kNaN, 5},
    };
    // The same values fill both columns, so every row checks the three-boundary rule and the
    // empty-list rule side by side.
    std::vector<double> values;
    for (const auto& c : cases) values.push_back(c.value);
    auto table = InferenceTable::from_columns({values, values}, std::vector{numeric(kBoundaries), numeric({})});
    ASSERT_TRUE(table) << error_of(table);
    for (std::size_t r = 0; r < values.size(); ++r) {
        EXPECT_EQ(table->binned_value(0, r), cases[r].bin) << "value " << cases[r].value;
        EXPECT_EQ(table->binned_value(1, r), 0u) << "no boundaries";
        // Raw values are kept bit for bit (NaN payload and sign included).
        EXPECT_EQ(std::bit_cast<std::uint64_t>(table->feature_value(0, r)), std::bit_cast<std::uint64_t>(values[r]));
    }

    // Comparisons are plain, so +0.0 is "<=" a boundary of -0.0.
    auto zeros = InferenceTable::from_columns({{0.0, -0.0}}, std::vector{numeric({{0, -0.0}, {1, 0.0}})});
    // Both +0.0 and -0.0 compare equal to the first boundary of -0.0, so both rows expect bin 0
    // rather than splitting across bins 0 and 1.
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->binned_value(0, 0), 0u);
    EXPECT_EQ(zeros->binned_value(0, 1), 0u);
}

// Whole columns are binned by a batch search; it must agree with the one-value
// rule on every cell, for lists of every length (including NaN bounds at the
// ends, both zeros, infinities) and for column lengths that leave a remainder.
TEST(InferenceTable, BatchBinningAgreesWithBinForValue) {
    // A fixed seed keeps every generated boundary list and column reproducible when a case fails.
    std::mt19937_64 rng(5);
    const double specials[] = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -1.0, 1e300, -1e-300};
    auto random_value = [&] {
        // About one draw in four is a special value, so NaNs, infinities and both zeros turn up
        // often in both boundaries and cells.
        if (rng() % 4 == 0) return specials[rng() % std::size(specials)];
        return std::uniform_real_distribution<double>(-50.0, 50.0)(rng);
    };
    // Boundary counts run from none up to just past 128, straddling 8, 64 and 128.
    for (std::size_t size : {0, 1, 2, 3, 7, 8, 64, 100, 128, 130}) {
        for (int variant = 0; variant < 4; ++variant) {
            std::vector<double> bounds;
            for (std::size_t i = 0; i < size; ++i) bounds.push_back(random_value());
            // Sorting and deduplicating by total order makes the boundaries strictly increasing in
            // that order, while keeping both zeros and both NaN signs as separate entries.
            std::sort(bounds.begin(), bounds.end(), total_order_less);
            bounds.erase(std::unique(bounds.begin(), bounds.end(), total_order_equal), bounds.end());
            std::vector<NumericBinBoundary> boundaries;
            // Bin ids start at 0, 1 or 2 and rise by 1 or 2 per boundary, so they have gaps like
            // kBoundaries.
            std::uint16_t bin = static_cast<std::uint16_t>(rng() % 3);
            for (double b : bounds) {
                boundaries.push_back({bin, b});
                bin = static_cast<std::uint16_t>(bin + 1 + rng() % 2);
            }
            // Column lengths of 1 to 203 give many remainders against any batch width.
            std::vector<double> values(1 + rng() % 203);
            // About a third of the cells copy a boundary exactly, so the equal-to-boundary case is
            // exercised on every list.
            for (double& v : values) v = rng() % 3 == 0 && !bounds.empty() ? bounds[rng() % bounds.size()] : random_value();
            auto table = InferenceTable::from_columns({values}, std::vector{numeric(boundaries)});
            ASSERT_TRUE(table) << error_of(table);
            for (std::size_t r = 0; r < values.size(); ++r) {
                // bin_for_value is the one-value reference the batch result must match cell by
                // cell.
                ASSERT_EQ(table->binned_value(0, r), bin_for_value(boundaries, values[r]))
                    << "value " << values[r] << " with " << boundaries.size() << " boundaries";
            }
        }
    }
}

// The boundaries a training table records must send every training value back
// to the bin the training table gave it, missing values of either sign
// included. (Not for -0.0 beside +0.0: training tells them apart by total
// order, new values compare plainly.)
TEST(InferenceTable, ReproducesTrainingBins) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0.0, 3.0);
    const std::size_t n_rows = 700;
    std::vector<std::vector<double>> rows(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double x = normal(rng);
        // Multiples of 97 get +NaN and other multiples of 89 get -NaN, so the missing-value column
        // holds both signs.
        const double squared_or_missing = r % 97 == 0 ? kNaN : r % 89 == 0 ? -kNaN : x * x;
        // Adding 0.0 turns a rounded -0.0 into +0.0, keeping out the zero case excluded above. The
        // parity column holds only 0 and 1, and the last column is 1.0 on every third row and 0
        // otherwise.
        rows[r] = {x, std::round(x) + 0.0, static_cast<double>(r % 2), squared_or_missing, -0.0 + (r % 3 == 0)};
    }
    // Automatic binning, a cap of 5 and a cap of 300 each have to round-trip through the captured
    // preprocessing.
    for (const NumericBins bins : {NumericBins::automatic(), NumericBins::fixed(5), NumericBins::fixed(300)}) {
        auto training = Table::with_options(rows, std::vector<double>(n_rows, 0.0), 0, bins);
        ASSERT_TRUE(training);
        const TableAccess& trained = training->access();
        // The preprocessing is read back from the trained table. Inference then bins the same raw
        // rows with it, and the bins are compared with the training bins.
        const auto preprocessing = capture_feature_preprocessing(trained);
        auto table = InferenceTable::from_rows(rows, preprocessing);
        ASSERT_TRUE(table) << error_of(table);
        for (std::size_t f = 0; f < trained.n_features(); ++f) {
            // Binary detection has to agree too, since it decides which storage and comparison a
            // feature gets.
            ASSERT_EQ(table->is_binary_feature(f), trained.is_binary_feature(f));
            for (std::size_t r = 0; r < n_rows; ++r) {
                ASSERT_EQ(table->binned_value(f, r), trained.binned_value(f, r)) << "feature " << f << " row " << r;
            }
        }
    }
}

// ---------------------------------------------------------------- access

TEST(InferenceTable, TableAccess) {
    auto table = InferenceTable::from_rows({{0.5, 1.0}, {3.0, 0.0}, {9.0, 1.0}},
                                           std::vector{numeric(kBoundaries), binary()});
    ASSERT_TRUE(table) << error_of(table);
    // Read through the TableAccess interface, the same one a training table exposes to prediction
    // code.
    const TableAccess& t = *table;
    EXPECT_EQ(t.n_rows(), 3u);
    EXPECT_EQ(t.n_features(), 2u);
    EXPECT_EQ(t.binned_feature_count(), 2u);
    // An inference table reports no canaries, a cap of 128 and automatic binning, whatever
    // preprocessing it was given.
    EXPECT_EQ(t.canaries(), 0u);
    EXPECT_EQ(t.numeric_bin_cap(), 128u);
    EXPECT_EQ(t.numeric_bins(), NumericBins::automatic());
    for (std::size_t f = 0; f < 2; ++f) {
        // Every binned column maps one to one onto real feature f.
        EXPECT_EQ(t.binned_column_kind(f), (BinnedColumnKind{BinnedColumnKind::Real{f}}));
        EXPECT_FALSE(t.is_canary_binned_feature(f));
    }
    // Target values read as 0.0, since inference input carries no target.
    EXPECT_EQ(t.target_value(1), 0.0);

    EXPECT_FALSE(t.is_binary_feature(0));
    EXPECT_FALSE(t.is_binary_binned_feature(0));
    EXPECT_EQ(t.feature_value(0, 1), 3.0);
    // A numeric feature has no boolean reading, so the lookup returns nullopt rather than a bin
    // cast to bool.
    EXPECT_EQ(t.binned_boolean_value(0, 1), std::nullopt);
    const auto numeric_view = t.binned_column_view(0);
    ASSERT_TRUE(std::holds_alternative<BinnedColumnView::U16>(numeric_view.storage));
    const auto* bins = std::get<BinnedColumnView::U16>(numeric_view.storage).bins;
    // 0.5 is at most 1.0, so it takes bin 0. 3.0 is past 2.5 but not past 4.0, so it takes bin 5.
    // 9.0 is past every boundary and falls back to the last bin, 5.
    EXPECT_EQ((std::vector<std::uint16_t>(bins, bins + 3)), (std::vector<std::uint16_t>{0, 5, 5}));
    // Without a row map, bins are indexed directly by row number.
    EXPECT_FALSE(numeric_view.has_row_map());

    EXPECT_TRUE(t.is_binary_feature(1));
    EXPECT_TRUE(t.is_binary_binned_feature(1));
    EXPECT_EQ(t.feature_value(1, 0), 1.0);
    EXPECT_EQ(t.feature_value(1, 1), 0.0);
    EXPECT_EQ(t.binned_value(1, 0), 1u);
    EXPECT_EQ(t.binned_value(1, 1), 0u);
    EXPECT_EQ(t.binned_boolean_value(1, 0), std::optional<bool>(true));
    EXPECT_EQ(t.binned_boolean_value(1, 1), std::optional<bool>(false));
    const auto binary_view = t.binned_column_view(1);
    // Binary features are stored as one byte per row, while numeric bins take 16 bits.
    ASSERT_TRUE(std::holds_alternative<BinnedColumnView::U8>(binary_view.storage));
    const auto* bytes = std::get<BinnedColumnView::U8>(binary_view.storage).bins;
    EXPECT_EQ((std::vector<std::uint8_t>(bytes, bytes + 3)), (std::vector<std::uint8_t>{1, 0, 1}));
}

TEST(InferenceTable, EmptyInputs) {
    // Zero rows is valid; the feature count comes from the preprocessing alone.
    auto no_rows = InferenceTable::from_rows({}, std::vector{numeric(kBoundaries), binary()});
    ASSERT_TRUE(no_rows) << error_of(no_rows);
    EXPECT_EQ(no_rows->n_rows(), 0u);
    EXPECT_EQ(no_rows->n_features(), 2u);

    // With no names given, the error names the first missing feature, f0.
    auto empty_map = InferenceTable::from_named_columns({}, std::vector{numeric({})});
    EXPECT_EQ(error_of(empty_map), "Missing required feature 'f0'.");

    // Without columns there is nothing to take a row count from.
    auto featureless = InferenceTable::from_sparse_binary_columns(5, 0, {}, {});
    // The requested five rows are dropped because no column exists to hold them.
    ASSERT_TRUE(featureless);
    EXPECT_EQ(featureless->n_rows(), 0u);
}

// ---------------------------------------------------------------- rows and columns

TEST(InferenceTable, RowAndColumnErrors) {
    // One numeric feature followed by two binary ones, shared by the row and column cases.
    const std::vector<FeaturePreprocessing> three = {numeric(kBoundaries), binary(), binary()};
    struct RowCase {
        const char* name;
        InferenceTable::Rows rows;
        const char* message;
    } row_cases[] = {
        {"ragged", {{1, 0, 0}, {2, 1, 1}, {3, 0}}, "Ragged inference row at index 2: expected 3 columns, found 2."},
        {"ragged before binary", {{1, 5, 0}, {2, 1, 1, 1}}, "Ragged inference row at index 1: expected 3 columns, found 4."},
        {"negative zero", {{1, -0.0, 0}}, "Feature 1 at row 0 must be binary for inference, found -0."},
        {"first bad row of a column", {{1, 1, 0}, {1, 0.5, 0}, {1, 2, 0}}, "Feature 1 at row 1 must be binary for inference, found 0.5."},
        // Columns are validated in order: column 1's later row beats column 2's row 0.
        {"column order", {{1, 1, kNaN}, {1, 3, 0}}, "Feature 1 at row 1 must be binary for inference, found 3."},
        {"nan", {{1, 1, 0}, {1, 1, -kNaN}}, "Feature 2 at row 1 must be binary for inference, found NaN."},
    };
    // The cases expect every row's length to be checked before any binary check. In "ragged before
    // binary" the invalid 5 in row 0 loses to the ragged row 1. Binary checks then run column by
    // column, rejecting -0.0 and NaN.
    for (const auto& c : row_cases) {
        EXPECT_EQ(error_of(InferenceTable::from_rows(c.rows, three)), c.message) << c.name;
    }

    // The first column's length is the reference: in "long column" a 2-value f0 makes f1's 3
    // values the error. Each column's binary check runs before the next column's length check.
    struct ColumnCase {
        const char* name;
        InferenceTable::Columns columns;
        const char* message;
    } column_cases[] = {
        {"too few", {{1}, {0}}, "Inference input has 2 features, but the model expects 3."},
        {"too many", {{1}, {0}, {0}, {0}}, "Inference input has 4 features, but the model expects 3."},
        {"short column", {{1, 2, 3}, {0, 1, 0}, {0, 1}}, "Feature 'f2' has 2 values, expected 3."},
        {"long column", {{1, 2}, {0, 1, 0}, {0, 1}}, "Feature 'f1' has 3 values, expected 2."},
        {"bad cell before later length", {{1, 2}, {0, 7}, {0}}, "Feature 1 at row 1 must be binary for inference, found 7."},
    };
    for (auto& c : column_cases) {
        EXPECT_EQ(error_of(InferenceTable::from_columns(c.columns, three)), c.message) << c.name;
    }

    // The -0.0 stored in the error keeps its sign, which is what lets the message print "-0".
    auto error = InferenceTable::from_rows({{1, -0.0, 0}}, three).error();
    const auto* invalid = std::get_if<PredictError::InvalidBinaryValue>(&error.kind);
    ASSERT_NE(invalid, nullptr);
    EXPECT_TRUE(std::signbit(invalid->value));

    // Exactly +0.0 and 1.0 pass as binary and are stored unchanged.
    auto accepted = InferenceTable::from_rows({{1, 0.0, 1.0}, {1, 1.0, 0.0}}, three);
    ASSERT_TRUE(accepted) << error_of(accepted);
    EXPECT_EQ(accepted->feature_value(1, 1), 1.0);
    EXPECT_EQ(accepted->feature_value(2, 1), 0.0);
}

// ---------------------------------------------------------------- named columns

TEST(InferenceTable, NamedColumns) {
    const auto two = std::vector{numeric(kBoundaries), binary()};
    const std::vector<double> a = {0.5, 3.0, 9.0}, b = {1, 0, 1};
    // The cases expect the following order. Name checks run only when there are more names than
    // features: a name of "f", an optional "+", then digits is tolerated, while anything else or a
    // value past 64 bits is unexpected. A missing feature is reported before an unexpected one.
    // The first name in sorted order sets the reference length, but only the exact names f0 and f1
    // supply columns, and binary checks run after lookup.
    struct Case {
        const char* name;
        InferenceTable::NamedColumns columns;
        const char* message;  // nullptr: accepted, f0 = a and f1 = b
    } cases[] = {
        {"exact", {{"f0", a}, {"f1", b}}, nullptr},
        {"extra name", {{"f0", a}, {"f1", b}, {"bias", b}}, "Unexpected feature 'bias'."},
        {"only f0", {{"f0", a}}, "Missing required feature 'f1'."},
        {"missing before unexpected", {{"f0", a}, {"zz", b}, {"yy", b}}, "Missing required feature 'f1'."},
        {"lengths", {{"f0", a}, {"f1", {1, 0}}}, "Feature 'f1' has 2 values, expected 3."},
        {"index too large", {{"f0", a}, {"f1", b}, {"f2", b}}, "Unexpected feature 'f2'."},
        {"bare f", {{"f0", a}, {"f1", b}, {"f", b}}, "Unexpected feature 'f'."},
        {"bare plus", {{"f0", a}, {"f1", b}, {"f+", b}}, "Unexpected feature 'f+'."},
        {"two plus signs", {{"f0", a}, {"f1", b}, {"f++1", b}}, "Unexpected feature 'f++1'."},
        {"minus sign", {{"f0", a}, {"f1", b}, {"f-0", b}}, "Unexpected feature 'f-0'."},
        {"upper case", {{"f0", a}, {"f1", b}, {"F1", b}}, "Unexpected feature 'F1'."},
        {"trailing text", {{"f0", a}, {"f1", b}, {"f1x", b}}, "Unexpected feature 'f1x'."},
        {"2^64", {{"f0", a}, {"f1", b}, {"f18446744073709551616", b}}, "Unexpected feature 'f18446744073709551616'."},
        // Aliases pass the name checks; only the exact names supply columns.
        {"leading zero alias", {{"f0", a}, {"f1", b}, {"f01", {7, 7}}}, nullptr},
        {"long alias", {{"f0", a}, {"f1", b}, {"f+000000000000000000000000001", a}}, nullptr},
        // The reference length is the first name's: "f+1" sorts before "f0".
        {"alias sets the length", {{"f0", a}, {"f1", b}, {"f+1", {1, 1}}}, "Feature 'f0' has 3 values, expected 2."},
        // With as many names as features, the name checks are skipped.
        {"alias instead of f1", {{"f0", a}, {"f01", b}}, "Missing required feature 'f1'."},
        {"unknown instead of f1", {{"f0", a}, {"bias", b}}, "Missing required feature 'f1'."},
        {"binary check after lookup", {{"f0", a}, {"f1", {1, 2, 1}}},
         "Feature 1 at row 1 must be binary for inference, found 2."},
    };
    // Accepted cases must yield a's and b's values whatever aliases came with them.
    for (auto& c : cases) {
        auto table = InferenceTable::from_named_columns(c.columns, two);
        if (c.message == nullptr) {
            ASSERT_TRUE(table) << c.name << ": " << error_of(table);
            EXPECT_EQ(table->n_rows(), 3u) << c.name;
            EXPECT_EQ(table->feature_value(0, 1), 3.0) << c.name;
            EXPECT_EQ(table->feature_value(1, 1), 0.0) << c.name;
        } else {
            EXPECT_EQ(error_of(table), c.message) << c.name;
        }
    }
}

// ---------------------------------------------------------------- sparse binary columns

TEST(InferenceTable, SparseBinaryColumns) {
    // Each column lists the rows holding 1, and every other cell is 0. Duplicates such as row 1
    // twice in column 0 are tolerated and set the row once.
    auto table = InferenceTable::from_sparse_binary_columns(5, 3, {{4, 1, 1}, {}, {0}}, binaries(3));
    ASSERT_TRUE(table) << error_of(table);
    EXPECT_EQ(table->n_rows(), 5u);
    const std::vector<std::vector<double>> expected = {{0, 1, 0, 0, 1}, {0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}};
    for (std::size_t f = 0; f < 3; ++f) {
        EXPECT_TRUE(table->is_binary_feature(f));
        for (std::size_t r = 0; r < 5; ++r) {
            EXPECT_EQ(table->feature_value(f, r), expected[f][r]);
            EXPECT_EQ(table->binned_boolean_value(f, r), std::optional<bool>(expected[f][r] == 1.0));
        }
    }

    // Feature 2 is numeric, which no sparse binary input can fill.
    const std::vector<FeaturePreprocessing> mixed = {binary(), binary(), numeric(kBoundaries)};
    // The cases expect a row index at or past n_rows to be reported as that index plus one values,
    // e.g. index 7 gives 8. The one exception is the largest size_t, reported as it stands. A
    // numeric feature is rejected as if row 0 held 1 even when its column is empty. Given columns
    // are checked before the column count, which is taken from the columns themselves.
    struct Case {
        const char* name;
        std::size_t n_rows, n_features;
        InferenceTable::SparseColumns columns;
        std::vector<FeaturePreprocessing> preprocessing;
        const char* message;
    } cases[] = {
        {"row past the end", 5, 3, {{2, 7}, {}, {}}, binaries(3), "Feature 'f0' has 8 values, expected 5."},
        {"numeric feature", 5, 3, {{}, {1}, {}}, mixed, "Feature 2 at row 0 must be binary for inference, found 1."},
        {"feature count", 5, 2, {{}, {}}, binaries(3), "Inference input has 2 features, but the model expects 3."},
        {"more columns than features", 5, 3, {{}, {}, {}, {9}}, binaries(3),
         "Inference input has 4 features, but the model expects 3."},
        // Given columns are checked before their number.
        {"bad row before too few", 5, 3, {{}, {5}}, binaries(3), "Feature 'f1' has 6 values, expected 5."},
        {"too few", 5, 3, {{}, {4}}, binaries(3), "Inference input has 2 features, but the model expects 3."},
        {"row index overflow", 5, 1, {{std::numeric_limits<std::size_t>::max()}}, binaries(1),
         "Feature 'f0' has 18446744073709551615 values, expected 5."},
    };
    for (auto& c : cases) {
        // Each case must fail, so error_of never reports success here.
        auto result = InferenceTable::from_sparse_binary_columns(c.n_rows, c.n_features, c.columns, c.preprocessing);
        EXPECT_EQ(error_of(result), c.message) << c.name;
    }
}

// ---------------------------------------------------------------- Model

// Root: f0 (numeric, bins 0/2/5) <= bin 2 goes left to a test of the binary
// f1, else to leaf C. Post-order: A, B, split on f1, C, root.
Model hand_built_model() {
    DecisionTreeClassifier tree;
    tree.tree_type = TreeType::Cart;
    tree.criterion = Criterion::Gini;
    tree.options.max_depth = 3;
    tree.options.min_samples_split = 4;
    tree.options.min_samples_leaf = 2;
    tree.options.seed = 99;
    tree.class_labels = {-1.0, 0.5, 7.0};
    // Leaf counts are per class in class_labels order, and probabilities are those counts over
    // their total: leaf B's {1, 3, 0} over 4 gives 0.25, 0.75, 0. The root is the last entry,
    // index 4.
    std::vector<TreeNode> nodes = {
        {TreeNode::Leaf{0, 4, {4, 0, 0}}},
        {TreeNode::Leaf{1, 4, {1, 3, 0}}},
        {TreeNode::BinarySplit{1, 0, 0, 1, 8, 0.4, 0.1, {5, 3, 0}}},
        {TreeNode::Leaf{2, 4, {0, 1, 3}}},
        {TreeNode::BinarySplit{0, 2, 2, 3, 12, 0.6, 0.2, {5, 4, 3}}},
    };
    tree.structure = TreeStructure{TreeStructure::Standard{std::move(nodes), 4}};
    tree.feature_preprocessing = {numeric(kBoundaries), binary()};
    tree.n_features = 2;
    // A canary count of 1 is stored only so LabelsAndSettings can read it back.
    tree.canaries = 1;
    return Model{std::move(tree)};
}

TEST(Model, Predictions) {
    const Model model = hand_built_model();
    EXPECT_EQ(model.feature_preprocessing().size(), 2u);
    // f0 = 2.5 sits on bin 2's boundary and goes left; 2.6 and NaN land in bin 5.
    const InferenceTable::Rows rows = {{0.5, 0}, {2.5, 1}, {2.6, 0}, {kNaN, 1}, {-kInf, 1}};
    const std::vector<double> labels = {-1.0, 0.5, 7.0, 7.0, 0.5};
    // Five rows by three classes, row-major: each row is the probability list of the leaf that row
    // reached.
    const ProbabilityMatrix probabilities = {
        5, 3, {1, 0, 0, 0.25, 0.75, 0, 0, 0.25, 0.75, 0, 0.25, 0.75, 0.25, 0.75, 0}};

    auto by_rows = model.predict_rows(rows);
    ASSERT_TRUE(by_rows) << by_rows.error().message();
    EXPECT_EQ(*by_rows, labels);
    auto proba = model.predict_proba_rows(rows);
    ASSERT_TRUE(proba) << proba.error().message();
    EXPECT_EQ(*proba, probabilities);

    const InferenceTable::Columns columns = {{0.5, 2.5, 2.6, kNaN, -kInf}, {0, 1, 0, 1, 1}};
    EXPECT_EQ(model.predict_columns(columns).value(), labels);
    EXPECT_EQ(model.predict_proba_columns(columns).value(), probabilities);
    // The extra alias "f001" has no values, yet it is accepted, since only f0 and f1 supply
    // columns and f0 sorts first to set the length.
    const InferenceTable::NamedColumns named = {{"f0", columns[0]}, {"f1", columns[1]}, {"f001", {}}};
    EXPECT_EQ(model.predict_named_columns(named).value(), labels);
    EXPECT_EQ(model.predict_proba_named_columns(named).value(), probabilities);

    EXPECT_EQ(model.predict_rows({}).value(), std::vector<double>{});
    // No rows still means one column per class.
    EXPECT_EQ(model.predict_proba_rows({}).value(), (ProbabilityMatrix{0, 3, {}}));

    // Any table will do, a training table included; it brings its own bins
    // (two rows make one bin, so f0 reads bin 0 on both rows).
    auto training = Table::with_options({{0.0, 1.0}, {9.0, 0.0}}, {0, 0}, 0, NumericBins::automatic());
    ASSERT_TRUE(training);
    EXPECT_EQ(model.predict_table(training->access()), (std::vector<double>{0.5, -1.0}));
}

TEST(Model, InputErrorsComeFirst) {
    const Model model = hand_built_model();
    // Each call must return the table's validation error unchanged, with its fields as structured
    // values, not just matching text.
    EXPECT_EQ(model.predict_proba_rows({{1, 0}, {1}}).error(), (PredictError{PredictError::RaggedRows{1, 2, 1}}));
    EXPECT_EQ(model.predict_rows({{1, 0.5}}).error(), (PredictError{PredictError::InvalidBinaryValue{1, 0, 0.5}}));
    EXPECT_EQ(model.predict_columns({{1}}).error(), (PredictError{PredictError::FeatureCountMismatch{2, 1}}));
    EXPECT_EQ(model.predict_proba_columns({{1}, {0}, {0}}).error(),
              (PredictError{PredictError::FeatureCountMismatch{2, 3}}));
    EXPECT_EQ(model.predict_named_columns({{"f0", {1}}}).error(), (PredictError{PredictError::MissingFeature{"f1"}}));
    EXPECT_EQ(model.predict_proba_named_columns({{"f0", {1}}, {"f1", {1}}, {"g", {1}}}).error(),
              (PredictError{PredictError::UnexpectedFeature{"g"}}));
    // f0 is numeric, so a sparse binary input cannot address it.
    EXPECT_EQ(model.predict_sparse_binary_columns(3, 2, {{}, {1}}).error(),
              (PredictError{PredictError::InvalidBinaryValue{0, 0, 1.0}}));
    // One column against two model features fails on the count before either column is looked at.
    EXPECT_EQ(model.predict_proba_sparse_binary_columns(3, 1, {{}}).error(),
              (PredictError{PredictError::FeatureCountMismatch{2, 1}}));
}

TEST(Model, LabelsAndSettings) {
    const Model model = hand_built_model();
    EXPECT_EQ(model.class_labels(), (std::optional<std::vector<double>>{{-1.0, 0.5, 7.0}}));
    EXPECT_EQ(model.max_depth(), std::optional<std::uint64_t>(3));
    EXPECT_EQ(model.min_samples_split(), std::optional<std::uint64_t>(4));
    EXPECT_EQ(model.min_samples_leaf(), std::optional<std::uint64_t>(2));
    EXPECT_EQ(model.canaries(), 1u);
    // A single tree records neither a feature subset nor ensemble settings.
    EXPECT_EQ(model.max_features(), std::nullopt);
    EXPECT_EQ(model.n_trees(), std::nullopt);
    EXPECT_EQ(model.seed(), std::nullopt);
    EXPECT_EQ(model.oob_score(), std::nullopt);
    EXPECT_EQ(model.learning_rate(), std::nullopt);
    EXPECT_EQ(model.top_gradient_fraction(), std::nullopt);
    EXPECT_EQ(model.other_gradient_fraction(), std::nullopt);
    EXPECT_FALSE(model.compute_oob());
    EXPECT_FALSE(model.bootstrap());
    // The metadata names a single decision tree classifier "dt".
    EXPECT_EQ(model.training_metadata().algorithm, "dt");

    Model subset = hand_built_model();
    // max_features is read from the tree's options, so setting it on the stored variant makes it
    // visible through the Model.
    std::get<DecisionTreeClassifier>(subset.kind).options.max_features = 1;
    EXPECT_EQ(subset.max_features(), std::optional<std::uint64_t>(1));
}

}  // namespace
}  // namespace kestrune
