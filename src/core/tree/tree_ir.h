// The per-tree pieces of the model document, both ways: a trained single tree
// (classifier or regressor) to one TreeDefinition, and one TreeDefinition back
// to a trained tree.
//
// Export, to_ir_tree(tree):
//   1. Standard trees become a "node_tree" (tree_id 0, weight 1.0,
//      root_node_id = root) with one IR node per learner node in array order:
//      node_id = array index, depth = distance from the root found by one
//      walk from the root (walk_from_root).
//   2. Oblivious trees become "oblivious_levels": one level per test, then
//      one indexed leaf per leaf index, msb-first leaf indexing.
//   3. A split on a binary feature is a boolean test; any other split a
//      "<=" threshold on threshold_bin, whose threshold_upper_bound is the
//      upper_bound of the feature's boundary with that bin (absent when the
//      feature has none). Features are named "f" + index.
//   4. Statistics: classifier leaves {sample_count, class_counts}, branches
//      also impurity and gain; regressor leaves {sample_count, variance},
//      branches also impurity and gain; levels {sample_count, impurity, gain}.
//
// Import, classifier_from_ir_tree / regressor_from_ir_tree (the caller, model
// import, has already matched the representation to the tree type):
//   1. Node trees: every node is converted in document order (its leaf
//      payloads checked first), then placed in the slot its node_id names
//      (out of bounds, duplicate and, at the end, missing slots fail).
//      Oblivious trees: the leaves are placed by leaf_index the same way
//      (rebuild_leaf_sample_counts, rebuild_classifier_leaf_indices), levels
//      keep their order (rebuild_classifier_oblivious_splits).
//   2. Then the rebuilt tree must be safe to predict with, since a document
//      is outside input: every split feature below the feature count and of
//      the split's kind (boolean tests on binary features only, thresholds on
//      numeric ones); multiway branch bins strictly ascending (prediction
//      searches them); class_counts of one entry per class (probabilities
//      read them by class index); child and root references inside the node
//      list and the nodes reached from the root forming one tree, each node
//      reached exactly once; an oblivious depth equal to its level count with
//      exactly 2^depth leaves.
//   Absent statistics take neutral values: impurity and gain 0.0, class
//   counts all zero, variance absent.
// Invariant: to_ir_tree of a tree rebuilt from a TreeDefinition gives that
// definition back, apart from the members import does not keep (tree_id,
// weight, the depths, a level's own index) and absent statistics filled in.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/ir/ir_document.h"
#include "core/ir/ir_error.h"
#include "core/train_config.h"
#include "core/tree/regression_tree_model.h"
#include "core/tree/tree_model.h"
#include "data/binning.h"

namespace kestrune {

ir::TreeDefinition to_ir_tree(const DecisionTreeClassifier& tree);
ir::TreeDefinition to_ir_tree(const DecisionTreeRegressor& tree);

// The split of an oblivious level on `feature` at `threshold_bin`.
ir::ObliviousSplit oblivious_split_ir(std::size_t feature, std::uint16_t threshold_bin,
                                      std::span<const FeaturePreprocessing> preprocessing);

// What every tree of one document shares besides its own records.
struct IrTreeSettings {
    TreeType tree_type;
    Criterion criterion;
    std::vector<FeaturePreprocessing> feature_preprocessing;  // one per input feature
    std::size_t n_features;
    LearnerOptions options;
    std::size_t canaries;
};

std::expected<DecisionTreeClassifier, IrError> classifier_from_ir_tree(const ir::TreeDefinition& tree,
                                                                       const IrTreeSettings& settings,
                                                                       const std::vector<double>& class_labels);
std::expected<DecisionTreeRegressor, IrError> regressor_from_ir_tree(const ir::TreeDefinition& tree,
                                                                     const IrTreeSettings& settings);

// The class index of a "class_index" leaf whose class_value is bit for bit the
// label at that index; InvalidLeafPayload otherwise.
std::expected<std::size_t, IrError> classifier_class_index(const ir::LeafPayload& leaf,
                                                           std::span<const double> class_labels);

// Per leaf index, the sample_count of the leaf naming it; `count` slots, each
// filled exactly once.
std::expected<std::vector<std::uint64_t>, IrError> rebuild_leaf_sample_counts(std::span<const ir::IndexedLeaf> leaves,
                                                                               std::size_t count);

// Per leaf index, the class index of the leaf naming it (one slot per leaf);
// each leaf's payload is checked before its index.
std::expected<std::vector<std::size_t>, IrError> rebuild_classifier_leaf_indices(
    std::span<const ir::IndexedLeaf> leaves, std::span<const double> class_labels);

// The classification learner's level records, in document order; a boolean
// test has threshold 0.
std::vector<ObliviousLevel> rebuild_classifier_oblivious_splits(std::span<const ir::ObliviousLevel> levels);

}  // namespace kestrune
