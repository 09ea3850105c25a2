#include "core/tree/regression_tree_model.h"

#include <numeric>
#include <vector>

#include "core/tree/column_reader.h"
#include "core/tree/partition.h"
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

void DecisionTreeRegressor::add_weighted_predictions(const TableAccess& table, double weight,
                                                     std::span<double> out) const {
    const std::size_t n = table.n_rows();
    if (const auto* standard = std::get_if<RegressionTreeStructure::Standard>(&structure.kind)) {
        std::vector<RowIndex> rows(n);
        std::iota(rows.begin(), rows.end(), RowIndex{0});
        struct Segment {
            std::size_t node, begin, end;
        };
        std::vector<Segment> pending{{standard->root, 0, n}};
        while (!pending.empty()) {
            const Segment segment = pending.back();
            pending.pop_back();
            if (segment.begin == segment.end) continue;
            const RegressionTreeNode& node = standard->nodes[segment.node];
            if (const auto* leaf = std::get_if<RegressionTreeNode::Leaf>(&node.kind)) {
                for (std::size_t i = segment.begin; i < segment.end; ++i) out[rows[i]] += weight * leaf->value;
                continue;
            }
            const auto& split = std::get<RegressionTreeNode::BinarySplit>(node.kind);
            const std::span<RowIndex> own(rows.data() + segment.begin, segment.end - segment.begin);
            const std::size_t k = partition_rows_by_bin(own, table.binned_column_view(split.feature_index),
                                                        split.threshold_bin);
            pending.push_back({split.right_child, segment.begin + k, segment.end});
            pending.push_back({split.left_child, segment.begin, segment.begin + k});
        }
        return;
    }
    const auto& oblivious = std::get<RegressionTreeStructure::Oblivious>(structure.kind);
    std::vector<std::uint32_t> index(n, 0);
    for (const RegressionLevel& level : oblivious.levels) {
        visit_column_reader(table.binned_column_view(level.feature_index), [&](auto read, auto map) {
            for (std::size_t r = 0; r < n; ++r) {
                index[r] = 2 * index[r] + (read(map(static_cast<RowIndex>(r))) > level.threshold_bin ? 1u : 0u);
            }
        });
    }
    for (std::size_t r = 0; r < n; ++r) out[r] += weight * oblivious.leaf_values[index[r]];
}

TrainingMetadata DecisionTreeRegressor::training_metadata() const {
    return single_tree_metadata(Task::Regression, tree_type, criterion, canaries, options);
}

}  // namespace kestrune
