#include "core/tree/regressor.h"

#include <cmath>
#include <numeric>

namespace kestrune {

std::expected<DecisionTreeRegressor, RegressionTreeError> train_regressor(const TableAccess& table,
                                                                          TreeType tree_type, Criterion criterion,
                                                                          std::size_t threads,
                                                                          const LearnerOptions& options) {
    const std::size_t n = table.n_rows();
    if (n == 0) return std::unexpected(RegressionTreeError{RegressionTreeError::EmptyTarget{}});
    std::vector<double> targets(n);
    for (std::size_t r = 0; r < n; ++r) {
        const double y = table.target_value(r);
        if (!std::isfinite(y)) {
            return std::unexpected(RegressionTreeError{RegressionTreeError::InvalidTargetValue{r, y}});
        }
        targets[r] = y;
    }

    std::vector<RowIndex> rows(n);
    std::iota(rows.begin(), rows.end(), RowIndex{0});
    const RegressionGrowth growth{table, targets, tree_type, criterion, threads, options};
    RegressionTreeStructure structure;
    if (tree_type == TreeType::Oblivious) {
        auto grown = grow_oblivious_regression_tree(growth, rows);
        if (!grown) return std::unexpected(RegressionTreeError{grown.error()});
        structure = std::move(*grown);
    } else {
        structure = grow_binary_regression_tree(growth, rows);
    }
    return DecisionTreeRegressor{tree_type,
                                 criterion,
                                 options,
                                 std::move(structure),
                                 capture_feature_preprocessing(table),
                                 table.n_features(),
                                 table.canaries()};
}

}  // namespace kestrune
