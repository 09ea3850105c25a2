// The import half of tree_ir.h: one TreeDefinition back into a trained tree.
#include <bit>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/tree/node_walk.h"
#include "core/tree/tree_ir.h"
#include "data/number_format.h"

namespace kestrune {
namespace {

// Each helper wraps a message in the IrError alternative it belongs to. invalid_node covers
// structure (indices, split kinds, class count lengths). invalid_leaf covers a leaf payload of the
// wrong kind or with a mismatched class value.
IrError invalid_node(std::string detail) { return IrError{IrError::InvalidTreeNode{std::move(detail)}}; }
IrError invalid_leaf(std::string detail) { return IrError{IrError::InvalidLeafPayload{std::move(detail)}}; }

// Places every item in the slot it names: the item's value is made first (so
// a bad payload is reported before a bad index), then its index must be
// below `count` and its slot still empty; afterwards no slot may be empty.
// Import passes the length of the list itself as `count`, never a number
// read from the document, so the table is no larger than the document.
template <class Value, class Item, class IndexOf, class ValueOf>
std::expected<std::vector<Value>, IrError> fill_slots(std::span<const Item> items, std::size_t count,
                                                      IndexOf index_of, ValueOf value_of) {
    // Every slot starts empty, so a filled slot marks an index already seen. For example, items
    // with ids 1, 0, 2 and count 3 come out ordered 0, 1, 2, while ids 0, 0 fail on the second
    // item as a duplicate.
    std::vector<std::optional<Value>> slots(count);
    for (const Item& item : items) {
        std::expected<Value, IrError> value = value_of(item);
        if (!value) return std::unexpected(std::move(value).error());
        const ir::Uint index = index_of(item);
        // The bound is tested before slots[index] is read, so the table is never indexed past its
        // end. Ids 0 and 2 with count 2 fail here on 2.
        if (index >= count) {
            return std::unexpected(invalid_node("node index " + std::to_string(index) + " is out of bounds"));
        }
        if (slots[index]) return std::unexpected(invalid_node("duplicate node index " + std::to_string(index)));
        slots[index] = std::move(*value);
    }
    std::vector<Value> out;
    out.reserve(count);
    // An empty input (count 0, no items) succeeds with an empty vector. Otherwise any slot still
    // empty fails, and the lowest missing index is the one reported.
    for (std::size_t i = 0; i < count; ++i) {
        if (!slots[i]) return std::unexpected(invalid_node("missing node index " + std::to_string(i)));
        out.push_back(std::move(*slots[i]));
    }
    return out;
}

// Every node alternative carries node_id, so a generic lambda reads it whatever the node's kind.
ir::Uint node_id_of(const ir::NodeTreeNode& node) {
    return std::visit([](const auto& n) { return n.node_id; }, node);
}

ir::Uint leaf_index_of(const ir::IndexedLeaf& leaf) { return leaf.leaf_index; }

// An absent class_counts becomes n_classes zeros, giving the model one count per class. A present
// one is taken as it stands; its length is checked separately by check_class_counts.
ClassCounts counts_or_zeros(const ir::NodeStats& stats, std::size_t n_classes) {
    return stats.class_counts.value_or(ClassCounts(n_classes, 0));
}

// A split's routing test: a boolean test is the threshold 0 (false reads as
// bin 0 and goes left, true as 1 and goes right).
struct SplitTest {
    std::size_t feature;
    std::uint16_t threshold_bin;
    bool boolean_test;
};

// The boolean alternative maps to threshold bin 0 with boolean_test set. Anything else is read as
// a numeric threshold through std::get, which requires the other alternative to be held.
SplitTest split_test(const ir::BinarySplit& split) {
    if (const auto* boolean = std::get_if<ir::BooleanTestSplit>(&split)) return {boolean->feature_index, 0, true};
    const auto& numeric = std::get<ir::NumericThresholdSplit>(split);
    return {numeric.feature_index, numeric.threshold_bin, false};
}

// Same mapping as the binary split, for one level of an oblivious tree.
SplitTest split_test(const ir::ObliviousSplit& split) {
    if (const auto* boolean = std::get_if<ir::ObliviousBooleanSplit>(&split)) return {boolean->feature_index, 0, true};
    const auto& numeric = std::get<ir::ObliviousThresholdSplit>(split);
    return {numeric.feature_index, numeric.threshold_bin, false};
}

// ---- Node records ----

std::expected<TreeNode, IrError> classifier_node(const ir::NodeTreeNode& node, std::span<const double> labels) {
    // Converts one document node into a model node. Child indices are copied here without checks;
    // check_node_tree validates them afterwards, once every node has its slot.
    const std::size_t n_classes = labels.size();
    if (const auto* leaf = std::get_if<ir::LeafNode>(&node)) {
        // The leaf's class_index must be in range and its class_value must equal that label bit
        // for bit, or the whole import fails with that leaf error.
        const auto class_index = classifier_class_index(leaf->leaf, labels);
        if (!class_index) return std::unexpected(class_index.error());
        return TreeNode{
            TreeNode::Leaf{*class_index, leaf->stats.sample_count, counts_or_zeros(leaf->stats, n_classes)}};
    }
    if (const auto* branch = std::get_if<ir::BinaryBranchNode>(&node)) {
        const SplitTest test = split_test(branch->split);
        const ir::NodeStats& stats = branch->stats;
        // Impurity and gain are optional in the document; a missing one is stored as 0.0.
        return TreeNode{TreeNode::BinarySplit{test.feature, test.threshold_bin, branch->children.left,
                                              branch->children.right, stats.sample_count, stats.impurity.value_or(0.0),
                                              stats.gain.value_or(0.0), counts_or_zeros(stats, n_classes)}};
    }
    const auto& multiway = std::get<ir::MultiwayBranchNode>(node);
    // The unmatched leaf gives the class for a row whose bin matches no branch; its payload is
    // validated exactly like an ordinary leaf's.
    const auto fallback = classifier_class_index(multiway.unmatched_leaf, labels);
    if (!fallback) return std::unexpected(fallback.error());
    std::vector<TreeNode::Branch> branches;
    branches.reserve(multiway.branches.size());
    // Branches keep the document's order; check_branch_order later requires their bins to be
    // strictly ascending.
    for (const ir::MultiwayBranch& branch : multiway.branches) branches.push_back({branch.bin, branch.child});
    const ir::NodeStats& stats = multiway.stats;
    return TreeNode{TreeNode::MultiwaySplit{multiway.split.feature_index, std::move(branches), *fallback,
                                            stats.sample_count, stats.impurity.value_or(0.0), stats.gain.value_or(0.0),
                                            counts_or_zeros(stats, n_classes)}};
}

// Accepts only regression_value leaves and binary branches. A leaf's variance is passed through
// whether present or not, and impurity or gain missing from a branch become 0.0.
std::expected<RegressionTreeNode, IrError> regressor_node(const ir::NodeTreeNode& node) {
    if (const auto* leaf = std::get_if<ir::LeafNode>(&node)) {
        const auto* value = std::get_if<ir::RegressionValueLeaf>(&leaf->leaf);
        if (value == nullptr) return std::unexpected(invalid_leaf("regression trees require regression_value leaves"));
        return RegressionTreeNode{
            RegressionTreeNode::Leaf{value->value, leaf->stats.sample_count, leaf->stats.variance}};
    }
    if (const auto* branch = std::get_if<ir::BinaryBranchNode>(&node)) {
        const SplitTest test = split_test(branch->split);
        const ir::NodeStats& stats = branch->stats;
        return RegressionTreeNode{RegressionTreeNode::BinarySplit{
            test.feature, test.threshold_bin, branch->children.left, branch->children.right, stats.sample_count,
            stats.impurity.value_or(0.0), stats.gain.value_or(0.0), stats.variance}};
    }
    // Any node reaching here is a multiway branch, which the regression node type has no form for.
    return std::unexpected(invalid_node("regression trees do not support multiway branches"));
}

// ---- Safety: what prediction relies on ----

std::optional<IrError> check_feature(std::size_t feature, const IrTreeSettings& settings) {
    // Both bounds are tested because check_split goes on to index feature_preprocessing by this
    // feature.
    if (feature >= settings.n_features || feature >= settings.feature_preprocessing.size()) {
        return invalid_node("feature index " + std::to_string(feature) + " is out of bounds");
    }
    return std::nullopt;
}

// The model keeps only a threshold, and export derives the split's kind from
// the feature, so a test of the other kind would not survive a round trip
// (a threshold of 1 on a binary feature would come back as a boolean test).
std::optional<IrError> check_split(const SplitTest& test, const IrTreeSettings& settings) {
    if (auto error = check_feature(test.feature, settings)) return error;
    // For example, a boolean test on a binary feature passes, while a numeric threshold on that
    // same feature fails here even if its bin is 0 or 1.
    const bool binary = settings.feature_preprocessing[test.feature].is_binary();
    const std::string feature = std::to_string(test.feature);
    if (test.boolean_test && !binary) {
        return invalid_node("feature " + feature + " is numeric but its split is a boolean test");
    }
    if (!test.boolean_test && binary) {
        return invalid_node("feature " + feature + " is binary but its split is a numeric threshold");
    }
    return std::nullopt;
}

// Probabilities read class_counts by class index.
std::optional<IrError> check_class_counts(const ir::NodeStats& stats, std::optional<std::size_t> n_classes,
                                          const std::string& owner) {
    // Nothing is checked for a regressor (n_classes empty) or a node carrying no counts. With 3
    // classes, a class_counts of 2 entries fails with "has 2 entries for 3 classes".
    if (!n_classes || !stats.class_counts || stats.class_counts->size() == *n_classes) return std::nullopt;
    return invalid_node("class_counts of " + owner + " has " + std::to_string(stats.class_counts->size()) +
                        " entries for " + std::to_string(*n_classes) + " classes");
}

std::optional<IrError> check_child(ir::Uint child, std::size_t node_count) {
    // Only the bound is tested here; cycles and shared children are caught later by the walk in
    // check_node_tree.
    if (child < node_count) return std::nullopt;
    return invalid_node("child index " + std::to_string(child) + " is out of bounds");
}

// Prediction finds a row's branch by binary search.
std::optional<IrError> check_branch_order(const ir::MultiwayBranchNode& node) {
    // The strict comparison also rejects two branches on one bin. Bins 1, 3, 3 fail at the third
    // branch, and zero or one branch always passes.
    for (std::size_t i = 1; i < node.branches.size(); ++i) {
        if (node.branches[i - 1].bin >= node.branches[i].bin) {
            return invalid_node("branch bins of node " + std::to_string(node.node_id) + " are not strictly ascending");
        }
    }
    return std::nullopt;
}

std::optional<IrError> check_node(const ir::NodeTreeNode& node, const IrTreeSettings& settings,
                                  std::optional<std::size_t> n_classes, std::size_t node_count) {
    // The owner text names the node by its id in class count messages.
    const std::string owner = "node " + std::to_string(node_id_of(node));
    // A leaf has no split and no children, so only its class counts are checked.
    if (const auto* leaf = std::get_if<ir::LeafNode>(&node)) return check_class_counts(leaf->stats, n_classes, owner);
    if (const auto* branch = std::get_if<ir::BinaryBranchNode>(&node)) {
        // The order of checks decides which error a node with several faults reports: split kind
        // first, then counts, then the left child, then the right.
        if (auto error = check_split(split_test(branch->split), settings)) return error;
        if (auto error = check_class_counts(branch->stats, n_classes, owner)) return error;
        if (auto error = check_child(branch->children.left, node_count)) return error;
        return check_child(branch->children.right, node_count);
    }
    const auto& multiway = std::get<ir::MultiwayBranchNode>(node);
    // A multiway split's feature is only bounded, not checked for kind; then its branch order,
    // counts and each child bound are tested.
    if (auto error = check_feature(multiway.split.feature_index, settings)) return error;
    if (auto error = check_branch_order(multiway)) return error;
    if (auto error = check_class_counts(multiway.stats, n_classes, owner)) return error;
    for (const ir::MultiwayBranch& branch : multiway.branches) {
        if (auto error = check_child(branch.child, node_count)) return error;
    }
    return std::nullopt;
}

// Runs after every node has its slot, so node i of the document's array may
// be addressed by its id: ids are a permutation of 0..n-1. The walk from the
// root must reach each node exactly once: a node reached twice means a cycle
// (prediction would never end) or a shared child, and a node never reached
// would have no depth.
std::optional<IrError> check_node_tree(const ir::NodeTree& tree, const IrTreeSettings& settings,
                                       std::optional<std::size_t> n_classes) {
    // Every node is checked before the walk, so children_of below emits only ids below n.
    const std::size_t n = tree.nodes.size();
    std::vector<const ir::NodeTreeNode*> by_id(n);
    for (const ir::NodeTreeNode& node : tree.nodes) {
        if (auto error = check_node(node, settings, n_classes, n)) return error;
        // node_id_of is below n and unique here only because fill_slots has already succeeded over
        // the same nodes. Callers must therefore run fill_slots first, or this write could go out
        // of range.
        by_id[node_id_of(node)] = &node;
    }
    // The root is bounded before the walk starts from it.
    if (tree.root_node_id >= n) {
        return invalid_node("root node index " + std::to_string(tree.root_node_id) + " is out of bounds");
    }
    std::vector<bool> reached(n, false);
    // A leaf emits nothing. A binary branch emits left then right, and a multiway branch emits its
    // children in branch order.
    const auto children_of = [&](std::size_t id, auto emit) {
        if (const auto* branch = std::get_if<ir::BinaryBranchNode>(by_id[id])) {
            emit(branch->children.left);
            emit(branch->children.right);
        } else if (const auto* multiway = std::get_if<ir::MultiwayBranchNode>(by_id[id])) {
            for (const ir::MultiwayBranch& branch : multiway->branches) emit(branch.child);
        }
    };
    // The callback marks each id the walk reaches. When the walk returns an id in twice, that node
    // is reported as reached twice.
    const auto twice = walk_from_root(n, tree.root_node_id, children_of,
                                      [&](std::size_t id, std::size_t) { reached[id] = true; });
    if (twice) return invalid_node("node " + std::to_string(*twice) + " is reached twice");
    // The lowest unreached id is reported. For example, nodes 0..3 with root 0 whose children are
    // only 1 and 2 fail on node 3.
    for (std::size_t id = 0; id < n; ++id) {
        if (!reached[id]) return invalid_node("node " + std::to_string(id) + " is not reachable from the root");
    }
    return std::nullopt;
}

// Prediction builds a leaf index of one bit per level and reads the leaf
// arrays there, so they need exactly 2^levels entries.
std::optional<IrError> check_oblivious_tree(const ir::ObliviousTree& tree, const IrTreeSettings& settings,
                                            std::optional<std::size_t> n_classes) {
    const std::string depth = std::to_string(tree.depth);
    // The declared depth must equal the number of levels, since prediction reads one bit per
    // level.
    if (tree.depth != tree.levels.size()) {
        return invalid_node("oblivious depth " + depth + " does not match its " + std::to_string(tree.levels.size()) +
                            " levels");
    }
    // Tested before the shift below, because shifting a 64-bit value by 64 or more is undefined.
    if (tree.depth >= 64) return invalid_node("oblivious depth " + depth + " is too large");
    // For example, depth 3 needs 8 leaves and depth 0 needs exactly one leaf.
    const std::uint64_t leaf_count = std::uint64_t{1} << tree.depth;
    if (tree.leaves.size() != leaf_count) {
        return invalid_node("an oblivious tree of depth " + depth + " needs " + std::to_string(leaf_count) +
                            " leaves, found " + std::to_string(tree.leaves.size()));
    }
    for (const ir::ObliviousLevel& level : tree.levels) {
        // Each level's split must match its feature's kind, exactly as a binary branch's split
        // must.
        if (auto error = check_split(split_test(level.split), settings)) return error;
    }
    for (const ir::IndexedLeaf& leaf : tree.leaves) {
        if (auto error = check_class_counts(leaf.stats, n_classes, "leaf " + std::to_string(leaf.leaf_index))) {
            return error;
        }
    }
    return std::nullopt;
}

// ---- Whole trees ----

std::expected<TreeStructure, IrError> classifier_structure(const ir::NodeTree& tree, const IrTreeSettings& settings,
                                                           std::span<const double> labels) {
    // fill_slots runs first. It converts every node, so a bad leaf payload is reported before any
    // structural fault, and it proves the ids are a permutation of 0..n-1, which check_node_tree's
    // indexing by id relies on.
    auto nodes = fill_slots<TreeNode>(std::span(tree.nodes), tree.nodes.size(), node_id_of,
                                      [&](const ir::NodeTreeNode& node) { return classifier_node(node, labels); });
    if (!nodes) return std::unexpected(nodes.error());
    // labels.size() is the class count that every present class_counts must match.
    if (auto error = check_node_tree(tree, settings, labels.size())) return std::unexpected(*error);
    return TreeStructure{TreeStructure::Standard{std::move(*nodes), tree.root_node_id}};
}

std::expected<TreeStructure, IrError> classifier_structure(const ir::ObliviousTree& tree,
                                                           const IrTreeSettings& settings,
                                                           std::span<const double> labels) {
    const std::span<const ir::IndexedLeaf> leaves(tree.leaves);
    // Each per-leaf table uses leaves.size() as its count, so leaf indices must be a permutation
    // of 0..leaves.size()-1. Whether that count equals 2^depth is checked last, in
    // check_oblivious_tree.
    auto sample_counts = rebuild_leaf_sample_counts(leaves, leaves.size());
    if (!sample_counts) return std::unexpected(sample_counts.error());
    // Absent counts become zero vectors rather than an error, so this conversion itself never
    // fails; only index faults can.
    auto class_counts = fill_slots<ClassCounts>(leaves, leaves.size(), leaf_index_of, [&](const ir::IndexedLeaf& leaf) {
        return std::expected<ClassCounts, IrError>(counts_or_zeros(leaf.stats, labels.size()));
    });
    if (!class_counts) return std::unexpected(class_counts.error());
    // The levels are built without validation; their split kinds are checked by
    // check_oblivious_tree below, before the structure is returned.
    std::vector<ObliviousLevel> levels = rebuild_classifier_oblivious_splits(tree.levels);
    auto classes = rebuild_classifier_leaf_indices(leaves, labels);
    if (!classes) return std::unexpected(classes.error());
    if (auto error = check_oblivious_tree(tree, settings, labels.size())) return std::unexpected(*error);
    return TreeStructure{TreeStructure::Oblivious{std::move(levels), std::move(*classes), std::move(*sample_counts),
                                                  std::move(*class_counts)}};
}

std::expected<RegressionTreeStructure, IrError> regressor_structure(const ir::NodeTree& tree,
                                                                    const IrTreeSettings& settings) {
    // Same order as for classifiers: nodes are converted and placed by id, then the tree is
    // checked, with no class count to match.
    auto nodes = fill_slots<RegressionTreeNode>(std::span(tree.nodes), tree.nodes.size(), node_id_of,
                                                [](const ir::NodeTreeNode& node) { return regressor_node(node); });
    if (!nodes) return std::unexpected(nodes.error());
    if (auto error = check_node_tree(tree, settings, std::nullopt)) return std::unexpected(*error);
    return RegressionTreeStructure{RegressionTreeStructure::Standard{std::move(*nodes), tree.root_node_id}};
}

// Pairs a leaf's value with its optional variance, so one fill_slots pass orders both by leaf
// index.
struct RegressionLeaf {
    double value;
    std::optional<double> variance;
};

std::expected<RegressionTreeStructure, IrError> regressor_structure(const ir::ObliviousTree& tree,
                                                                    const IrTreeSettings& settings) {
    const std::span<const ir::IndexedLeaf> leaves(tree.leaves);
    auto sample_counts = rebuild_leaf_sample_counts(leaves, leaves.size());
    if (!sample_counts) return std::unexpected(sample_counts.error());
    // Rejects any payload other than regression_value; the error is reported before the leaf's
    // index is checked.
    const auto value_of = [](const ir::IndexedLeaf& leaf) -> std::expected<RegressionLeaf, IrError> {
        const auto* value = std::get_if<ir::RegressionValueLeaf>(&leaf.leaf);
        if (value == nullptr) {
            return std::unexpected(invalid_leaf("regression oblivious leaves require regression_value"));
        }
        return RegressionLeaf{value->value, leaf.stats.variance};
    };
    auto values = fill_slots<RegressionLeaf>(leaves, leaves.size(), leaf_index_of, value_of);
    if (!values) return std::unexpected(values.error());
    if (auto error = check_oblivious_tree(tree, settings, std::nullopt)) return std::unexpected(*error);

    // Levels keep the document's order. leaf_sample_counts, leaf_values and leaf_variances are
    // parallel arrays whose entry i belongs to leaf index i.
    RegressionTreeStructure::Oblivious out;
    out.levels.reserve(tree.levels.size());
    for (const ir::ObliviousLevel& level : tree.levels) {
        const SplitTest test = split_test(level.split);
        out.levels.push_back({test.feature, test.threshold_bin, level.stats.sample_count,
                              level.stats.impurity.value_or(0.0), level.stats.gain.value_or(0.0)});
    }
    out.leaf_sample_counts = std::move(*sample_counts);
    out.leaf_values.reserve(values->size());
    out.leaf_variances.reserve(values->size());
    for (const RegressionLeaf& leaf : *values) {
        out.leaf_values.push_back(leaf.value);
        out.leaf_variances.push_back(leaf.variance);
    }
    return RegressionTreeStructure{std::move(out)};
}

}  // namespace

std::expected<std::size_t, IrError> classifier_class_index(const ir::LeafPayload& leaf,
                                                           std::span<const double> class_labels) {
    // Payload kinds other than class_index are rejected.
    const auto* payload = std::get_if<ir::ClassIndexLeaf>(&leaf);
    if (payload == nullptr) return std::unexpected(invalid_leaf("expected class_index leaf"));
    // The index is bounded before class_labels is read at it.
    if (payload->class_index >= class_labels.size()) {
        return std::unexpected(invalid_leaf("class index " + std::to_string(payload->class_index) + " out of bounds"));
    }
    // Bit for bit: -0.0 and +0.0 are two labels, and a NaN label matches itself.
    const double label = class_labels[payload->class_index];
    if (std::bit_cast<std::uint64_t>(payload->class_value) != std::bit_cast<std::uint64_t>(label)) {
        return std::unexpected(invalid_leaf("class value " + format_message_float(payload->class_value) +
                                            " does not match class order entry " + format_message_float(label)));
    }
    // The returned index is a position in class_labels, which the model stores as the leaf's
    // class.
    return payload->class_index;
}

std::expected<std::vector<std::uint64_t>, IrError> rebuild_leaf_sample_counts(std::span<const ir::IndexedLeaf> leaves,
                                                                               std::size_t count) {
    // count sets the table length, so the leaves must carry exactly the indices 0..count-1, each
    // once.
    return fill_slots<std::uint64_t>(leaves, count, leaf_index_of, [](const ir::IndexedLeaf& leaf) {
        return std::expected<std::uint64_t, IrError>(leaf.stats.sample_count);
    });
}

std::expected<std::vector<std::size_t>, IrError> rebuild_classifier_leaf_indices(
    std::span<const ir::IndexedLeaf> leaves, std::span<const double> class_labels) {
    // Each leaf payload is validated by classifier_class_index, then placed at its leaf index.
    return fill_slots<std::size_t>(leaves, leaves.size(), leaf_index_of, [&](const ir::IndexedLeaf& leaf) {
        return classifier_class_index(leaf.leaf, class_labels);
    });
}

// No validation happens here; this file's callers run check_oblivious_tree before returning a
// structure built from the result.
std::vector<ObliviousLevel> rebuild_classifier_oblivious_splits(std::span<const ir::ObliviousLevel> levels) {
    std::vector<ObliviousLevel> out;
    out.reserve(levels.size());
    for (const ir::ObliviousLevel& level : levels) {
        const SplitTest test = split_test(level.split);
        out.push_back({test.feature, level.stats.sample_count, level.stats.impurity.value_or(0.0),
                       level.stats.gain.value_or(0.0), test.threshold_bin});
    }
    return out;
}

std::expected<DecisionTreeClassifier, IrError> classifier_from_ir_tree(const ir::TreeDefinition& tree,
                                                                       const IrTreeSettings& settings,
                                                                       const std::vector<double>& class_labels) {
    // std::visit picks the node tree or oblivious tree overload by the definition's alternative.
    // Any conversion or check error is returned unchanged.
    auto structure = std::visit([&](const auto& t) { return classifier_structure(t, settings, class_labels); }, tree);
    if (!structure) return std::unexpected(structure.error());
    // Only the structure comes from the document; every other member is taken from settings and
    // the given class labels.
    return DecisionTreeClassifier{.tree_type = settings.tree_type,
                                  .criterion = settings.criterion,
                                  .options = settings.options,
                                  .class_labels = class_labels,
                                  .structure = std::move(*structure),
                                  .feature_preprocessing = settings.feature_preprocessing,
                                  .n_features = settings.n_features,
                                  .canaries = settings.canaries};
}

std::expected<DecisionTreeRegressor, IrError> regressor_from_ir_tree(const ir::TreeDefinition& tree,
                                                                     const IrTreeSettings& settings) {
    auto structure = std::visit([&](const auto& t) { return regressor_structure(t, settings); }, tree);
    if (!structure) return std::unexpected(structure.error());
    return DecisionTreeRegressor{.tree_type = settings.tree_type,
                                 .criterion = settings.criterion,
                                 .options = settings.options,
                                 .structure = std::move(*structure),
                                 .feature_preprocessing = settings.feature_preprocessing,
                                 .n_features = settings.n_features,
                                 .canaries = settings.canaries};
}

}  // namespace kestrune
