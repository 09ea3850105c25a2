#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include "data/binning.h"
#include "data/preprocess_rows.h"
#include "data/total_order.h"
#include "data/value_sort.h"

namespace kestrune {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::vector<std::uint16_t> bins_of(const BinnedFeatureColumn& column) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < column.size(); ++i) out.push_back(column.value(i));
    return out;
}

using Boundaries = std::vector<NumericBinBoundary>;

// Straight from the rules: distinct sorted values, group sizes, B, bin per group.
std::vector<std::uint16_t> naive_bins(const std::vector<double>& values, NumericBins bins) {
    std::vector<std::uint64_t> keys;
    for (double v : values) keys.push_back(total_order_key(std::isnan(v) ? kNaN : v));  // every NaN is one value
    std::vector<std::uint64_t> distinct = keys;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const std::uint64_t n = values.size(), d = distinct.size();
    std::uint64_t b;
    if (auto* f = std::get_if<NumericBins::Fixed>(&bins.mode)) {
        b = std::max<std::uint64_t>(1, std::min(d, f->k));
    } else {
        std::uint64_t m = std::min<std::uint64_t>({128, d, std::max<std::uint64_t>(1, n / 2)});
        b = 1;
        while (b * 2 <= m) b *= 2;
    }
    std::vector<std::uint16_t> out;
    for (std::uint64_t key : keys) {
        const std::uint64_t g = std::lower_bound(distinct.begin(), distinct.end(), key) - distinct.begin();
        const std::uint64_t r = std::count_if(keys.begin(), keys.end(), [&](std::uint64_t k) { return k < key; });
        if (std::holds_alternative<NumericBins::Auto>(bins.mode)) out.push_back(static_cast<std::uint16_t>(r * b / n));
        else out.push_back(d == 1 ? 0 : static_cast<std::uint16_t>(g * (b - 1) / (d - 1)));
    }
    return out;
}

