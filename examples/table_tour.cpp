// A tour of the training table: rows of numbers become rank bins, 0/1 columns
// become bits, and shuffled canary copies follow the real features.
#include <cstdio>
#include <random>

#include "data/number_format.h"
#include "data/table.h"

using namespace kestrune;

int main() {
    // 1000 rows: a temperature-like reading, a 0/1 flag and a count.
    std::mt19937_64 gen(1);
    // Each row holds a reading t from a normal distribution, a 0/1 flag and an integer count from
    // 0 to 11.
    std::normal_distribution<double> temperature(20.0, 5.0);
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 1000; ++i) {
        const double t = temperature(gen);
        const double flag = static_cast<double>(gen() % 2);
        const double count = static_cast<double>(gen() % 12);
        rows.push_back({t, flag, count});
        // The target is 1 only when the reading exceeds 22 and the flag is 1.
        targets.push_back(t > 22.0 && flag == 1.0 ? 1.0 : 0.0);
    }

    // The rows are row-major; 2 is the canary count that canaries() reports back below.
    auto built = Table::with_options(rows, targets, 2, NumericBins::automatic());
    if (!built) {
        std::printf("error: %s\n", built.error().message().c_str());
        return 1;
    }
    const TableAccess& table = built->access();
    std::printf("%s table: %zu rows, %zu features, %zu canaries per feature, %zu binned columns\n",
                std::string(built->kind_name()).c_str(), table.n_rows(), table.n_features(), table.canaries(),
                table.binned_feature_count());

    // Each binned column tells whether it is a real feature or a canary and which source feature
    // it comes from; only canaries carry a copy index.
    for (std::size_t b = 0; b < table.binned_feature_count(); ++b) {
        const BinnedColumnKind kind = table.binned_column_kind(b);
        std::printf("  binned column %zu: %s of f%zu", b, kind.is_canary() ? "canary" : "real", kind.source_index());
        if (const auto* canary = std::get_if<BinnedColumnKind::Canary>(&kind.kind)) std::printf(" (copy %zu)", canary->copy_index);
        std::printf(", %s, first rows:", table.is_binary_binned_feature(b) ? "binary" : "binned");
        // Reads the first 8 rows, which this 1000-row table always has.
        for (std::size_t r = 0; r < 8; ++r) std::printf(" %u", static_cast<unsigned>(table.binned_value(b, r)));
        std::printf("\n");
    }

    // Per-feature preprocessing: binary features have no boundaries, and numeric ones list each
    // bin's upper bound.
    const auto preprocessing = capture_feature_preprocessing(table);
    for (std::size_t f = 0; f < preprocessing.size(); ++f) {
        if (preprocessing[f].is_binary()) {
            std::printf("  f%zu: binary\n", f);
            continue;
        }
        // Reached only for features that did not report binary.
        const auto& boundaries = std::get<FeaturePreprocessing::Numeric>(preprocessing[f].kind).bin_boundaries;
        std::printf("  f%zu: %zu bins, upper bounds:", f, boundaries.size());
        for (std::size_t i = 0; i < boundaries.size() && i < 6; ++i) {
            std::printf(" %s", format_message_float(boundaries[i].upper_bound).c_str());
        }
        // At most 6 bounds are printed; " ..." marks a longer list.
        std::printf("%s\n", boundaries.size() > 6 ? " ..." : "");
    }
    return 0;
}
