/*
 * Turns one trained classification or regression tree into a single per-tree IR definition.
 * to_ir_tree picks a path by the structure variant. A standard tree goes through node_tree_ir,
 * which first finds every node's depth with one walk from the root and then writes one IR node per
 * learner node, in array order, through the classifier or regressor node converter. An oblivious
 * tree goes through oblivious_levels_ir for its levels, and the caller then appends the leaves.
 * Every split goes through binary_split_ir or oblivious_split_ir, which read the tree's
 * feature_preprocessing to choose between a boolean test and a bin threshold.
 */
#include "core/tree/tree_ir.h"

#include <cassert>
#include <string>
#include <variant>

#include "core/tree/node_walk.h"

namespace kestrune {
namespace {

// Matches prediction, which sends a row right only when its bin is greater than threshold_bin, so
// the left side is "bin <= threshold_bin".
constexpr const char* kThresholdOperator = "<=";
// Thresholds and multiway bins compare binned values, which are std::uint16_t like threshold_bin
// itself.
constexpr const char* kComparisonDtype = "uint16";

// The default feature name, as the inference table spells it (appended, not
// "f" + to_string, which trips a spurious -Wrestrict of GCC 12).
std::string feature_name(std::size_t feature) {
    // For example, feature 3 becomes "f3".
    std::string name = "f";
    name += std::to_string(feature);
    return name;
}

bool is_binary_feature(std::span<const FeaturePreprocessing> preprocessing, std::size_t feature) {
    // The check exists only in debug builds, so callers must pass a feature below
    // preprocessing.size() before the unchecked index on the next line.
    assert(feature < preprocessing.size() && "a split names a real feature");
    return preprocessing[feature].is_binary();
}

// The upper_bound recorded for the bin a threshold names; absent when the
// feature's boundaries have no entry with that bin.
std::optional<double> threshold_upper_bound(std::span<const FeaturePreprocessing> preprocessing,
                                            std::size_t feature, std::uint16_t threshold_bin) {
    // Only a Numeric feature carries bin boundaries, so any other kind yields no bound. The scan
    // returns the first entry with a matching bin: with boundaries for bins 0, 1 and 2 and
    // threshold_bin 1, it returns bin 1's upper_bound.
    const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&preprocessing[feature].kind);
    if (numeric == nullptr) return std::nullopt;
    for (const NumericBinBoundary& boundary : numeric->bin_boundaries) {
        if (boundary.bin == threshold_bin) return boundary.upper_bound;
    }
    return std::nullopt;
}

// A split on a binary feature becomes a boolean test whose two sides are labelled "left" and
// "right". Any other split becomes a "<=" threshold on the bin, carrying the boundary's upper
// bound when one exists.
ir::BinarySplit binary_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                std::span<const FeaturePreprocessing> preprocessing) {
    if (is_binary_feature(preprocessing, feature)) {
        return ir::BooleanTestSplit{feature, feature_name(feature), "left", "right"};
    }
    return ir::NumericThresholdSplit{feature,
                                     feature_name(feature),
                                     kThresholdOperator,
                                     threshold_bin,
                                     threshold_upper_bound(preprocessing, feature, threshold_bin),
                                     kComparisonDtype};
}

// The formula matches walk_oblivious, which doubles the index and adds each level's bit. With
// depth 3 and outcome bits 1, 0, 1, the leaf is 4 + 0 + 1 = 5.
ir::LeafIndexing msb_first_indexing() { return {"msb_first", "sum(bit[level] << (depth - 1 - level))"}; }

// The index is not bounds-checked, so class_index must be below class_labels.size(). The leaf
// records both the index and the label it names.
ir::ClassIndexLeaf class_leaf(const DecisionTreeClassifier& tree, std::size_t class_index) {
    return {class_index, tree.class_labels[class_index]};
}

// Depth of every node reachable from `root`; a trained tree reaches them all.
template <class Node, class ChildrenOf>
std::vector<ir::Uint> depths_from_root(const std::vector<Node>& nodes, std::size_t root, ChildrenOf children_of) {
    // Zero-filled, so any node the walk never reaches would report depth 0.
    std::vector<ir::Uint> depths(nodes.size(), 0);
    // The first callback lists a node's children through emit, and the second stores the depth at
    // which each node is visited. The returned flag is read only by the debug assert, hence
    // [[maybe_unused]].
    [[maybe_unused]] const auto repeated = walk_from_root(
        nodes.size(), root, [&](std::size_t node, auto emit) { children_of(nodes[node], emit); },
        [&](std::size_t node, std::size_t depth) { depths[node] = depth; });
    assert(!repeated && "a trained tree reaches each node once");
    return depths;
}

// ---- Classification ----

