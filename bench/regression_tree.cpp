// Growth of regression trees of depth 8 over rows x features uniform random
// features (binned Auto) with a noisy linear target, and the scaling of the
// Median threshold search.
//
// Part 1, per configuration (criterion Mean or Median, canaries 0 or 2, 1 or 2
// threads): the best wall time of a few growths (the table is built once,
// outside the timing) with its process CPU time (on a busy machine one
// thread's CPU time should match its wall time, two threads' about twice it),
// and a check that both thread counts grow the same tree.
//
// Part 2: one feature's Median threshold search (rank the segment once, then
// sweep 128 bins) for n = 10^4 .. 10^6 rows; the time divided by n log2 n
// should stay about flat if the search is O(n log n).
//
// Usage: bench_regression_tree [rows] [features] [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <random>
#include <vector>

#include "core/tree/median_search.h"
#include "core/tree/regressor.h"
#include "data/table.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Table make_table(std::size_t rows, std::size_t features, std::size_t canaries) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.3);
    std::vector<std::vector<double>> columns(features, std::vector<double>(rows));
    std::vector<double> targets(rows, 0.0);
    for (std::size_t f = 0; f < features; ++f) {
        const double weight = f % 2 == 0 ? 1.0 / static_cast<double>(f + 1) : 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            columns[f][r] = uniform(gen);
            targets[r] += weight * columns[f][r];
        }
    }
    for (double& y : targets) y += noise(gen);
    return std::move(*Table::from_columns_with_options(std::move(columns), std::move(targets), rows, canaries,
                                                       NumericBins::automatic()));
}

struct Run {
    double seconds = 1e300;
    double cpu_seconds = 0;
    DecisionTreeRegressor tree;
};

Run grow_once(const TableAccess& table, Criterion criterion, std::size_t threads) {
    LearnerOptions options;
    options.max_depth = 8;
    Run run;
    const double cpu_start = process_cpu_seconds();
    const auto start = Clock::now();
    run.tree = *train_regressor(table, TreeType::Cart, criterion, threads, options);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu_seconds = process_cpu_seconds() - cpu_start;
    return run;
}

void growth(std::size_t rows, std::size_t features, int repeats) {
    std::printf("Cart regression trees of depth 8, %zu rows x %zu features\n", rows, features);
    std::printf("%-8s %8s %7s %10s %10s %10s %10s %6s\n", "criterion", "canaries", "", "1T s", "1T cpu s", "2T s",
                "2T cpu s", "same");
    for (std::size_t canaries : {0, 2}) {
        const Table table = make_table(rows, features, canaries);
        for (Criterion criterion : {Criterion::Mean, Criterion::Median}) {
            Run one;
            Run two;
            for (int i = 0; i < repeats; ++i) {
                Run a = grow_once(table.access(), criterion, 1);
                Run b = grow_once(table.access(), criterion, 2);
                if (a.seconds < one.seconds) one = std::move(a);
                if (b.seconds < two.seconds) two = std::move(b);
            }
            std::printf("%-9s %8zu %7s %10.3f %10.3f %10.3f %10.3f %6s\n",
                        criterion == Criterion::Mean ? "mean" : "median", canaries, "", one.seconds,
                        one.cpu_seconds, two.seconds, two.cpu_seconds, one.tree == two.tree ? "yes" : "NO");
        }
    }
}

void median_scaling() {
    std::printf("\nMedian threshold search of one feature (128 bins)\n");
    std::printf("%10s %12s %14s %16s\n", "rows", "rank ms", "sweep ms", "ns / (n log2 n)");
    for (std::size_t n : {10'000, 100'000, 1'000'000}) {
        std::mt19937_64 gen(n);
        std::normal_distribution<double> normal(0.0, 100.0);
        std::vector<double> targets(n);
        for (double& y : targets) y = normal(gen);
        std::vector<std::uint16_t> bins(n);
        for (auto& b : bins) b = static_cast<std::uint16_t>(gen() % 128);
        std::vector<RowIndex> rows(n);
        std::iota(rows.begin(), rows.end(), RowIndex{0});
        const MedianTargets scaled = scale_targets_for_median_search(targets);
        const auto& exact = std::get<ScaledTargets<ExactSum>>(scaled);
        RankedSegment<ExactSum> segment;
        MedianSweep<ExactSum> sweep;
        std::vector<ThresholdGain<ExactSum>> gains;
        double rank_seconds = 1e300;
        double sweep_seconds = 1e300;
        for (int i = 0; i < 3; ++i) {
            auto start = Clock::now();
            segment.assign(rows, targets, exact);
            rank_seconds = std::min(rank_seconds, std::chrono::duration<double>(Clock::now() - start).count());
            start = Clock::now();
            sweep.run(segment, bins, 128, 1, gains);
            sweep_seconds = std::min(sweep_seconds, std::chrono::duration<double>(Clock::now() - start).count());
        }
        const double nlogn = static_cast<double>(n) * std::log2(static_cast<double>(n));
        std::printf("%10zu %12.2f %14.2f %16.3f\n", n, rank_seconds * 1e3, sweep_seconds * 1e3,
                    (rank_seconds + sweep_seconds) * 1e9 / nlogn);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::size_t features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    growth(rows, features, repeats);
    median_scaling();
    return 0;
}
