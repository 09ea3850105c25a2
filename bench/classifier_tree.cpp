// Growth of one Cart/Gini classification tree of depth 8 over 1,000,000 x 50
// uniform random features (binned Auto) with a binary target from a noisy
// linear rule, with 0 and 2 canaries, on 1 and 2 threads.
//
// Prints, per configuration, the best wall time of a few runs of the growth
// (targets prepared once, outside the timing) with its process CPU time (a
// check on a busy machine: one thread's CPU time should match its wall
// time, two threads' should be about twice the wall time), the number of histogram
// updates (row x binned feature pairs scanned by histogram builds; subtraction
// scans no rows), nanoseconds per update for the whole growth (scoring and
// partitioning included), the goal of 1.5 ns per update on one thread with
// the ratio to it, and the 1-thread / 2-thread time ratio. Also checks that
// both thread counts grow the same tree. The 1- and 2-thread runs alternate,
// and a check of the machine's own 2-thread ceiling is printed before and
// after them.
//
// Usage: bench_classifier_tree [rows] [features] [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "core/tree/class_targets.h"
#include "core/tree/classifier.h"
#include "core/tree/histogram_search.h"
#include "data/table.h"
#include "parallel/parallel.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

constexpr double kGoalNsPerUpdate = 1.5;

// CPU time of the whole process (all threads): on a busy machine the wall
// time of one thread includes time slices lost to other processes, its CPU
// time does not.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Run {
    double seconds = 0;
    double cpu_seconds = 0;
    HistogramCounters stats;
    TreeStructure tree;
};

Run grow_once(const TableAccess& table, const ClassTargets& targets, std::size_t threads) {
    LearnerOptions options;
    options.max_depth = 8;
    const ClassificationGrowth growth{table,         targets.class_of_row, targets.class_labels.size(),
                                      TreeType::Cart, Criterion::Gini,     threads,
                                      options};
    std::vector<RowIndex> rows(table.n_rows());
    std::iota(rows.begin(), rows.end(), RowIndex{0});
    Run run;
    const double cpu_start = process_cpu_seconds();
    const auto start = Clock::now();
    run.tree = grow_binary_classification_tree(growth, rows, &run.stats);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu_seconds = process_cpu_seconds() - cpu_start;
    return run;
}

// Best runs on 1 and 2 threads, alternating between them so that both see
// the same conditions on a machine shared with other work.
std::pair<Run, Run> best_of(const TableAccess& table, const ClassTargets& targets, int repeats) {
    std::pair<Run, Run> best;
    for (int i = 0; i < repeats; ++i) {
        Run one = grow_once(table, targets, 1);
        Run two = grow_once(table, targets, 2);
        if (i == 0 || one.seconds < best.first.seconds) best.first = std::move(one);
        if (i == 0 || two.seconds < best.second.seconds) best.second = std::move(two);
    }
    return best;
}

// The machine's own 2-thread ceiling right now, measured in the same run: a
// perfectly parallel loop's speed-up on 2 threads through parallel_for (the
// helper the grower uses), and the round trip of an empty parallel region. On
// a machine whose other core is busy these fall far below 2x and a few
// microseconds, and the grower's speed-up with them.
std::uint64_t spin(std::uint64_t iterations, std::uint64_t seed) {
    std::uint64_t a = seed, b = seed ^ 0x9E3779B97F4A7C15ull;
    for (std::uint64_t i = 0; i < iterations; ++i) {
        a = a * 6364136223846793005ull + i;
        b ^= a >> 17;
    }
    return a ^ b;
}

std::uint64_t sum_words(const std::uint64_t* words, std::size_t n) {
    std::uint64_t a = 0, b = 0, c = 0, d = 0;
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        a += words[i];
        b += words[i + 1];
        c += words[i + 2];
        d += words[i + 3];
    }
    return a + b + c + d;
}

