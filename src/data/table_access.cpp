/*
 * Collects one preprocessing entry per real feature, preferring what the table recorded when it
 * was built.
 */
#include "data/table_access.h"

namespace kestrune {

std::vector<FeaturePreprocessing> capture_feature_preprocessing(const TableAccess& table) {
    std::vector<FeaturePreprocessing> out;
    out.reserve(table.n_features());
    std::vector<double> values;
    for (std::size_t f = 0; f < table.n_features(); ++f) {
        if (const FeaturePreprocessing* recorded = table.recorded_feature_preprocessing(f)) {
            out.push_back(*recorded);
        } else if (table.is_binary_feature(f)) {
            out.push_back(FeaturePreprocessing{FeaturePreprocessing::Binary{}});
        } else {
            // Without a record or a binary flag, the feature's values over all rows are gathered
            // into one reused buffer. They are then turned into bin boundaries under the table's
            // numeric_bins setting.
            values.resize(table.n_rows());
            for (std::size_t r = 0; r < values.size(); ++r) values[r] = table.feature_value(f, r);
            out.push_back(FeaturePreprocessing{
                FeaturePreprocessing::Numeric{numeric_bin_boundaries(values, table.numeric_bins())}});
        }
    }
    return out;
}

}  // namespace kestrune