TEST(Binning, WorkedExamples) {
    const std::vector<double> values{1, 2, 3, 4};
    struct Case {
        NumericBins bins;
        std::vector<std::uint16_t> expected_bins;
        Boundaries expected_boundaries;
    } cases[] = {
        {NumericBins::automatic(), {0, 0, 1, 1}, {{0, 2.0}, {1, 4.0}}},
        {NumericBins::fixed(128), {0, 1, 2, 3}, {{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}}},
        {NumericBins::fixed(2), {0, 0, 0, 1}, {{0, 3.0}, {1, 4.0}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bins_of(build_binned_feature_column(values, c.bins)), c.expected_bins);
        EXPECT_EQ(numeric_bin_boundaries(values, c.bins), c.expected_boundaries);
    }
}

TEST(Binning, BinCountRules) {
    // 1000 distinct values: B = 128, position r gets floor(r * 128 / 1000).
    std::vector<double> distinct(1000);
    for (int i = 0; i < 1000; ++i) distinct[i] = 999 - i;  // descending rows: rank = 999 - row
    const auto ids = bins_of(build_binned_feature_column(distinct, NumericBins::automatic()));
    for (int row = 0; row < 1000; ++row) EXPECT_EQ(ids[row], (999 - row) * 128 / 1000) << row;

    // 300 rows of 3 distinct values: m = 3, so B = 2.
    std::vector<double> three;
    for (int i = 0; i < 300; ++i) three.push_back(i % 3 + 10.0);
    EXPECT_EQ(numeric_bin_boundaries(three, NumericBins::automatic()), (Boundaries{{0, 11.0}, {1, 12.0}}));

    // A tie group swallows quantiles: 5, 5, 5, 1 -> B = 2 but both groups in bin 0.
    EXPECT_EQ(bins_of(build_binned_feature_column(std::vector<double>{5, 5, 5, 1}, NumericBins::automatic())),
              (std::vector<std::uint16_t>{0, 0, 0, 0}));

    // One row, or all values equal: one bin, one boundary.
    for (const auto& column : {std::vector<double>{7.5}, std::vector<double>(50, -3.0)}) {
        for (NumericBins bins : {NumericBins::automatic(), NumericBins::fixed(5)}) {
            const auto ids_one = bins_of(build_binned_feature_column(column, bins));
            EXPECT_TRUE(std::all_of(ids_one.begin(), ids_one.end(), [](auto b) { return b == 0; }));
            EXPECT_EQ(numeric_bin_boundaries(column, bins).size(), 1u);
        }
    }
}

TEST(Binning, BinaryDetectionAndWidth) {
    EXPECT_TRUE(build_binned_feature_column(std::vector<double>{0, 1, 1, 0}, NumericBins::automatic()).is_binary());
    EXPECT_TRUE(build_binned_feature_column(std::vector<double>{}, NumericBins::automatic()).is_binary());
    EXPECT_TRUE(numeric_bin_boundaries(std::vector<double>{}, NumericBins::automatic()).empty());

    // One -0.0 makes the column numeric, binned by rank with -0.0 below +0.0.
    const auto with_negative_zero = build_binned_feature_column(std::vector<double>{0, 1, -0.0, 1, 0, 1}, NumericBins::fixed(128));
    EXPECT_FALSE(with_negative_zero.is_binary());
    EXPECT_EQ(bins_of(with_negative_zero), (std::vector<std::uint16_t>{1, 2, 0, 2, 1, 2}));

    EXPECT_TRUE(std::holds_alternative<BinnedFeatureColumn::U8>(
        build_binned_feature_column(std::vector<double>{1, 2, 3}, NumericBins::fixed(300)).storage));
    std::vector<double> many(300);
    for (int i = 0; i < 300; ++i) many[i] = i;
    const auto wide = build_binned_feature_column(many, NumericBins::fixed(300));
    ASSERT_TRUE(std::holds_alternative<BinnedFeatureColumn::U16>(wide.storage));
    EXPECT_EQ(wide.value(299), 299);
}

// NaNs of either sign and any payload (NumPy's 0/0 carries the sign bit) are
// one missing value above +inf: one group, the top bin, recorded as the
// positive quiet NaN, and a new NaN of any kind is binned back into it. -0.0
// keeps its own group below +0.0.
TEST(Binning, EveryNaNIsOneMissingValueAtTheTop) {
    const double negative_nan = -kNaN;
    const double negative_payload_nan = std::bit_cast<double>(std::uint64_t{0xFFF0'0000'0000'0001});  // signalling
    const double positive_payload_nan = std::bit_cast<double>(std::uint64_t{0x7FFF'FFFF'FFFF'FFFF});
    ASSERT_TRUE(std::signbit(negative_nan) && std::isnan(negative_payload_nan) && std::isnan(positive_payload_nan));
    const std::vector<double> values{kNaN, 1.0, negative_nan, -kInf, kInf, 2.0, positive_payload_nan,
                                     -0.0, negative_payload_nan, 0.0};
    const double nans[] = {kNaN, negative_nan, negative_payload_nan, positive_payload_nan};

    // Fixed: one bin per group in the order -inf, -0, +0, 1, 2, inf, NaN.
    const auto ids = bins_of(build_binned_feature_column(values, NumericBins::fixed(128)));
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{6, 3, 6, 0, 5, 4, 6, 1, 6, 2}));
    const auto boundaries = numeric_bin_boundaries(values, NumericBins::fixed(128));
    ASSERT_EQ(boundaries.size(), 7u);
    EXPECT_EQ(boundaries.front(), (NumericBinBoundary{0, -kInf}));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(boundaries[1].upper_bound), std::bit_cast<std::uint64_t>(-0.0));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(boundaries[2].upper_bound), std::bit_cast<std::uint64_t>(0.0));
    EXPECT_EQ(boundaries.back().bin, 6);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(boundaries.back().upper_bound), std::uint64_t{0x7FF8'0000'0000'0000});
    for (double nan : nans) EXPECT_EQ(bin_for_value(boundaries, nan), 6) << std::bit_cast<std::uint64_t>(nan);

    // Auto (B = 4 for 10 values in 7 groups): the NaN group, at sorted position
    // 6, still takes the top bin, and new NaNs follow it there.
    const auto auto_ids = bins_of(build_binned_feature_column(values, NumericBins::automatic()));
    const auto auto_boundaries = numeric_bin_boundaries(values, NumericBins::automatic());
    const std::uint16_t top = *std::max_element(auto_ids.begin(), auto_ids.end());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) {
            EXPECT_EQ(auto_ids[i], top) << i;
        }
    }
    EXPECT_EQ(auto_boundaries.back().bin, top);
    for (double nan : nans) EXPECT_EQ(bin_for_value(auto_boundaries, nan), top);

    // A column of nothing but NaNs of mixed signs is a single group.
    const std::vector<double> only_nans(std::begin(nans), std::end(nans));
    EXPECT_EQ(bins_of(build_binned_feature_column(only_nans, NumericBins::fixed(128))),
              (std::vector<std::uint16_t>(4, 0)));
    EXPECT_EQ(numeric_bin_boundaries(only_nans, NumericBins::fixed(128)).size(), 1u);
}