struct ClassifierChildren {
    // Leaves emit nothing. A binary split emits its left child and then its right child, and a
    // multiway split emits its branches in stored order. The multiway fallback is a class, not a
    // node, so it emits no child.
    template <class Emit>
    void operator()(const TreeNode& node, Emit emit) const {
        if (const auto* split = std::get_if<TreeNode::BinarySplit>(&node.kind)) {
            emit(split->left_child);
            emit(split->right_child);
        } else if (const auto* multiway = std::get_if<TreeNode::MultiwaySplit>(&node.kind)) {
            for (const TreeNode::Branch& branch : multiway->branches) emit(branch.child);
        }
    }
};

// Classifier statistics never carry variance. Leaves also omit impurity and gain, while both kinds
// of split keep them together with their class counts.
ir::NodeTreeNode classifier_node_ir(const DecisionTreeClassifier& tree, const TreeNode& node, ir::Uint id,
                                    ir::Uint depth) {
    const auto& preprocessing = tree.feature_preprocessing;
    if (const auto* leaf = std::get_if<TreeNode::Leaf>(&node.kind)) {
        return ir::LeafNode{id, depth, class_leaf(tree, leaf->class_index),
                            ir::NodeStats{leaf->sample_count, std::nullopt, std::nullopt, leaf->class_counts,
                                          std::nullopt}};
    }
    if (const auto* split = std::get_if<TreeNode::BinarySplit>(&node.kind)) {
        return ir::BinaryBranchNode{
            id, depth, binary_split_ir(split->feature_index, split->threshold_bin, preprocessing),
            ir::BinaryChildren{split->left_child, split->right_child},
            ir::NodeStats{split->sample_count, split->impurity, split->gain, split->class_counts, std::nullopt}};
    }
    // Leaf and BinarySplit have already returned, so MultiwaySplit is the only alternative left
    // here.
    const auto& multiway = std::get<TreeNode::MultiwaySplit>(node.kind);
    // The branch list starts empty and is filled below. The fallback class becomes a class leaf
    // embedded in the node rather than a separate node.
    ir::MultiwayBranchNode out{id,
                               depth,
                               ir::MultiwaySplit{"binned_value_multiway", multiway.feature_index,
                                                 feature_name(multiway.feature_index), kComparisonDtype},
                               {},
                               class_leaf(tree, multiway.fallback_class),
                               ir::NodeStats{multiway.sample_count, multiway.impurity, multiway.gain,
                                             multiway.class_counts, std::nullopt}};
    out.branches.reserve(multiway.branches.size());
    // Branches keep their stored order, which the header keeps ascending by bin. Prediction's
    // lower_bound depends on that order, and import requires it to be strictly ascending.
    for (const TreeNode::Branch& branch : multiway.branches) out.branches.push_back({branch.bin, branch.child});
    return out;
}

// One document node per learner node, in array order, each with its depth
// from a walk from the root; `node_ir(node, id, depth)` writes one node.
template <class Node, class Children, class NodeIr>
ir::TreeDefinition node_tree_ir(const std::vector<Node>& nodes, std::size_t root, Children children, NodeIr node_ir) {
    // Depths are computed before any node is written, because node_ir needs each node's depth as
    // it is emitted.
    const std::vector<ir::Uint> depths = depths_from_root(nodes, root, children);
    // The tree gets id 0 and weight 1.0, and root_node_id is the root's array index. Because node
    // ids are array indices, the child indices stored in splits remain valid references without
    // any remapping.
    ir::NodeTree out{0, 1.0, root, {}};
    out.nodes.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) out.nodes.push_back(node_ir(nodes[i], i, depths[i]));
    return out;
}

// The lambda captures tree so that each node can read the class labels and feature_preprocessing.
ir::TreeDefinition classifier_standard_ir(const DecisionTreeClassifier& tree, const TreeStructure::Standard& standard) {
    return node_tree_ir(standard.nodes, standard.root, ClassifierChildren{},
                        [&](const TreeNode& node, ir::Uint id, ir::Uint depth) {
                            return classifier_node_ir(tree, node, id, depth);
                        });
}

// An oblivious tree's levels, in order, with their split and statistics;
// the caller adds the leaves.
template <class Level>
ir::ObliviousTree oblivious_levels_ir(const std::vector<Level>& levels,
                                      std::span<const FeaturePreprocessing> preprocessing) {
    // The levels are written here and the leaf list stays empty. depth is the level count, and
    // leaves use msb-first indexing.
    ir::ObliviousTree out{0, 1.0, levels.size(), {}, msb_first_indexing(), {}};
    out.levels.reserve(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const Level& level = levels[i];
        // The level index is its position. Levels carry no class counts or variance, only
        // sample_count, impurity and gain.
        out.levels.push_back({i, oblivious_split_ir(level.feature_index, level.threshold_bin, preprocessing),
                              ir::NodeStats{level.sample_count, level.impurity, level.gain, std::nullopt,
                                            std::nullopt}});
    }
    return out;
}

