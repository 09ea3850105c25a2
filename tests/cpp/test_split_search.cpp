// The rules every binary learner's split search shares: the histogram scan
// (checked with a scorer whose gains are a table), the random threshold of
// Randomized trees, and the partition of a node's rows by the chosen split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "core/ensemble/table_views.h"
#include "core/tree/candidates.h"
#include "core/tree/histogram.h"
#include "core/tree/partition.h"
#include "core/tree/random_threshold.h"
#include "core/tree/threshold_scan.h"
#include "data/seeded_rng.h"
#include "random_tables.h"

namespace kestrune {
namespace {

using test_fixtures::random_mixed_table;
using test_fixtures::random_sparse_table;
using test_fixtures::Targets;

// ---------------------------------------------------------------------------
// The split scan, with a scorer whose gains are a table by left row count

struct TableScorer {
    using Summary = std::uint64_t;  // rows

    // Gains are keyed by left row count, and .at throws on a count absent from the map, so a scan
    // that asks for the gain of a split it should skip fails the test.
    std::map<std::uint64_t, double> gain_by_left_rows;
    // Each side needs at least this many rows for qualifies to accept the split.
    std::uint64_t min_rows = 1;

    Summary empty() const { return 0; }
    // The summary is a plain row count; add takes only the first count of each bin's slot and
    // ignores width.
    void add(Summary& side, const HistogramCount* slot, std::size_t /*width*/) const { side += slot[0]; }
    Summary total(const FeatureHistogram<ClassCountStats>& histogram) const {
        Summary rows = 0;
        // Sums rows over every bin slot, unobserved ones included; {1, 0, 2, 3} totals 6.
        for (std::size_t b = 0; b < histogram.bin_slots(); ++b) rows += histogram.rows(b);
        return rows;
    }
    // The right side comes from subtraction, so it is only correct while left never exceeds total.
    void rest(const Summary& total, const Summary& left, Summary& right) const { right = total - left; }
    bool qualifies(const Summary& left, const Summary& right) const { return left >= min_rows && right >= min_rows; }
    // Only the left count picks the gain; in {1, 0, 2, 3}, threshold bin 0 has 1 row on the left
    // and bin 2 has 3.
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
    // Traces: with {1, 2, 3} and min rows 2, bin 0 leaves 1 row left and fails, bin 1 leaves 3 and
    // 3 and wins with gain 1.0; with min rows 4 neither split has 4 rows on both sides. In "NaN
    // never wins", bin 1 wins with gain −1.0 since a NaN gain is never better. One observed bin
    // gives no split, as that bin is the last one.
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
        // Default rules give the scan the test name calls Cart; feature 7 must be copied unchanged
        // into the candidate.
        const auto chosen = scan_histogram_split(7, histogram, scorer, SplitSearchRules{});
        ASSERT_EQ(chosen.has_value(), c.threshold.has_value()) << c.name;
        if (!chosen) continue;
        EXPECT_EQ(chosen->threshold_bin, *c.threshold) << c.name;
        EXPECT_EQ(chosen->feature_index, 7u);
        std::uint64_t left = 0;
        // Recomputes the left rows of the expected threshold so the reported score must be the
        // gain of that exact split.
        for (std::size_t b = 0; b <= *c.threshold; ++b) left += c.rows_by_bin[b];
        EXPECT_EQ(chosen->score, c.gain_by_left_rows.at(left)) << c.name;
    }
}

TEST(SplitScan, BinaryFeatureSplitsFalseFromTrue) {
    const std::vector<HistogramCount> rows_by_bin = {3, 5};
    const FeatureHistogram<ClassCountStats> histogram{rows_by_bin, 1, true};
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        // The binary histogram has one possible split, bin 0 against bin 1, so both tree types,
        // the Randomized one with a salt and row hash, must return it.
        const SplitSearchRules rules{type, kClassifierThresholdSalt, threshold_row_hash(std::vector<RowIndex>{1, 2})};
        const auto chosen = scan_histogram_split(2, histogram, TableScorer{{{3, 0.25}}, 3}, rules);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, (SplitCandidate{2, 0.25, 0}));
        // The left side holds 3 rows: min rows 3 passes with 3 and 5, min rows 4 rejects it.
        EXPECT_FALSE(scan_histogram_split(2, histogram, TableScorer{{{3, 0.25}}, 4}, rules).has_value());
    }
}