TEST(Binning, MatchesNaiveRulesOnRandomColumns) {
    std::mt19937_64 gen(7);
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t n = 1 + gen() % (trial < 30 ? 40 : 2000);  // both sort paths
        const int distinct_values = 1 + static_cast<int>(gen() % 400);
        std::vector<double> values(n);
        for (auto& v : values) v = static_cast<double>(static_cast<int>(gen() % distinct_values) - 100) * 0.5;
        if (trial % 3 == 0) values[gen() % n] = -0.0;
        if (trial % 4 == 1) {
            // Missing values of both signs and assorted payloads.
            for (std::size_t k = 0; k < 1 + n / 8; ++k) {
                const std::uint64_t sign = (gen() % 2) << 63;
                values[gen() % n] = std::bit_cast<double>(sign | 0x7FF0'0000'0000'0000 | (1 + gen() % 0xFFFF));
            }
        }
        for (NumericBins bins : {NumericBins::automatic(), NumericBins::fixed(1 + gen() % 130)}) {
            const auto column = build_binned_feature_column(values, bins);
            if (column.is_binary()) continue;
            const auto ids = bins_of(column);
            ASSERT_EQ(ids, naive_bins(values, bins)) << "trial " << trial;
            // Boundaries reproduce every training bin (equal values share one bin).
            const auto boundaries = numeric_bin_boundaries(values, bins);
            for (std::size_t i = 0; i < n; ++i) {
                if (values[i] == 0.0) continue;  // +0.0 and -0.0 compare equal at prediction time
                ASSERT_EQ(bin_for_value(boundaries, values[i]), ids[i]);
            }
        }
    }
}

