/*
 * Checks the canary columns a table appends after its own features: each canary is a row shuffle
 * of one source column, seeded by canary_seed from the canary index, the row count and the source
 * feature index. dense_table builds three source features whose values need 8-bit, 0/1 and 16-bit
 * binned storage, and each canary block of three follows the originals in the same feature order.
 * The tests rebuild the expected shuffles with SeededRng and cover the seed formula, dense and
 * sparse layouts, repeatability, row-count dependence, a one-row table and zero canaries.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "data/canary.h"
#include "data/seeded_rng.h"
#include "data/table.h"

namespace kestrune {
namespace {

// Reads one binned column cell by cell through TableAccess, so the result does not depend on the
// column's storage kind.
std::vector<std::uint16_t> column_values(const TableAccess& t, std::size_t binned) {
    std::vector<std::uint16_t> out;
    for (std::size_t r = 0; r < t.n_rows(); ++r) out.push_back(t.binned_value(binned, r));
    return out;
}

// Feature 0 takes 37 values (i % 37), feature 1 is 0/1, and feature 2 takes up to 300 values. With
// NumericBins::fixed(300), feature 2 is the one asserted below to need U16 storage.
Table dense_table(std::size_t n_rows, std::size_t canaries) {
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < n_rows; ++i) {
        rows.push_back({static_cast<double>(i % 37), static_cast<double>(i % 2), static_cast<double>((i * 31) % 300)});
    }
    auto table = Table::with_options(rows, std::vector<double>(n_rows, 0.0), canaries, NumericBins::fixed(300));
    return std::move(*table);
}

TEST(Canary, SeedFormula) {
    EXPECT_EQ(canary_seed(0, 0, 0), CANARY_SEED_BASE);
    // Canary index goes to bit 32 and up, row count to bit 16 and up, and feature index to the low
    // bits, each XORed into the base.
    EXPECT_EQ(canary_seed(2, 1000, 7), CANARY_SEED_BASE ^ (2ull << 32) ^ (1000ull << 16) ^ 7ull);
}

TEST(Canary, DenseCanariesArePermutationsShuffledBySeed) {
    const Table table = dense_table(500, 2);
    const TableAccess& t = table.access();
    // Three source features plus two canaries times three features gives 9.
    ASSERT_EQ(t.binned_feature_count(), 9u);
    const auto& dense = std::get<DenseTable>(table.storage);
    EXPECT_TRUE(std::holds_alternative<BinnedFeatureColumn::U8>(dense.binned_feature_columns()[0].storage));
    EXPECT_TRUE(std::holds_alternative<BinnedFeatureColumn::Binary>(dense.binned_feature_columns()[1].storage));
    EXPECT_TRUE(std::holds_alternative<BinnedFeatureColumn::U16>(dense.binned_feature_columns()[2].storage));
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t f = 0; f < 3; ++f) {
            // Canary c of feature f sits at 3 + 3c + f; for example, c = 1 and f = 2 gives index
            // 8.
            const std::size_t index = 3 + c * 3 + f;
            EXPECT_EQ(dense.binned_feature_columns()[index].storage.index(), dense.binned_feature_columns()[f].storage.index());
            auto source = column_values(t, f);
            auto canary = column_values(t, index);
            // Exactly the generator's shuffle of the source, whatever the element width.
            auto expected = source;
            SeededRng::from_seed(canary_seed(c, 500, f)).shuffle(expected);
            EXPECT_EQ(canary, expected) << c << " " << f;
            // The shuffle has to move at least one value for these seeds, so a canary that merely
            // copies its source fails.
            EXPECT_NE(canary, source);
            std::sort(source.begin(), source.end());
            std::sort(canary.begin(), canary.end());
            // Equal after sorting means the canary holds exactly the source's multiset of values.
            EXPECT_EQ(canary, source);
        }
    }
}

TEST(Canary, DeterministicAndDependentOnRowCount) {
    const Table a = dense_table(400, 1), b = dense_table(400, 1), shorter = dense_table(399, 1);
    for (std::size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(column_values(a.access(), 3 + f), column_values(b.access(), 3 + f));
        auto prefix = column_values(a.access(), 3 + f);
        prefix.pop_back();
        // The row count enters the seed, so 399 rows give a different shuffle rather than the
        // 400-row shuffle cut short.
        EXPECT_NE(prefix, column_values(shorter.access(), 3 + f));
    }
}

TEST(Canary, SparseCanaries) {
    const std::size_t n_rows = 200;
    std::vector<std::size_t> ones{0, 5, 17, 18, 19, 150, 199};
    // One sparse binary feature with seven rows set, plus two canaries.
    auto table = SparseTable::from_sparse_binary_columns_with_options(n_rows, 1, {ones}, std::vector<double>(n_rows, 0.0), 2,
                                                                      NumericBins::automatic());
    ASSERT_TRUE(table);
    for (std::size_t c = 0; c < 2; ++c) {
        // The expectation expands the column to dense 0/1 bytes, shuffles it with the canary's
        // seed, then reads back the positions of the ones in ascending order.
        std::vector<std::uint8_t> bytes(n_rows, 0);
        for (auto r : ones) bytes[r] = 1;
        SeededRng::from_seed(canary_seed(c, n_rows, 0)).shuffle(bytes);
        std::vector<std::size_t> expected;
        for (std::size_t r = 0; r < n_rows; ++r) {
            if (bytes[r]) expected.push_back(r);
        }
        // Sparse canaries follow the single source feature, at 1 + c.
        const auto& canary = table->binned_feature_columns()[1 + c].rows;
        EXPECT_EQ(std::vector<std::size_t>(canary.begin(), canary.end()), expected);
        // Shuffling preserves how many rows are set.
        EXPECT_EQ(canary.size(), ones.size());
    }
}

TEST(Canary, OneRowAndNoCanaries) {
    const Table one = dense_table(1, 3);
    // With one row every shuffle is the identity, so each canary equals its source at b % 3.
    for (std::size_t b = 3; b < one.access().binned_feature_count(); ++b) {
        EXPECT_EQ(one.access().binned_value(b, 0), one.access().binned_value(b % 3, 0));
    }
    const Table none = dense_table(50, 0);
    EXPECT_EQ(none.access().binned_feature_count(), 3u);
    // With zero canaries the table keeps its three features and flags none of them as a canary.
    for (std::size_t b = 0; b < 3; ++b) EXPECT_FALSE(none.access().is_canary_binned_feature(b));
}

}  // namespace
}  // namespace kestrune
