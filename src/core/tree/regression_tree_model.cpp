/*
 * Predicts with a trained regression tree, either one row at a time or by adding weighted
 * predictions for every row into an output array. Row prediction walks a Standard tree from its
 * root, comparing binned values with split thresholds, or builds an Oblivious leaf index from one
 * outcome bit per level. Block prediction instead partitions a block's row numbers through a
 * Standard tree with an explicit stack, or fills a per-row leaf index level by level through each
 * column's typed reader. add_weighted_predictions hands contiguous runs of blocks to threads, and
 * training_metadata forwards the stored fields to single_tree_metadata.
 */
#include "core/tree/regression_tree_model.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "core/tree/column_reader.h"
#include "core/tree/partition.h"
#include "core/tree/single_tree_metadata.h"
#include "parallel/parallel.h"

namespace kestrune {
namespace {

double walk_standard(const RegressionTreeStructure::Standard& tree, const TableAccess& table, std::size_t row) {
    std::size_t index = tree.root;
    while (true) {
        const RegressionTreeNode& node = tree.nodes[index];
        // The variant holds only Leaf or BinarySplit, so any node that is not a leaf is read as a
        // split.
        if (const auto* leaf = std::get_if<RegressionTreeNode::Leaf>(&node.kind)) return leaf->value;
        const auto& split = std::get<RegressionTreeNode::BinarySplit>(node.kind);
        // A bin equal to threshold_bin goes left: with threshold_bin 3, bin 3 goes left and bin 4
        // goes right.
        index = table.binned_value(split.feature_index, row) > split.threshold_bin ? split.right_child
                                                                                   : split.left_child;
    }
}

double walk_oblivious(const RegressionTreeStructure::Oblivious& tree, const TableAccess& table, std::size_t row) {
    std::size_t index = 0;
    for (const RegressionLevel& level : tree.levels) {
        // The first level gives the most significant bit. With two levels going right and then
        // left, index runs 0, 1, 2, so the result is leaf_values[2].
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

namespace {

// Rows move through a standard tree a block at a time, so that the bins a
// block reads stay in cache while its rows are partitioned node after node.
constexpr std::size_t kBlockRows = 4096;

void add_standard_block(const RegressionTreeStructure::Standard& tree, const TableAccess& table, double weight,
                        std::size_t start, std::size_t count, std::span<double> out) {
    // count never exceeds kBlockRows because the caller caps it. The slots hold absolute row
    // numbers start .. start + count - 1, so a leaf can index out with them directly.
    RowIndex rows[kBlockRows];
    std::iota(rows, rows + count, static_cast<RowIndex>(start));
    // Each entry is a node and the slice [begin, end) of rows that reached it. The root starts
    // with the whole block.
    std::vector<std::array<std::size_t, 3>> pending{{tree.root, 0, count}};  // node, begin, end
    while (!pending.empty()) {
        const auto [index, begin, end] = pending.back();
        pending.pop_back();
        // No row of this block reached the node, so nothing is added and its children are never
        // visited.
        if (begin == end) continue;
        const RegressionTreeNode& node = tree.nodes[index];
        if (const auto* leaf = std::get_if<RegressionTreeNode::Leaf>(&node.kind)) {
            for (std::size_t i = begin; i < end; ++i) out[rows[i]] += weight * leaf->value;
            continue;
        }
        const auto& split = std::get<RegressionTreeNode::BinarySplit>(node.kind);
        // The first k rows of the slice go to the left child and the rest to the right, as the two
        // pushes below use them.
        const std::size_t k = partition_rows_by_bin(std::span<RowIndex>(rows + begin, end - begin),
                                                    table.binned_column_view(split.feature_index),
                                                    split.threshold_bin);
        pending.push_back({split.right_child, begin + k, end});
        // The left range is pushed last so it is popped first. Each row ends in exactly one leaf,
        // so the visiting order does not change out.
        pending.push_back({split.left_child, begin, begin + k});
    }
}

void add_oblivious_block(const RegressionTreeStructure::Oblivious& tree, const TableAccess& table, double weight,
                         std::size_t start, std::size_t count, std::span<double> out) {
    // Zero-initialised because every level doubles the previous index. After all levels each entry
    // lies in [0, 2^levels).
    std::uint32_t index[kBlockRows] = {};
    for (const RegressionLevel& level : tree.levels) {
        visit_column_reader(table.binned_column_view(level.feature_index), [&](auto read, auto map) {
            for (std::size_t i = 0; i < count; ++i) {
                const bool right = read(map(static_cast<RowIndex>(start + i))) > level.threshold_bin;
                index[i] = 2 * index[i] + (right ? 1u : 0u);
            }
        });
    }
    for (std::size_t i = 0; i < count; ++i) out[start + i] += weight * tree.leaf_values[index[i]];
}

}  // namespace

void DecisionTreeRegressor::add_weighted_predictions(const TableAccess& table, double weight, std::span<double> out,
                                                     std::size_t threads) const {
    // Each thread takes one contiguous run of blocks; every row is written by
    // exactly one block, so the result never depends on the thread count.
    const std::size_t blocks = (table.n_rows() + kBlockRows - 1) / kBlockRows;
    // parts is at least 1 and at most the block count. For example, 10000 rows give 3 blocks, so 8
    // threads still use only 3 parts.
    const std::size_t parts = std::min(std::max<std::size_t>(threads, 1), blocks);
    parallel_for(parts, parts, [&](std::size_t part) {
        // Part p covers blocks from blocks*p/parts up to blocks*(p+1)/parts. With 3 blocks and 2
        // parts, part 0 takes block 0 and part 1 takes blocks 1 and 2.
        for (std::size_t b = blocks * part / parts; b < blocks * (part + 1) / parts; ++b) {
            const std::size_t start = b * kBlockRows;
            // Only the last block can be short. With 10000 rows, block 2 starts at 8192 and holds
            // 1808 rows.
            const std::size_t count = std::min(table.n_rows() - start, kBlockRows);
            if (const auto* standard = std::get_if<RegressionTreeStructure::Standard>(&structure.kind)) {
                add_standard_block(*standard, table, weight, start, count, out);
            } else {
                add_oblivious_block(std::get<RegressionTreeStructure::Oblivious>(structure.kind), table, weight,
                                    start, count, out);
            }
        }
    });
}

TrainingMetadata DecisionTreeRegressor::training_metadata() const {
    return single_tree_metadata(Task::Regression, tree_type, criterion, canaries, options);
}

}  // namespace kestrune
