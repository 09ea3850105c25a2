// Test fixture: random tables for the tree learner tests.
//
//   1. make_table: a Table from rows of raw values (fails the test if the
//      table cannot be built).
//   2. random_mixed_table: numeric columns with few (6) and many (1000)
//      distinct values, two 0/1 columns and a noise column; the target
//      depends on several of them: three classes, a real value, or the same
//      value floored (integral targets keep every sum exact, so an
//      independent computation must agree bit for bit).
//   3. random_sparse_table: five 0/1 columns of different densities (stored
//      as sparse or bit columns); the target depends on two of them.
// Every table is a function of its arguments alone; the feature columns of a
// seed are the same whatever the target kind.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "data/table.h"

namespace kestrune::test_fixtures {

enum class Targets { Classes, Real, Integral };

struct RowsAndTargets {
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
};

// Two binary features a, b with target 2a + b, every (a, b) cell `copies`
// times: two tests make every cell pure.
inline RowsAndTargets two_bit_grid(int copies) {
    RowsAndTargets grid;
    for (int copy = 0; copy < copies; ++copy) {
        for (int a = 0; a < 2; ++a) {
            for (int b = 0; b < 2; ++b) {
                grid.rows.push_back({static_cast<double>(a), static_cast<double>(b)});
                grid.targets.push_back(2 * a + b);
            }
        }
    }
    return grid;
}

inline Table make_table(const std::vector<std::vector<double>>& rows, std::vector<double> targets,
                        std::size_t canaries = 0, NumericBins bins = NumericBins::automatic()) {
    auto table = Table::with_options(rows, std::move(targets), canaries, bins);
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
}

inline Table random_mixed_table(std::size_t n_rows, std::uint64_t seed, std::size_t canaries, Targets kind,
                                NumericBins bins = NumericBins::automatic()) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<std::vector<double>> rows(n_rows);
    std::vector<double> targets(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double a = uniform(gen);
        const double b = std::floor(uniform(gen) * 6);     // 6 distinct values
        const double c = uniform(gen) < 0.3 ? 1.0 : 0.0;   // binary
        const double d = std::floor(uniform(gen) * 1000);  // many values
        const double e = uniform(gen) < 0.5 ? 1.0 : 0.0;   // binary noise
        const double f = uniform(gen);                     // noise
        rows[r] = {a, b, c, d, e, f};
        const double noise = uniform(gen);
        if (kind == Targets::Classes) {
            const double z = a + 0.2 * b + (c > 0 ? 0.7 : 0.0) + 0.3 * noise;
            targets[r] = z < 0.9 ? 0.0 : (z < 1.6 ? 1.0 : 2.0);
        } else {
            const double y = 10 * a + 3 * b + (c > 0 ? 8 : 0) + 4 * noise;
            targets[r] = kind == Targets::Integral ? std::floor(y) : y;
        }
    }
    return make_table(rows, std::move(targets), canaries, bins);
}

inline Table random_sparse_table(std::size_t n_rows, std::uint64_t seed, std::size_t canaries, Targets kind) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double density[5] = {0.05, 0.2, 0.5, 0.8, 0.3};
    std::vector<std::vector<double>> rows(n_rows, std::vector<double>(5));
    std::vector<double> targets(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t f = 0; f < 5; ++f) rows[r][f] = uniform(gen) < density[f] ? 1.0 : 0.0;
        const double noise = uniform(gen);
        if (kind == Targets::Classes) {
            targets[r] = (rows[r][1] + rows[r][2] + (noise < 0.2 ? 1.0 : 0.0)) >= 2 ? 1.0 : 0.0;
        } else {
            targets[r] = 5 * rows[r][1] + 3 * rows[r][2] + std::floor(4 * noise);
        }
    }
    return make_table(rows, std::move(targets), canaries);
}

}  // namespace kestrune::test_fixtures
