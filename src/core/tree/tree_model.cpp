/*
 * Predicts with a trained classification tree. walk routes one row through the standard or
 * oblivious structure to a Reached record: a class index plus a pointer to class counts stored in
 * the tree. predict_class_index, predict_row, predict_proba_row, predict_proba_row_into and
 * leaf_class_counts all build on that one walk. Probabilities are those counts divided by their
 * sum.
 */
#include "core/tree/tree_model.h"

#include "core/tree/single_tree_metadata.h"

#include <algorithm>
#include <cassert>
#include <span>

namespace kestrune {
namespace {

// counts points into the tree's own storage, so it, and the reference leaf_class_counts returns,
// stays valid only while the tree is alive and unchanged.
struct Reached {
    std::size_t class_index;
    const ClassCounts* counts;
};

Reached walk_standard(const TreeStructure::Standard& tree, const TableAccess& table, std::size_t row) {
    std::size_t index = tree.root;
    // The loop ends only at a leaf or at a multiway fallback, so it depends on the nodes reached
    // from the root forming a tree without cycles.
    while (true) {
        const TreeNode& node = tree.nodes[index];
        if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node.kind)) return {leaf->class_index, &leaf->class_counts};
        if (const auto* split = std::get_if<TreeNode::BinarySplit>(&node.kind)) {
            // A bin equal to the threshold goes left. With threshold_bin 4, bin 4 goes left and
            // bin 5 goes right.
            index = table.binned_value(split->feature_index, row) > split->threshold_bin ? split->right_child
                                                                                        : split->left_child;
            continue;
        }
        const auto& multiway = std::get<TreeNode::MultiwaySplit>(node.kind);
        const std::uint16_t bin = table.binned_value(multiway.feature_index, row);
        // A binary search that needs branches ascending by bin. It finds the first branch whose
        // bin is not below the row's bin.
        const auto branch = std::lower_bound(multiway.branches.begin(), multiway.branches.end(), bin,
                                             [](const TreeNode::Branch& b, std::uint16_t v) { return b.bin < v; });
        // A bin not seen in training gives the fallback class and the split's own counts. With
        // branch bins {1, 3, 7}, bin 4 lands on 7, which does not match, so the fallback is used.
        if (branch == multiway.branches.end() || branch->bin != bin) {
            return {multiway.fallback_class, &multiway.class_counts};
        }
        index = branch->child;
    }
}

Reached walk_oblivious(const TreeStructure::Oblivious& tree, const TableAccess& table, std::size_t row) {
    std::size_t index = 0;
    for (const ObliviousLevel& level : tree.levels) {
        // Each level doubles the index and adds its bit, so the first level becomes the most
        // significant bit. Outcomes 1, 0, 1 give 1, then 2, then 5.
        index = 2 * index + (table.binned_value(level.feature_index, row) > level.threshold_bin ? 1 : 0);
    }
    return {tree.leaf_class_indices[index], &tree.leaf_class_counts[index]};
}

Reached walk(const TreeStructure& structure, const TableAccess& table, std::size_t row) {
    if (const auto* standard = std::get_if<TreeStructure::Standard>(&structure.kind)) {
        return walk_standard(*standard, table, row);
    }
    return walk_oblivious(std::get<TreeStructure::Oblivious>(structure.kind), table, row);
}

// Every entry of `out` is written (zeros for an empty leaf), so the target
// need not be cleared first.
void write_normalized_counts(const ClassCounts& counts, std::span<double> out) {
    assert(out.size() == counts.size() && "one entry per class");
    // The sum is taken first so that every class can be divided by the same total.
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total += c;
    for (std::size_t k = 0; k < out.size(); ++k) {
        // Counts {1, 3} give 0.25 and 0.75. A zero total writes all zeros instead of dividing by
        // zero.
        out[k] = total == 0 ? 0.0 : static_cast<double>(counts[k]) / static_cast<double>(total);
    }
}

}  // namespace

std::vector<double> normalized_counts(const ClassCounts& counts) {
    std::vector<double> out(counts.size());
    write_normalized_counts(counts, out);
    return out;
}

std::size_t DecisionTreeClassifier::predict_class_index(const TableAccess& table, std::size_t row) const {
    return walk(structure, table, row).class_index;
}

double DecisionTreeClassifier::predict_row(const TableAccess& table, std::size_t row) const {
    // class_labels maps the walked class index back to the label seen in training.
    return class_labels[predict_class_index(table, row)];
}

std::vector<double> DecisionTreeClassifier::predict_proba_row(const TableAccess& table, std::size_t row) const {
    return normalized_counts(leaf_class_counts(table, row));
}

void DecisionTreeClassifier::predict_proba_row_into(const TableAccess& table, std::size_t row,
                                                    std::span<double> out) const {
    // out must hold n_classes() entries, and that is checked only by the debug assert in
    // write_normalized_counts.
    write_normalized_counts(leaf_class_counts(table, row), out);
}

const ClassCounts& DecisionTreeClassifier::leaf_class_counts(const TableAccess& table, std::size_t row) const {
    return *walk(structure, table, row).counts;
}

TrainingMetadata DecisionTreeClassifier::training_metadata() const {
    // The shared single-tree metadata has no class labels of its own, so they are added after it
    // is built.
    TrainingMetadata metadata = single_tree_metadata(Task::Classification, tree_type, criterion, canaries, options);
    metadata.class_labels = class_labels;
    return metadata;
}

}  // namespace kestrune
