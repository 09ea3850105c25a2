// Building a training table from 1,000,000 x 50 random doubles with 2 canaries
// (binning, boundaries, canaries) against a baseline of std::stable_sort of the
// same 50 columns by value, in the same run, on one thread.
// Prints both times, their ratio, and the table build's peak memory against
// the 400 MB of raw input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "data/table.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory in MB since the last reset_peak_memory().
double peak_memory_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0 / 1e6;
    }
    return -1;
}
double current_memory_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0 / 1e6;
    }
    return -1;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::size_t n_features = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
    const std::size_t canaries = 2;

    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> uniform(-1000.0, 1000.0);
    std::vector<std::vector<double>> columns(n_features, std::vector<double>(n_rows));
    for (auto& column : columns) {
        for (double& v : column) v = uniform(gen);
    }
    std::vector<double> targets(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) targets[i] = static_cast<double>(i % 2);

    // Baseline: a stable sort of each column by value (a copy, as binning must not reorder the input).
    auto start = Clock::now();
    double checksum = 0;
    for (const auto& column : columns) {
        std::vector<double> copy = column;
        std::stable_sort(copy.begin(), copy.end());
        checksum += copy[n_rows / 2];
    }
    const double baseline = seconds_since(start);

    const double raw_mb = static_cast<double>(n_rows * n_features * sizeof(double)) / 1e6;
    const double before_mb = current_memory_mb();
    reset_peak_memory();
    start = Clock::now();
    auto table = kestrune::Table::from_columns_with_options(std::move(columns), std::move(targets), n_rows, canaries,
                                                            kestrune::NumericBins::automatic());
    const double build = seconds_since(start);
    const double peak_mb = peak_memory_mb();
    if (!table) return 1;

    std::printf("table build: %zu rows x %zu features, %zu canaries (checksum %.3f)\n", n_rows, n_features, canaries,
                checksum);
    std::printf("baseline stable_sort of %zu columns: %.3f s\n", n_features, baseline);
    std::printf("kestrune table build (bins, boundaries, canaries): %.3f s\n", build);
    std::printf("ratio build / baseline: %.2f (goal <= 1.5)\n", build / baseline);
    std::printf("raw input %.0f MB; resident before build %.0f MB; peak during build %.0f MB (%.2f x raw)\n", raw_mb,
                before_mb, peak_mb, peak_mb / raw_mb);
    return 0;
}
