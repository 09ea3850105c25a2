/*
 * Trains one regression tree. It checks the targets, builds the identity row list, dispatches to
 * the oblivious or the binary grower by tree type, and packages the structure with the table's
 * feature preprocessing and shape. Binary growth pairs a RegressionLearner with a split search
 * chosen by criterion: MedianSearch over scaled targets for Median, and HistogramSearch over
 * moment stats otherwise.
 */
#include "core/tree/regressor.h"

#include <cmath>
#include <numeric>

#include "core/tree/grow_binary.h"
#include "core/tree/histogram_search.h"
#include "core/tree/median_split.h"
#include "core/tree/regression_learner.h"

namespace kestrune {

namespace {

template <class Search>
RegressionTreeStructure grow_with(const RegressionGrowth& growth, std::vector<RowIndex>& rows, Search& search) {
    // The learner keeps a span over growth.targets. The targets vector owned by train_regressor
    // outlives this call, and the learner lives only for this growth.
    RegressionLearner learner(growth.targets, growth.criterion, growth.options);
    BinaryGrowthResult<RegressionTreeNode> grown =
        BinaryGrower(growth.table, growth.tree_type, growth.threads, growth.options, learner, search, rows).grow();
    return RegressionTreeStructure{RegressionTreeStructure::Standard{std::move(grown.nodes), grown.root}};
}

}  // namespace

RegressionTreeStructure grow_binary_regression_tree(const RegressionGrowth& growth, std::vector<RowIndex>& rows) {
    if (growth.criterion == Criterion::Median) {
        // The lambda is a template over Sum, so MedianSearch and grow_with are instantiated for
        // each Sum type with_median_targets may pass.
        return with_median_targets(growth.targets, [&]<class Sum>(const ScaledTargets<Sum>& scaled) {
            MedianSearch<Sum> search(growth.table, growth.targets, scaled);
            return grow_with(growth, rows, search);
        });
    }
    HistogramSearch<MomentStats> search(growth.table, MomentStats{}, growth.targets, growth.threads,
                                        growth.options.max_depth);
    return grow_with(growth, rows, search);
}

std::expected<DecisionTreeRegressor, RegressionTreeError> train_regressor(const TableAccess& table,
                                                                          TreeType tree_type, Criterion criterion,
                                                                          std::size_t threads,
                                                                          const LearnerOptions& options) {
    const std::size_t n = table.n_rows();
    // Checked before any target is read, so an empty table never reaches a grower.
    if (n == 0) return std::unexpected(RegressionTreeError{RegressionTreeError::EmptyTarget{}});
    std::vector<double> targets(n);
    for (std::size_t r = 0; r < n; ++r) {
        const double y = table.target_value(r);
        // The scan stops at the first non-finite target in row order and reports that row and its
        // value.
        if (!std::isfinite(y)) {
            return std::unexpected(RegressionTreeError{RegressionTreeError::InvalidTargetValue{r, y}});
        }
        targets[r] = y;
    }

    std::vector<RowIndex> rows(n);
    std::iota(rows.begin(), rows.end(), RowIndex{0});
    // growth holds references to table, targets and options, so it must not outlive this call.
    const RegressionGrowth growth{table, targets, tree_type, criterion, threads, options};
    RegressionTreeStructure structure;
    if (tree_type == TreeType::Oblivious) {
        auto grown = grow_oblivious_regression_tree(growth, rows);
        // This is the only failure after the target checks; the binary grower returns a structure
        // directly.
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