TEST(SplitScan, RandomizedScoresTheOneDrawnObservedBin) {
    // Observed bins 1, 2, 4 and 5; the left side is every observed bin up to
    // the drawn one, and a draw of the last bin leaves nothing on the right.
    const std::vector<HistogramCount> rows_by_bin = {0, 1, 2, 0, 4, 8};
    const FeatureHistogram<ClassCountStats> histogram{rows_by_bin, 1, false};
    // Left counts at observed bins 1, 2, 4 and 5 are 1, 3, 7 and 15, the keys of these gains.
    const TableScorer scorer{{{1, 0.5}, {3, 1.5}, {7, 2.5}, {15, 3.5}}, 1};
    const std::vector<std::uint16_t> observed = {1, 2, 4, 5};
    std::mt19937_64 gen(3);
    std::map<std::uint16_t, int> drawn;
    for (int trial = 0; trial < 60; ++trial) {
        // Random row sets of 1 to 20 rows below 1000 and features 0 to 4 vary the threshold seed
        // across trials; seed 3 keeps the trials repeatable.
        std::vector<RowIndex> rows(1 + gen() % 20);
        for (auto& r : rows) r = static_cast<RowIndex>(gen() % 1000);
        const ThresholdRowHash hash = threshold_row_hash(rows);
        const std::size_t feature = gen() % 5;
        // Drawn with the same feature, salt and hash the scan gets, so this is the threshold the
        // scan must score.
        const auto threshold = choose_random_threshold(observed, feature, kRegressorThresholdSalt, hash);
        ASSERT_TRUE(threshold.has_value());
        ++drawn[*threshold];
        const auto chosen = scan_histogram_split(
            feature, histogram, scorer, SplitSearchRules{TreeType::Randomized, kRegressorThresholdSalt, hash});
        // Drawing bin 5 puts all 15 rows left and none right, which fails min rows 1, so no
        // candidate.
        if (*threshold == 5) {
            EXPECT_FALSE(chosen.has_value());
            continue;
        }
        ASSERT_TRUE(chosen.has_value());
        std::uint64_t left = 0;
        for (std::size_t b = 0; b <= *threshold; ++b) left += rows_by_bin[b];
        EXPECT_EQ(*chosen, (SplitCandidate{feature, scorer.gain_by_left_rows.at(left), *threshold}));
    }
    // Sixty trials over four bins must reach each bin at least once.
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
                // Reference seed: feature shifted up 32 bits and ORed with the salt, XORed with
                // the row count, then each row folded in by multiply-add; the + 1 keeps row 0 from
                // leaving the state unchanged after the multiply.
                std::uint64_t s = ((static_cast<std::uint64_t>(feature) << 32) | salt) ^ n;
                for (RowIndex r : rows) s = s * 0x5851F42D4C957F2Dull + r + 1;
                EXPECT_EQ(random_threshold_seed(feature, salt, hash), s);
                const std::vector<std::uint16_t> candidates = {3, 9, 11};
                SeededRng rng = SeededRng::from_seed(s);
                // The chosen threshold is the candidate at the index of the first bounded_u64(3)
                // draw of a generator seeded with s.
                EXPECT_EQ(choose_random_threshold(candidates, feature, salt, hash), candidates[rng.bounded_u64(3)]);
                // With no candidates there is nothing to draw, so no threshold.
                EXPECT_EQ(choose_random_threshold({}, feature, salt, hash), std::nullopt);
            }
        }
    }
    // Equal salts would give both learners identical thresholds for the same rows and feature.
    EXPECT_NE(kClassifierThresholdSalt, kRegressorThresholdSalt);
}

// ---------------------------------------------------------------------------
// Partition

// The partition rule written the obvious way: swap each left row forward.
template <class GoesLeft>
std::size_t swap_partition(std::span<RowIndex> rows, GoesLeft&& goes_left) {
    // Rows that go left keep their relative order; rows that go right can be reordered by the
    // swaps. k ends as the number of left rows.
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
                // Patterns: all left, none left, random, and every row id not divisible by 3; the
                // table is indexed by row id, not position.
                left[r] = pattern == 0 ? true : pattern == 1 ? false : pattern == 2 ? gen() % 2 == 0 : r % 3 != 0;
            }
            const auto goes_left = [&](RowIndex r) { return static_cast<bool>(left[r]); };
            const std::size_t ka = swap_partition(std::span<RowIndex>(a), goes_left);
            const std::size_t kb = partition_rows(std::span<RowIndex>(b), goes_left);
            EXPECT_EQ(ka, kb);
            // The full order must match, not just the count, so the branchless version must make
            // exactly the same swaps.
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
    // 900 draws from 700 rows make a sample longer than the table, with repeated rows.
    std::vector<std::uint32_t> map(900);
    for (auto& m : map) m = static_cast<std::uint32_t>(gen() % 700);
    const SampledTable dense_sample(dense.access(), map);
    const SampledTable sparse_sample(sparse.access(), map);
    for (const TableAccess* table : {&dense.access(), &sparse.access(), static_cast<const TableAccess*>(&dense_sample),
                                     static_cast<const TableAccess*>(&sparse_sample)}) {
        for (std::size_t f = 0; f < table->binned_feature_count(); ++f) {
            const bool binary = table->is_binary_binned_feature(f);
            for (std::uint32_t threshold : {0u, 2u, 150u}) {
                // Binary features are checked only at threshold 0.
                if (binary && threshold != 0) continue;
                std::vector<RowIndex> a(table->n_rows());
                std::iota(a.begin(), a.end(), RowIndex{0});
                std::shuffle(a.begin(), a.end(), gen);
                // A shuffled three-quarter subset, like a node's rows, so the partition sees
                // unordered, partial row lists.
                a.resize(a.size() * 3 / 4);
                std::vector<RowIndex> b = a;
                const std::size_t ka = swap_partition(std::span<RowIndex>(a), [&](RowIndex r) {
                    // Reference rule: a binary feature sends rows whose boolean is false to the
                    // left; other features send rows whose bin is at most the threshold.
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
