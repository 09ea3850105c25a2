/*
 * Builds a column-major training table: from_columns bins each real feature in parallel, keeps
 * either its raw doubles or the shared bits, then appends canary copies shuffled from the real
 * binned columns. binned_feature_columns_ holds the real columns at 0..n_features-1 and the
 * canaries after them. The accessors index into these vectors, and binned_column_view hands
 * learners raw pointers into the shared buffers.
 */
#include "data/dense_table.h"

#include "data/binning.h"
#include "data/canary.h"
#include "parallel/parallel.h"

namespace kestrune {

DenseTable::DenseTable(NumericBins bins, std::vector<double> targets, std::size_t n_rows, std::size_t n_features,
                       std::size_t canaries, std::vector<FeaturePreprocessing> preprocessing,
                       std::vector<FeatureColumn> feature_columns,
                       std::vector<BinnedFeatureColumn> binned_feature_columns)
    : TableBase(bins, std::move(targets), n_rows, n_features, canaries, std::move(preprocessing)),
      feature_columns_(std::move(feature_columns)),
      binned_feature_columns_(std::move(binned_feature_columns)) {}

// columns is taken by value so each feature's vector can be moved into its SharedArray without a
// copy. It needs at least n_features entries.
DenseTable DenseTable::from_columns(std::vector<std::vector<double>> columns, std::vector<double> targets,
                                    std::size_t n_rows, std::size_t n_features, std::size_t canaries,
                                    NumericBins bins, std::size_t threads) {
    std::vector<FeatureColumn> feature_columns;
    std::vector<BinnedFeatureColumn> binned;
    std::vector<FeaturePreprocessing> preprocessing;
    feature_columns.reserve(n_features);
    // Room for the real columns plus every canary, so the later appends do not reallocate.
    binned.reserve(n_features * (1 + canaries));
    preprocessing.reserve(n_features);
    // Features are binned independently, each into its own slot, so the
    // table is the same whatever the thread count.
    std::vector<BinnedNumericFeature> prepared = parallel_map_rethrowing(
        threads, n_features, [&](std::size_t f) { return bin_feature(columns[f], bins); });
    for (std::size_t f = 0; f < n_features; ++f) {
        if (const auto* bits = std::get_if<BinnedFeatureColumn::Binary>(&prepared[f].column.storage)) {
            // The raw and binned views of a 0/1 feature hold the same bits.
            feature_columns.push_back(FeatureColumn{FeatureColumn::Binary{bits->values}});
            // The bits already hold this feature, so the raw doubles are released at once.
            columns[f] = {};
        } else {
            feature_columns.push_back(FeatureColumn{FeatureColumn::Numeric{SharedArray<double>(std::move(columns[f]))}});
        }
        binned.push_back(std::move(prepared[f].column));
        preprocessing.push_back(std::move(prepared[f].preprocessing));
    }
    // Every element has been moved from, so clearing it only frees the husks before the canary
    // pass.
    prepared.clear();
    // Canary copies in construction order (copy-major, then feature), each
    // shuffled by its own seed.
    std::vector<BinnedFeatureColumn> copies =
        parallel_map_rethrowing(threads, n_features * canaries, [&](std::size_t i) {
            // Index i splits into copy i / n_features and feature i % n_features: with n_features
            // = 2, i = 5 gives copy 2 of feature 1. Workers only read the real columns at the
            // front of binned, which stays unchanged until the map returns.
            return shuffle_canary_column(binned[i % n_features], i / n_features, i % n_features);
        });
    // Appending in index order puts canary (f, c) at n_features + c * n_features + f, matching
    // binned_column_kinds.
    for (BinnedFeatureColumn& copy : copies) binned.push_back(std::move(copy));
    return DenseTable(bins, std::move(targets), n_rows, n_features, canaries, std::move(preprocessing),
                      std::move(feature_columns), std::move(binned));
}

double DenseTable::feature_value(std::size_t feature, std::size_t row) const {
    const auto& storage = feature_columns_[feature].storage;
    if (const auto* numeric = std::get_if<FeatureColumn::Numeric>(&storage)) return numeric->values[row];
    // A binary feature only ever held +0.0 or 1.0, so these two values give back its input.
    return std::get<FeatureColumn::Binary>(storage).values[row] ? 1.0 : 0.0;
}

std::optional<bool> DenseTable::binned_boolean_value(std::size_t binned_feature, std::size_t row) const {
    const auto& storage = binned_feature_columns_[binned_feature].storage;
    // U8 and U16 columns give nullopt even when their ids are only 0 and 1.
    if (const auto* bits = std::get_if<BinnedFeatureColumn::Binary>(&storage)) return bits->values[row];
    return std::nullopt;
}

BinnedColumnView DenseTable::binned_column_view(std::size_t binned_feature) const {
    return std::visit(
        [](const auto& column) -> BinnedColumnView {
            using Column = std::decay_t<decltype(column)>;
            if constexpr (std::is_same_v<Column, BinnedFeatureColumn::U8>) {
                // An empty row_map means storage rows are the table's rows. The pointer borrows
                // the shared buffer, so it lives as long as any copy of the table.
                return {BinnedColumnView::U8{column.bins.data()}, {}};
            } else if constexpr (std::is_same_v<Column, BinnedFeatureColumn::U16>) {
                return {BinnedColumnView::U16{column.bins.data()}, {}};
            } else {
                return {BinnedColumnView::Bits{column.values.words().data()}, {}};
            }
        },
        binned_feature_columns_[binned_feature].storage);
}

}  // namespace kestrune