ir::TreeDefinition classifier_oblivious_ir(const DecisionTreeClassifier& tree,
                                           const TreeStructure::Oblivious& oblivious) {
    ir::ObliviousTree out = oblivious_levels_ir(oblivious.levels, tree.feature_preprocessing);
    // The loop is driven by leaf_class_indices. leaf_sample_counts and leaf_class_counts are
    // indexed without checks, so they need at least as many entries.
    out.leaves.reserve(oblivious.leaf_class_indices.size());
    for (std::size_t i = 0; i < oblivious.leaf_class_indices.size(); ++i) {
        out.leaves.push_back({i, class_leaf(tree, oblivious.leaf_class_indices[i]),
                              ir::NodeStats{oblivious.leaf_sample_counts[i], std::nullopt, std::nullopt,
                                            oblivious.leaf_class_counts[i], std::nullopt}});
    }
    return out;
}

// ---- Regression ----

struct RegressorChildren {
    // Regression nodes have only binary splits and leaves, so a leaf emits nothing.
    template <class Emit>
    void operator()(const RegressionTreeNode& node, Emit emit) const {
        if (const auto* split = std::get_if<RegressionTreeNode::BinarySplit>(&node.kind)) {
            emit(split->left_child);
            emit(split->right_child);
        }
    }
};

// Regression statistics never carry class counts. A leaf keeps sample_count and variance, and a
// split adds impurity and gain.
ir::NodeTreeNode regressor_node_ir(const DecisionTreeRegressor& tree, const RegressionTreeNode& node, ir::Uint id,
                                   ir::Uint depth) {
    if (const auto* leaf = std::get_if<RegressionTreeNode::Leaf>(&node.kind)) {
        return ir::LeafNode{id, depth, ir::RegressionValueLeaf{leaf->value},
                            ir::NodeStats{leaf->sample_count, std::nullopt, std::nullopt, std::nullopt,
                                          leaf->variance}};
    }
    // Leaf has already returned, so BinarySplit is the only alternative left.
    const auto& split = std::get<RegressionTreeNode::BinarySplit>(node.kind);
    return ir::BinaryBranchNode{
        id, depth, binary_split_ir(split.feature_index, split.threshold_bin, tree.feature_preprocessing),
        ir::BinaryChildren{split.left_child, split.right_child},
        ir::NodeStats{split.sample_count, split.impurity, split.gain, std::nullopt, split.variance}};
}

ir::TreeDefinition regressor_standard_ir(const DecisionTreeRegressor& tree,
                                         const RegressionTreeStructure::Standard& standard) {
    return node_tree_ir(standard.nodes, standard.root, RegressorChildren{},
                        [&](const RegressionTreeNode& node, ir::Uint id, ir::Uint depth) {
                            return regressor_node_ir(tree, node, id, depth);
                        });
}

// The loop is driven by leaf_values. leaf_sample_counts and leaf_variances are read at the same
// index and need at least as many entries.
ir::TreeDefinition regressor_oblivious_ir(const DecisionTreeRegressor& tree,
                                          const RegressionTreeStructure::Oblivious& oblivious) {
    ir::ObliviousTree out = oblivious_levels_ir(oblivious.levels, tree.feature_preprocessing);
    out.leaves.reserve(oblivious.leaf_values.size());
    for (std::size_t i = 0; i < oblivious.leaf_values.size(); ++i) {
        out.leaves.push_back({i, ir::RegressionValueLeaf{oblivious.leaf_values[i]},
                              ir::NodeStats{oblivious.leaf_sample_counts[i], std::nullopt, std::nullopt,
                                            std::nullopt, oblivious.leaf_variances[i]}});
    }
    return out;
}

}  // namespace

// Chooses the split kind the same way as binary_split_ir. Instead of "left"/"right", both kinds
// end with 0 and 1, the values the outcome bit takes in the msb-first leaf index (0 for the "<="
// side).
ir::ObliviousSplit oblivious_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                      std::span<const FeaturePreprocessing> preprocessing) {
    if (is_binary_feature(preprocessing, feature)) {
        return ir::ObliviousBooleanSplit{feature, feature_name(feature), 0, 1};
    }
    return ir::ObliviousThresholdSplit{feature,
                                       feature_name(feature),
                                       kThresholdOperator,
                                       threshold_bin,
                                       threshold_upper_bound(preprocessing, feature, threshold_bin),
                                       kComparisonDtype,
                                       0,
                                       1};
}

// Dispatches on the classifier's structure: a standard tree takes the node-tree path, and any
// other structure is oblivious.
ir::TreeDefinition to_ir_tree(const DecisionTreeClassifier& tree) {
    if (const auto* standard = std::get_if<TreeStructure::Standard>(&tree.structure.kind)) {
        return classifier_standard_ir(tree, *standard);
    }
    return classifier_oblivious_ir(tree, std::get<TreeStructure::Oblivious>(tree.structure.kind));
}

// The same dispatch for regressors.
ir::TreeDefinition to_ir_tree(const DecisionTreeRegressor& tree) {
    if (const auto* standard = std::get_if<RegressionTreeStructure::Standard>(&tree.structure.kind)) {
        return regressor_standard_ir(tree, *standard);
    }
    return regressor_oblivious_ir(tree, std::get<RegressionTreeStructure::Oblivious>(tree.structure.kind));
}

}  // namespace kestrune