void print_machine_check() {
    constexpr std::uint64_t kIterations = 50'000'000;
    std::uint64_t sink = 0;
    auto start = Clock::now();
    sink ^= spin(kIterations, 1) ^ spin(kIterations, 2);
    const double one = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<std::uint64_t> out(2);
    start = Clock::now();
    parallel_for(2, 2, [&](std::size_t i) { out[i] = spin(kIterations, i + 1); });
    const double two = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < 200; ++i) parallel_for(2, 2, [&](std::size_t t) { out[t] += 1; });
    const double region_us = std::chrono::duration<double>(Clock::now() - start).count() * 1e6 / 200;
    // Memory read bandwidth, one stream against two: what memory-bound
    // passes (the root's copy and count, scattered rows) can gain at most.
    static std::vector<std::uint64_t> words(std::size_t{32} << 20, 1);  // 256 MB
    start = Clock::now();
    sink += sum_words(words.data(), words.size());
    const double read_one = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t half = words.size() / 2;
    start = Clock::now();
    parallel_for(2, 2, [&](std::size_t i) { out[i] += sum_words(words.data() + i * half, half); });
    const double read_two = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  machine check: on 2 threads a compute loop runs %.2fx faster, a memory read %.2fx "
                "(%.1f -> %.1f GB/s); empty parallel region %.1f us%s\n",
                one / two, read_one / read_two, 256e6 * 1.048576 / read_one / 1e9, 256e6 * 1.048576 / read_two / 1e9,
                region_us, sink + out[0] + out[1] == 42 ? " " : "");
}

std::size_t split_count(const TreeStructure& tree) {
    const auto& nodes = std::get<TreeStructure::Standard>(tree.kind).nodes;
    return static_cast<std::size_t>(std::count_if(nodes.begin(), nodes.end(), [](const TreeNode& node) {
        return std::holds_alternative<TreeNode::BinarySplit>(node.kind);
    }));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;

    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::vector<double>> columns(n_features, std::vector<double>(n_rows));
    for (auto& column : columns) {
        for (double& v : column) v = uniform(gen);
    }
    // y = 1 when w . (x - 0.5) + noise > 0; the noise has half the signal's
    // standard deviation, so a deep tree keeps finding real splits.
    std::vector<double> weights(n_features);
    double signal_variance = 0;
    for (double& w : weights) {
        w = normal(gen);
        signal_variance += w * w / 12.0;
    }
    const double noise_sd = 0.5 * std::sqrt(signal_variance);
    std::vector<double> targets(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        double z = noise_sd * normal(gen);
        for (std::size_t f = 0; f < n_features; ++f) z += weights[f] * (columns[f][r] - 0.5);
        targets[r] = z > 0 ? 1.0 : 0.0;
    }

    std::printf("Cart/Gini classification tree, depth 8, %zu rows x %zu features (Auto bins), best of %d\n",
                n_rows, n_features, repeats);
    for (std::size_t canaries : {std::size_t{0}, std::size_t{2}}) {
        auto table = Table::from_columns_with_options(columns, targets, n_rows, canaries, NumericBins::automatic());
        if (!table) {
            std::printf("table error: %s\n", table.error().message().c_str());
            return 1;
        }
        const TableAccess& access = table->access();
        const auto class_targets = prepare_class_targets(access);
        if (!class_targets) return 1;

        std::printf("\ncanaries %zu (%zu binned features)\n", canaries, access.binned_feature_count());
        std::printf("  %-7s %9s %9s %13s %10s %8s %6s\n", "threads", "wall s", "cpu s", "updates", "ns/upd",
                    "blocks", "splits");
        print_machine_check();
        const auto [one, two] = best_of(access, *class_targets, repeats);
        for (const Run* run : {&one, &two}) {
            const double updates = static_cast<double>(run->stats.updates);
            std::printf("  %-7d %9.3f %9.3f %13.0f %10.3f %8zu %6zu\n", run == &one ? 1 : 2, run->seconds,
                        run->cpu_seconds, updates, run->seconds * 1e9 / updates, run->stats.blocks,
                        split_count(run->tree));
        }
        std::printf("  speed-up 1 -> 2 threads: %.2fx (wall), same tree: %s\n", one.seconds / two.seconds,
                    one.tree == two.tree ? "yes" : "NO");
        print_machine_check();
        const double one_thread = one.seconds * 1e9 / static_cast<double>(one.stats.updates);
        std::printf("  goal %.1f ns/update on 1 thread: the growth runs at %.2fx of the goal\n", kGoalNsPerUpdate,
                    one_thread / kGoalNsPerUpdate);
    }
    return 0;
}
