#include "core/tree/regression_tree_model.h"

#include "core/tree/single_tree_metadata.h"

namespace kestrune {
namespace {

double walk_standard(const RegressionTreeStructure::Standard& tree, const TableAccess& table, std::size_t row) {
    std::size_t index = tree.root;
    while (true) {
        const RegressionTreeNode& node = tree.nodes[index];
        if (const auto* leaf = std::get_if<RegressionTreeNode::Leaf>(&node.kind)) return leaf->value;
        const auto& split = std::get<RegressionTreeNode::BinarySplit>(node.kind);
        index = table.binned_value(split.feature_index, row) > split.threshold_bin ? split.right_child
                                                                                   : split.left_child;
    }
}

double walk_oblivious(const RegressionTreeStructure::Oblivious& tree, const TableAccess& table, std::size_t row) {
    std::size_t index = 0;
    for (const RegressionLevel& level : tree.levels) {
        index = 2 * index + (table.binned_value(level.feature_index, row) > level.threshold_bin ? 1 : 0);
    }
    return tree.leaf_values[index];
}

}  // namespace

double DecisionTreeRegressor::predict_row(const TableAccess& table, std::size_t row) const {
    if (const auto* standard = std::get_if<RegressionTreeStructure::Standard>(&structure.kind)) {
        return walk_standard(*standard, table, row);
    }
    return walk_oblivious(std::get<RegressionTreeStructure::Oblivious>(structure.kind), table, row);
}

TrainingMetadata DecisionTreeRegressor::training_metadata() const {
    return single_tree_metadata(Task::Regression, tree_type, criterion, canaries, options);
}

}  // namespace kestrune