// The radix sort digs only into the bits its keys differ in, range by
// range; every shape of key set must come out as a stable comparison sort
// would order it: few distinct values, one value, keys spread over many
// exponents, keys differing only in their lowest bits, a few outliers among
// near-equal keys, and sizes around the insertion-sort cutoff.
TEST(Binning, ValueSortMatchesAStableComparisonSort) {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::function<double(std::size_t)> shapes[] = {
        [](std::size_t i) { return static_cast<double>((i * 7919) % 13); },
        [](std::size_t) { return 2.5; },
        [&](std::size_t) { return std::pow(uniform(gen), 40.0) * (uniform(gen) < 0.5 ? -1 : 1); },
        [&](std::size_t) { return std::nextafter(1.0, 2.0 + static_cast<double>(gen() % 3)) + (gen() % 2) * 1e-15; },
        [&](std::size_t i) { return i % 97 == 0 ? 1e300 * static_cast<double>(i) : 1.0 + uniform(gen) * 1e-12; },
        [&](std::size_t) { return uniform(gen) < 0.1 ? -0.0 : uniform(gen) - 0.5; },
        [&](std::size_t) {
            const double u = uniform(gen);
            if (u < 0.1) return -kNaN;
            if (u < 0.2) return std::bit_cast<double>(std::uint64_t{0x7FF0'0000'0000'0000} | (1 + gen() % 1000));
            return u < 0.25 ? -kInf : u - 0.6;
        },
    };
    // Every NaN sorts as one value above +inf; everything else by total order.
    const auto feature_less = [](double a, double b) {
        if (std::isnan(a)) return false;
        return std::isnan(b) || total_order_key(a) < total_order_key(b);
    };
    for (std::size_t n : {std::size_t{31}, std::size_t{33}, std::size_t{300}, std::size_t{70000}}) {
        for (std::size_t s = 0; s < std::size(shapes); ++s) {
            std::vector<double> values(n);
            for (std::size_t i = 0; i < n; ++i) values[i] = shapes[s](i);
            std::vector<std::uint32_t> expected(n);
            std::iota(expected.begin(), expected.end(), 0u);
            std::stable_sort(expected.begin(), expected.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return feature_less(values[a], values[b]); });
            const auto sorted = sort_feature_values(values);
            ASSERT_EQ(sorted.rows, expected) << "shape " << s << ", " << n << " values";
            for (std::size_t i = 0; i < n; ++i) {
                const double v = values[sorted.rows[i]];
                ASSERT_EQ(sorted.keys[i], total_order_key(std::isnan(v) ? kNaN : v));
            }
        }
    }
}

TEST(Binning, BinningNewValues) {
    const Boundaries boundaries{{0, 2.0}, {1, 4.0}};
    const std::pair<double, std::uint16_t> cases[] = {
        {-100, 0}, {2.0, 0}, {2.5, 1}, {4.0, 1}, {99, 1}, {kNaN, 1}, {-kNaN, 1}, {kInf, 1}, {-kInf, 0}};
    for (auto [value, bin] : cases) EXPECT_EQ(bin_for_value(boundaries, value), bin) << value;
    EXPECT_EQ(bin_for_value({}, 3.0), 0);
    // NaN bounds at either end never match; comparable values search the middle.
    const Boundaries with_nans{{0, -kNaN}, {1, 1.0}, {2, 3.0}, {3, kNaN}};
    EXPECT_EQ(bin_for_value(with_nans, 0.0), 1);
    EXPECT_EQ(bin_for_value(with_nans, 2.0), 2);
    EXPECT_EQ(bin_for_value(with_nans, 5.0), 3);
    // -0.0 and +0.0 in different training bins: +0.0 takes the bin of -0.0.
    const Boundaries zeros{{0, -0.0}, {1, 0.0}};
    EXPECT_EQ(bin_for_value(zeros, 0.0), 0);
}

TEST(Binning, PreprocessRows) {
    const auto ok = preprocess_rows({{1, 2}, {3, 4}, {5, 6}}, {0, 1, 0});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->columns, (std::vector<std::vector<double>>{{1, 3, 5}, {2, 4, 6}}));
    EXPECT_EQ(ok->n_rows, 3u);
    EXPECT_EQ(ok->n_features, 2u);

    struct Case {
        std::vector<std::vector<double>> rows;
        std::size_t targets;
        const char* message;
    } failures[] = {
        {{{1}, {2}, {3}}, 2, "Mismatched lengths: X has 3 rows while y has 2 values."},
        {{{1, 2}, {1, 2}, {1, 2, 3}}, 3, "Ragged row at index 2: expected 2 columns, found 3."},
        {{{1, 2}, {1}, {1, 2, 3}}, 3, "Ragged row at index 1: expected 2 columns, found 1."},
    };
    for (const auto& c : failures) {
        const auto result = preprocess_rows(c.rows, std::vector<double>(c.targets, 0.0));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

}  // namespace
}  // namespace kestrune
