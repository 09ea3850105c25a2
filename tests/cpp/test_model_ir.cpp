/*
 * Tests the round trip between trained models and their IR documents: model_to_ir exports a model,
 * model_from_ir imports it back, and import either returns a model or an error whose message the
 * tests compare word for word. Seeded generators build the datasets, and train builds every model
 * with the same small config, so repeated exports of one recipe produce the same document. Export
 * tests read document fields directly. Round-trip tests require re-export to equal the first
 * export and both models to predict identically. Import tests copy a valid export, change one or
 * more fields through small locator helpers, and check the reported message, its order relative to
 * other checks, or that random damage is either refused or still predicts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/ir/ir_error.h"
#include "core/ir/model_export.h"
#include "core/ir/model_import.h"
#include "core/train.h"
#include "core/tree/tree_ir.h"
#include "random_tables.h"

namespace kestrune {
namespace {

using test_fixtures::make_table;

// ---------------------------------------------------------------------------
// Fixtures

struct Data {
    // One vector of four feature values per sample; rows[i] pairs with targets[i].
    std::vector<std::vector<double>> rows;
    std::vector<double> targets;
};

// Four features: wide numeric, narrow numeric, binary, numeric noise; the
// target follows the first three. Every value is finite, so documents built
// from these models compare with == (no NaN anywhere).
Data mixed_data(std::size_t n, std::uint64_t seed, Task task, std::size_t classes = 3) {
    // A fixed seed makes each call with the same arguments return the same rows and targets. Tests
    // that export one recipe twice, such as learning a node id from one copy and mutating another,
    // depend on this.
    std::mt19937_64 gen(seed);
    Data data;
    for (std::size_t i = 0; i < n; ++i) {
        // Ranges: a is 0..99, b is 0..6, c is 0 or 1, and d runs from 0.0 to 99.9 in steps of 0.1.
        const double a = static_cast<double>(gen() % 100);
        const double b = static_cast<double>(gen() % 7);
        const double c = static_cast<double>(gen() % 2);
        const double d = static_cast<double>(gen() % 1000) / 10.0;
        data.rows.push_back({a, b, c, d});
        // The noise is drawn after the row is stored, so it shifts the target without ever
        // appearing as a feature.
        const double noise = static_cast<double>(gen() % 25);
        if (task == Task::Classification) {
            // Class is floor(sum / 40) wrapped by fmod into 0..classes-1. For example, a=50, b=3,
            // c=1 and noise=10 give 120, then 120 / 40 = 3, and 3 mod 3 = 0. The largest sum is
            // 213, which gives buckets 0..5 before wrapping.
            data.targets.push_back(std::fmod(std::floor((a + 10 * b + 30 * c + noise) / 40.0),
                                             static_cast<double>(classes)));
        } else {
            // Linear target. With the same example, 25 - 9 + 20 + 1.0 = 37.
            data.targets.push_back(0.5 * a - 3 * b + 20 * c + noise / 10.0);
        }
    }
    return data;
}

// Only numeric features (the binary column becomes a 0..2 column).
Data numeric_data(std::size_t n, std::uint64_t seed, Task task) {
    // Adding i % 3 to column 2 gives it more than two distinct values. Exports from this data then
    // list no boolean_features capability.
    Data data = mixed_data(n, seed, task);
    for (std::size_t i = 0; i < n; ++i) data.rows[i][2] += static_cast<double>(i % 3);
    return data;
}

// The training choices a test varies. Aggregate order is algorithm, task, tree_type, criterion and
// n_trees. Criterion defaults to Auto, and n_trees stays unset unless an ensemble size is given; 0
// is a valid size for boosting.
struct Recipe {
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
    Criterion criterion = Criterion::Auto;
    std::optional<std::uint64_t> n_trees = std::nullopt;
};

// Every model trains on one core with max_depth 5, whatever the recipe says. This keeps exported
// trees small and the same from run to run.
TrainConfig config_of(const Recipe& setup) {
    TrainConfig config;
    config.algorithm = setup.algorithm;
    config.task = setup.task;
    config.tree_type = setup.tree_type;
    config.criterion = setup.criterion;
    config.n_trees = setup.n_trees;
    config.physical_cores = 1;
    config.max_depth = 5;
    return config;
}

// Canaries are passed through to make_table. A training error is recorded by the expectation
// together with its message, and the model is returned by move.
Model train_on(const Data& data, const Recipe& setup, std::size_t canaries = 0) {
    const Table table = make_table(data.rows, data.targets, canaries);
    auto model = train(table.access(), config_of(setup));
    EXPECT_TRUE(model.has_value()) << model.error().message();
    return std::move(*model);
}

// Three fixed datasets: three-class classification, two-class classification, and regression.
// Boosted classification needs the two-class set, because import refuses boosted classification
// with any label count other than 2.
Data classes_data() { return mixed_data(300, 1, Task::Classification); }
Data binary_classes_data() { return mixed_data(300, 2, Task::Classification, 2); }
Data regression_data() { return mixed_data(300, 3, Task::Regression); }

// Single CART classifier on the three-class data. Document-level tests use it as their valid
// starting model.
Model cart_classifier() { return train_on(classes_data(), {TrainAlgorithm::Dt, Task::Classification, TreeType::Cart}); }

// Trains and exports in one step; the model itself is discarded.
ir::ModelPackageIr export_of(const Recipe& setup, const Data& data) { return model_to_ir(train_on(data, setup)); }

// at throws std::out_of_range for a missing tree index, and std::get throws
// std::bad_variant_access when that tree is an oblivious tree. A wrong pick therefore ends the
// test instead of mutating the wrong record.
ir::NodeTree& node_tree(ir::ModelPackageIr& document, std::size_t tree = 0) {
    return std::get<ir::NodeTree>(document.model.trees.at(tree));
}

// Mirror of node_tree for the oblivious-levels representation.
ir::ObliviousTree& oblivious_tree(ir::ModelPackageIr& document, std::size_t tree = 0) {
    return std::get<ir::ObliviousTree>(document.model.trees.at(tree));
}

// The first node of the given kind in array order (the test fails without one).
template <class Node>
Node& first_node(ir::NodeTree& tree, std::function<bool(const Node&)> also = nullptr) {
    // Returns a reference into the tree, so the caller's mutation changes the document in place. A
    // null filter accepts the first node of the wanted kind.
    for (ir::NodeTreeNode& node : tree.nodes) {
        if (auto* found = std::get_if<Node>(&node); found != nullptr && (!also || also(*found))) return *found;
    }
    // No reference can be returned here, so after recording the failure the throw ends the calling
    // test body.
    ADD_FAILURE() << "the fixture tree lacks a node of the wanted kind";
    throw std::runtime_error("missing fixture node");
}

// Filters for first_node that pick a binary branch by the kind of split it holds.
bool numeric_split(const ir::BinaryBranchNode& node) {
    return std::holds_alternative<ir::NumericThresholdSplit>(node.split);
}
bool boolean_split(const ir::BinaryBranchNode& node) {
    return std::holds_alternative<ir::BooleanTestSplit>(node.split);
}

// Each node alternative has a node_id member, so one generic lambda returns a writable reference
// to it. Tests use this to reassign ids without knowing the node kind.
ir::Uint& node_id(ir::NodeTreeNode& node) {
    return std::visit([](auto& n) -> ir::Uint& { return n.node_id; }, node);
}

// The binning entry of one feature.
ir::FeatureBinning& binning_entry(ir::ModelPackageIr& document, ir::Uint feature) {
    // Entries are looked up by their feature_index rather than their position, because each entry
    // is a numeric or binary variant and positions shift once an entry is erased or appended.
    for (ir::FeatureBinning& entry : document.preprocessing.numeric_binning.features) {
        if (std::visit([](const auto& e) { return e.feature_index; }, entry) == feature) return entry;
    }
    throw std::runtime_error("no binning entry for the feature");
}

// Takes the document by value, so callers can pass a copy and keep their own. Success becomes the
// word imported, so an expectation against an error text also fails when import accepts the
// document.
std::string import_message(ir::ModelPackageIr document) {
    auto model = model_from_ir(std::move(document));
    if (model) return "imported";
    return model.error().message();
}

// Export, import, export again: the two documents are equal and the two
// models predict the same values and probabilities on fresh rows.
void expect_round_trip(const Model& model, const Data& probe) {
    // The first export is the reference that both the re-export and the predictions are checked
    // against.
    const ir::ModelPackageIr first = model_to_ir(model);
    auto imported = model_from_ir(first);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    // Import followed by export must reproduce every field of the document, not only the trees.
    EXPECT_EQ(model_to_ir(*imported), first);
    EXPECT_EQ(model.tree_count(), first.model.trees.size());
    EXPECT_EQ(imported->tree_count(), first.model.trees.size());

    // Predictions are compared with exact equality, so any drift in thresholds, leaf values or
    // weights shows up.
    const auto expected = model.predict_rows(probe.rows);
    const auto actual = imported->predict_rows(probe.rows);
    ASSERT_TRUE(expected.has_value() && actual.has_value());
    EXPECT_EQ(*actual, *expected);
    const auto expected_proba = model.predict_proba_rows(probe.rows);
    const auto actual_proba = imported->predict_proba_rows(probe.rows);
    // Models without probabilities, such as regression models, must be missing them on both sides.
    // Values are compared only when the original has them.
    ASSERT_EQ(expected_proba.has_value(), actual_proba.has_value());
    if (expected_proba) {
        EXPECT_EQ(*actual_proba, *expected_proba);
    }
}

// ---------------------------------------------------------------------------
// Export

TEST(ModelExport, SingleClassificationTree) {
    // The labels are 0, 1 and 2 because mixed_data wraps class targets modulo 3. The ASSERT stops
    // the test if training saw fewer classes.
    const Model model = cart_classifier();
    const ir::ModelPackageIr document = model_to_ir(model);
    const std::vector<double> labels{0.0, 1.0, 2.0};
    ASSERT_EQ(model.class_labels(), labels);

    EXPECT_EQ(document.ir_version, "1.0.0");
    EXPECT_EQ(document.format_name, "kestrune-ir");
    EXPECT_EQ(document.producer, (ir::ProducerMetadata{"kestrune-core", "0.1.0", "cpp", "x86_64"}));
    EXPECT_EQ(document.model.algorithm, "dt");
    EXPECT_EQ(document.model.task, "classification");
    EXPECT_EQ(document.model.tree_type, "cart");
    EXPECT_EQ(document.model.representation, "node_tree");
    EXPECT_EQ(document.model.num_features, 4u);
    EXPECT_EQ(document.model.num_outputs, 1u);
    EXPECT_FALSE(document.model.is_ensemble);
    EXPECT_FALSE(document.model.supports_missing);
    EXPECT_FALSE(document.model.supports_categorical);
    ASSERT_EQ(document.model.trees.size(), 1u);
    // A lone tree has a single weight of 1.0 and no base score. The boolean field is true here and
    // for forests, but false for boosting.
    EXPECT_EQ(document.model.aggregation, (ir::Aggregation{"identity_single_tree", {1.0}, true, std::nullopt}));

    // class_order repeats the model's labels, and postprocessing maps a leaf's class index to the
    // label at that position, for example index 2 to 2.0.
    EXPECT_EQ(document.output_schema.class_order, labels);
    EXPECT_EQ(document.output_schema.raw_outputs,
              (std::vector<ir::OutputField>{{"class_index", "class_index", {}, "uint64"}}));
    EXPECT_EQ(document.output_schema.final_outputs,
              (std::vector<ir::OutputField>{{"predicted_class", "class_label", {}, "float64"}}));
    EXPECT_EQ(document.postprocessing.raw_output_kind, "class_index");
    EXPECT_EQ(document.postprocessing.steps,
              (std::vector<ir::PostprocessingStep>{ir::MapClassIndexToLabelStep{labels}}));
    // Training metadata is exported unchanged from the model.
    EXPECT_EQ(document.training_metadata, model.training_metadata());

    const ir::InferenceOptions& options = document.inference_options;
    EXPECT_EQ(options.numeric_precision, "float64");
    EXPECT_EQ(options.threshold_comparison, "leq_left_gt_right");
    EXPECT_EQ(options.nan_policy, "not_supported");
    EXPECT_EQ(options.bool_encoding, (ir::BoolEncoding{{"0", "false"}, {"1", "true"}}));
    EXPECT_EQ(options.tie_breaking, (ir::TieBreaking{"lowest_class_index", "first_max_index"}));
    EXPECT_EQ(options.determinism,
              (ir::Determinism{true, "Inference is deterministic when the serialized preprocessing artifacts are "
                                     "applied before split evaluation."}));
    // The integrity and compatibility fields are fixed strings and flags, identical for every
    // model exported here.
    EXPECT_EQ(document.integrity.serialization, "json");
    EXPECT_TRUE(document.integrity.canonical_json);
    EXPECT_EQ(document.integrity.compatibility.minimum_runtime_version, "1.0.0");
}

TEST(ModelExport, ForestOfThreeRegressionTrees) {
    // The fifth recipe field asks for three trees.
    const Model model = train_on(regression_data(), {TrainAlgorithm::Rf, Task::Regression, TreeType::Cart,
                                                     Criterion::Auto, 3});
    const ir::ModelPackageIr document = model_to_ir(model);
    EXPECT_EQ(document.model.algorithm, "rf");
    EXPECT_TRUE(document.model.is_ensemble);
    EXPECT_EQ(document.model.trees.size(), 3u);
    EXPECT_EQ(model.tree_count(), 3u);
    // A forest averages its members with one weight of 1.0 per tree, so three trees give three
    // weights.
    EXPECT_EQ(document.model.aggregation, (ir::Aggregation{"average", {1.0, 1.0, 1.0}, true, std::nullopt}));
    // Regression exports have no class_order, and their only postprocessing step is IdentityStep.
    EXPECT_FALSE(document.output_schema.class_order.has_value());
    EXPECT_EQ(document.output_schema.raw_outputs,
              (std::vector<ir::OutputField>{{"value", "regression_value", {}, "float64"}}));
    EXPECT_EQ(document.output_schema.final_outputs,
              (std::vector<ir::OutputField>{{"prediction", "value", {}, "float64"}}));
    EXPECT_EQ(document.postprocessing,
              (ir::PostprocessingSection{"regression_value", {ir::IdentityStep{}}}));
    // Members are exported as the learners give them, each with id 0.
    for (const ir::TreeDefinition& tree : document.model.trees) EXPECT_EQ(std::get<ir::NodeTree>(tree).tree_id, 0u);

    // Classification forests change the aggregation kind to averaging class probabilities instead
    // of averaging values.
    const Model classes = train_on(classes_data(), {TrainAlgorithm::Rf, Task::Classification, TreeType::Cart,
                                                    Criterion::Auto, 2});
    EXPECT_EQ(model_to_ir(classes).model.aggregation.kind, "average_class_probabilities");
}

TEST(ModelExport, BoostedEnsemblesSumWeightedTreesFromTheirBaseScore) {
    // Four boosting rounds on two-class data. The aggregation is then checked against the model's
    // own weights and base score.
    const Model model = train_on(binary_classes_data(), {TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart,
                                                         Criterion::Auto, 4});
    const auto& boosted = std::get<GradientBoostedTrees>(model.kind);
    const ir::ModelPackageIr document = model_to_ir(model);
    EXPECT_EQ(document.model.algorithm, "gbm");
    // Criterion::Auto in the recipe is exported as second_order for boosting.
    EXPECT_EQ(document.training_metadata.criterion, "second_order");
    // Boosted classification sums the weighted tree outputs, adds the base score and applies a
    // sigmoid. Its boolean field is false, unlike single trees and forests.
    EXPECT_EQ(document.model.aggregation,
              (ir::Aggregation{"sum_tree_outputs_then_sigmoid", boosted.tree_weights, false, boosted.base_score}));
    EXPECT_EQ(document.model.trees.size(), boosted.trees.size());
    EXPECT_EQ(document.output_schema.class_order, (std::vector<double>{0.0, 1.0}));

    const Model regression = train_on(regression_data(), {TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart,
                                                          Criterion::Auto, 2});
    const ir::Aggregation aggregation = model_to_ir(regression).model.aggregation;
    // Boosted regression uses the same sum without the sigmoid and still carries the model's base
    // score.
    EXPECT_EQ(aggregation.kind, "sum_tree_outputs");
    EXPECT_EQ(aggregation.base_score, std::get<GradientBoostedTrees>(regression.kind).base_score);
}

TEST(ModelExport, CapabilitiesNameRepresentationSplitsBooleanFeaturesAndLeaves) {
    // Each case pairs a recipe and its data with the exact capability list expected. The list
    // begins with the representation, then the binning name, the split kind, boolean_features when
    // there is one, and the leaf kind.
    struct Case {
        Recipe setup;
        Data data;
        std::vector<std::string> capabilities;
    };
    // The binning capability shared by every case.
    const std::string rank = "training_rank_bin_128";
    // Both cases without boolean_features train on numeric_data, whose column 2 is no longer
    // binary. Id3 and C45 export multiway splits, Oblivious exports levels, and boosting with 0
    // trees still lists a split kind.
    const Case cases[] = {
        {{TrainAlgorithm::Dt, Task::Regression, TreeType::Cart}, numeric_data(200, 4, Task::Regression),
         {"node_tree", rank, "numeric_bin_threshold_splits", "regression_value_leaves"}},
        {{TrainAlgorithm::Dt, Task::Classification, TreeType::Cart}, classes_data(),
         {"node_tree", rank, "numeric_bin_threshold_splits", "boolean_features", "class_index_leaves"}},
        {{TrainAlgorithm::Dt, Task::Classification, TreeType::Id3}, classes_data(),
         {"node_tree", rank, "binned_multiway_splits", "boolean_features", "class_index_leaves"}},
        {{TrainAlgorithm::Rf, Task::Classification, TreeType::C45, Criterion::Auto, 2}, classes_data(),
         {"node_tree", rank, "binned_multiway_splits", "boolean_features", "class_index_leaves"}},
        {{TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious}, regression_data(),
         {"oblivious_levels", rank, "numeric_bin_threshold_splits", "boolean_features", "regression_value_leaves"}},
        {{TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious, Criterion::Auto, 0},
         numeric_data(200, 5, Task::Regression),
         {"oblivious_levels", rank, "numeric_bin_threshold_splits", "regression_value_leaves"}},
    };
    for (const Case& c : cases) {
        const ir::ModelPackageIr document = export_of(c.setup, c.data);
        // Order matters: the comparison is between whole vectors, not sets.
        EXPECT_EQ(document.integrity.compatibility.required_capabilities, c.capabilities)
            << document.model.algorithm << " " << document.model.tree_type;
        // The first capability doubles as the representation name.
        EXPECT_EQ(document.model.representation, c.capabilities.front());
    }
}

TEST(ModelExport, SchemaAndPreprocessingFollowEachFeaturesKind) {
    // Feature names are f followed by the index. Column 2 is binary in classes_data, so its schema
    // type is bool and its kind is boolean.
    const Model model = cart_classifier();
    const ir::ModelPackageIr document = model_to_ir(model);
    ASSERT_EQ(document.input_schema.feature_count, 4u);
    EXPECT_EQ(document.input_schema.ordering, "strict_index_order");
    EXPECT_EQ(document.input_schema.input_tensor_layout, "row_major");
    EXPECT_FALSE(document.input_schema.accepts_feature_names);
    EXPECT_EQ(document.input_schema.features[1], (ir::InputFeature{1, "f1", "float64", "numeric", false}));
    EXPECT_EQ(document.input_schema.features[2], (ir::InputFeature{2, "f2", "bool", "boolean", false}));

    const ir::PreprocessingSection& preprocessing = document.preprocessing;
    EXPECT_TRUE(preprocessing.included_in_model);
    EXPECT_EQ(preprocessing.numeric_binning.kind, "rank_bin_128");
    EXPECT_EQ(preprocessing.notes,
              "Numeric features use serialized training-time rank bins. Binary features are serialized as booleans. "
              "Missing values and categorical encodings are not implemented in IR v1.");
    // One binning entry per feature. A numeric entry copies the model's bin boundaries for that
    // feature unchanged, while a binary entry holds only its index.
    ASSERT_EQ(preprocessing.numeric_binning.features.size(), 4u);
    const auto& numeric = std::get<FeaturePreprocessing::Numeric>(model.feature_preprocessing()[1].kind);
    EXPECT_EQ(preprocessing.numeric_binning.features[1],
              (ir::FeatureBinning{ir::NumericFeatureBinning{1, numeric.bin_boundaries}}));
    EXPECT_EQ(preprocessing.numeric_binning.features[2], (ir::FeatureBinning{ir::BinaryFeatureBinning{2}}));
}

TEST(ModelExport, SplitsCarryTheirBinsUpperBoundOrNone) {
    // Builds a three-node tree by hand: two leaves, then a split at position 2 on feature 0.
    // Feature 0 has boundaries listed for bins 0 and 3 only, and the labels are -1.0 and 1.0.
    const auto classifier = [](std::uint16_t threshold) {
        TreeStructure::Standard standard{
            {TreeNode{TreeNode::Leaf{0, 2, {2, 0}}}, TreeNode{TreeNode::Leaf{1, 1, {0, 1}}},
             TreeNode{TreeNode::BinarySplit{0, threshold, 0, 1, 3, 0.4, 0.4, {2, 1}}}},
            2};
        return DecisionTreeClassifier{TreeType::Cart, Criterion::Gini, LearnerOptions{}, {-1.0, 1.0},
                                      TreeStructure{standard},
                                      {FeaturePreprocessing{FeaturePreprocessing::Numeric{{{0, 1.5}, {3, 2.5}}}}},
                                      1, 0};
    };
    // The upper bound is present only when the split's bin appears in the feature's boundary list.
    // Bins 0 and 3 get 1.5 and 2.5; bins 1 and 5 get none.
    const struct {
        std::uint16_t threshold;
        std::optional<double> upper_bound;
    } cases[] = {{0, 1.5}, {3, 2.5}, {1, std::nullopt}, {5, std::nullopt}};
    for (const auto& c : cases) {
        // to_ir_tree converts a single tree without building a whole document.
        ir::TreeDefinition tree = to_ir_tree(classifier(c.threshold));
        const auto& nodes = std::get<ir::NodeTree>(tree).nodes;
        const auto& split = std::get<ir::NumericThresholdSplit>(std::get<ir::BinaryBranchNode>(nodes[2]).split);
        // The split keeps its raw bin number as the threshold, with <= as the comparison and
        // uint16 as the threshold type.
        EXPECT_EQ(split, (ir::NumericThresholdSplit{0, "f0", "<=", c.threshold, c.upper_bound, "uint16"}));
        // The leaves carry the label value at their class index.
        EXPECT_EQ(std::get<ir::LeafNode>(nodes[0]).leaf, (ir::LeafPayload{ir::ClassIndexLeaf{0, -1.0}}));
        // The leaf stats from the hand-built leaf come back as a class-count vector of {0, 1}.
        EXPECT_EQ(std::get<ir::LeafNode>(nodes[1]).stats,
                  (ir::NodeStats{1, std::nullopt, std::nullopt, std::vector<ir::Uint>{0, 1}, std::nullopt}));
    }
}

// Node ids are array positions, the root is recorded, and every child sits
// one level below its parent, whatever the kind of branch.
TEST(ModelExport, NodeIdsAreArrayPositionsAndDepthsGrowByOnePerEdge) {
    // Covers multiway branches (Id3), numeric binary branches (Cart) and randomized regression
    // trees.
    const Recipe setups[] = {{TrainAlgorithm::Dt, Task::Classification, TreeType::Id3},
                            {TrainAlgorithm::Dt, Task::Classification, TreeType::Cart},
                            {TrainAlgorithm::Dt, Task::Regression, TreeType::Randomized}};
    for (const Recipe& setup : setups) {
        ir::ModelPackageIr document =
            export_of(setup, setup.task == Task::Regression ? regression_data() : classes_data());
        const ir::NodeTree& tree = node_tree(document);
        // More than three nodes guarantees at least one branch below the root.
        ASSERT_GT(tree.nodes.size(), 3u);
        EXPECT_EQ(tree.root_node_id, tree.nodes.size() - 1);  // post-order
        // Depths are indexed by node id. This holds only because the loop below also checks that
        // each id equals its array position.
        std::vector<ir::Uint> depth(tree.nodes.size());
        for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
            std::visit([&](const auto& node) { depth[i] = node.depth; EXPECT_EQ(node.node_id, i); }, tree.nodes[i]);
        }
        EXPECT_EQ(depth[tree.root_node_id], 0u);
        std::size_t edges = 0;
        for (const ir::NodeTreeNode& node : tree.nodes) {
            if (const auto* branch = std::get_if<ir::BinaryBranchNode>(&node)) {
                // Every child of a binary branch must sit exactly one level below its parent.
                for (ir::Uint child : {branch->children.left, branch->children.right}) {
                    EXPECT_EQ(depth[child], branch->depth + 1);
                    ++edges;
                }
            } else if (const auto* multiway = std::get_if<ir::MultiwayBranchNode>(&node)) {
                for (const ir::MultiwayBranch& b : multiway->branches) {
                    EXPECT_EQ(depth[b.child], multiway->depth + 1);
                    ++edges;
                }
            }
        }
        // A tree of n nodes has n - 1 edges. Together with the depth checks, this count catches
        // extra or missing links.
        EXPECT_EQ(edges, tree.nodes.size() - 1);
    }
}

TEST(ModelExport, ObliviousLevelsIndexLeavesMostSignificantBitFirst) {
    // Needs a depth of at least 2 so that the bit order below is exercised.
    ir::ModelPackageIr document =
        export_of({TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious}, classes_data());
    const ir::ObliviousTree& tree = oblivious_tree(document);
    ASSERT_GE(tree.depth, 2u);
    EXPECT_EQ(tree.levels.size(), tree.depth);
    // Leaves number 2^depth; depth 3, for example, gives 8 leaves.
    EXPECT_EQ(tree.leaves.size(), std::size_t{1} << tree.depth);
    // Level 0 gives the most significant bit. At depth 3, bits 1, 0, 1 select leaf 4 + 0 + 1 = 5.
    EXPECT_EQ(tree.leaf_indexing, (ir::LeafIndexing{"msb_first", "sum(bit[level] << (depth - 1 - level))"}));
    for (std::size_t i = 0; i < tree.levels.size(); ++i) {
        EXPECT_EQ(tree.levels[i].level, i);
        // Level stats hold a gain but no class counts.
        EXPECT_FALSE(tree.levels[i].stats.class_counts.has_value());
        EXPECT_TRUE(tree.levels[i].stats.gain.has_value());
        if (const auto* numeric = std::get_if<ir::ObliviousThresholdSplit>(&tree.levels[i].split)) {
            // A threshold level sets bit 0 when its test holds and bit 1 otherwise. A boolean
            // level does the reverse, setting bit 1 when the feature is true.
            EXPECT_EQ(numeric->bit_when_true, 0);
            EXPECT_EQ(numeric->bit_when_false, 1);
        } else {
            const auto& boolean = std::get<ir::ObliviousBooleanSplit>(tree.levels[i].split);
            EXPECT_EQ(boolean.bit_when_false, 0);
            EXPECT_EQ(boolean.bit_when_true, 1);
        }
    }
    // Leaves are stored in leaf-index order, so position and leaf_index agree.
    for (std::size_t i = 0; i < tree.leaves.size(); ++i) EXPECT_EQ(tree.leaves[i].leaf_index, i);
}

// ---------------------------------------------------------------------------
// Round trips

TEST(ModelIrRoundTrip, EveryFamilyAndTreeTypeComesBackUnchanged) {
    using enum TrainAlgorithm;
    // Short aliases keep the recipe table readable.
    const Task C = Task::Classification, R = Task::Regression;
    // Covers every algorithm on both tasks with several tree types and criteria. It includes
    // ensembles of 2 to 5 trees and boosting with 0 trees.
    const Recipe setups[] = {
        {Dt, C, TreeType::Cart},          {Dt, C, TreeType::Randomized, Criterion::Entropy},
        {Dt, C, TreeType::Oblivious},     {Dt, C, TreeType::Id3},
        {Dt, C, TreeType::C45},           {Dt, R, TreeType::Cart},
        {Dt, R, TreeType::Randomized},    {Dt, R, TreeType::Oblivious},
        {Dt, R, TreeType::Cart, Criterion::Median},
        {Dt, R, TreeType::Oblivious, Criterion::Median},
        {Rf, C, TreeType::Cart, Criterion::Auto, 3},
        {Rf, C, TreeType::Oblivious, Criterion::Auto, 3},
        {Rf, C, TreeType::Id3, Criterion::Auto, 2},
        {Rf, R, TreeType::Randomized, Criterion::Auto, 3},
        {Rf, R, TreeType::Cart, Criterion::Median, 2},
        {Gbm, R, TreeType::Cart, Criterion::Auto, 5},
        {Gbm, R, TreeType::Oblivious, Criterion::Auto, 5},
        {Gbm, C, TreeType::Randomized, Criterion::Auto, 5},
        {Gbm, C, TreeType::Oblivious, Criterion::Auto, 5},
        {Gbm, R, TreeType::Cart, Criterion::Auto, 0},
        {Gbm, C, TreeType::Cart, Criterion::Auto, 0},
    };
    // Classification-style rows are used to probe every model, regression ones too, since only the
    // rows matter. Seed 91 keeps the probe rows apart from all training seeds.
    const Data probe_classes = mixed_data(200, 91, Task::Classification);
    for (const Recipe& setup : setups) {
        // Labels any failure inside the loop with the recipe that produced it.
        SCOPED_TRACE(std::string(to_text(setup.algorithm)) + " " + std::string(to_text(setup.task)) + " " +
                     std::string(to_text(setup.tree_type)) + " " + std::string(to_text(setup.criterion)));
        // Boosted classification is trained on two-class data, matching the import rule of exactly
        // two labels.
        const bool boosted_classes = setup.algorithm == Gbm && setup.task == C;
        const Data data = setup.task == R  ? regression_data()
                          : boosted_classes ? binary_classes_data()
                                            : classes_data();
        // One canary per feature gives the metadata a non-zero count to carry.
        expect_round_trip(train_on(data, setup, 1), probe_classes);
    }
}

TEST(ModelIrRoundTrip, BoostingWithoutTreesPredictsItsBaseScore) {
    // Boosting with zero rounds leaves a model made of its base score alone.
    const Model model = train_on(binary_classes_data(), {TrainAlgorithm::Gbm, Task::Classification,
                                                         TreeType::Cart, Criterion::Auto, 0});
    auto imported = model_from_ir(model_to_ir(model));
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    EXPECT_EQ(imported->tree_count(), 0u);
    const double base = std::get<GradientBoostedTrees>(model.kind).base_score;
    const auto proba = imported->predict_proba_rows({{1, 2, 0, 3}, {4, 5, 1, 6}});
    ASSERT_TRUE(proba.has_value());
    // With no trees, the probability of class 1 is the sigmoid of the base score for every row.
    // The second row is checked to show that the row values play no part.
    EXPECT_EQ(proba->row(1)[1], stable_sigmoid(base));
    EXPECT_EQ(imported->predict_rows({{1, 2, 0, 3}}), model.predict_rows({{1, 2, 0, 3}}));
}

// ---------------------------------------------------------------------------
// Import: document-level checks

// Each mutation introduces one fault; applied together with every later one,
// the first fault must still be the one reported, so the checks run in
// exactly this order.
TEST(ModelImport, DocumentChecksRunInOrder) {
    // Each step pairs one mutation with the message expected when it is the earliest error
    // present.
    struct Step {
        std::function<void(ir::ModelPackageIr&)> mutate;
        std::string message;
    };
    // Step 10 puts a binary entry with index 4 into feature 3's slot. Preprocessing then declares
    // 5 features against the schema's 4.
    const std::vector<Step> steps = {
        {[](auto& d) { d.ir_version = "1.0.1"; }, "Unsupported IR version: 1.0.1."},
        {[](auto& d) { d.format_name = "other-ir"; }, "Unsupported IR format: other-ir."},
        {[](auto& d) { d.model.supports_missing = true; },
         "Invalid inference options: missing values are not supported in IR v1."},
        {[](auto& d) { d.model.supports_categorical = true; },
         "Invalid inference options: categorical features are not supported in IR v1."},
        {[](auto& d) { d.inference_options.threshold_comparison = "lt_left"; },
         "Invalid inference options: unsupported threshold comparison 'lt_left'."},
        {[](auto& d) { d.inference_options.nan_policy = "as_left"; },
         "Invalid inference options: unsupported nan policy 'as_left'."},
        {[](auto& d) { d.model.algorithm = "xgb"; }, "Unsupported algorithm: xgb."},
        {[](auto& d) { d.model.task = "ranking"; }, "Unsupported task: ranking."},
        {[](auto& d) { d.model.tree_type = "hoeffding"; }, "Unsupported tree type: hoeffding."},
        {[](auto& d) { d.training_metadata.criterion = "hinge"; },
         "Invalid inference options: unsupported criterion 'hinge'."},
        {[](auto& d) { binning_entry(d, 3) = ir::BinaryFeatureBinning{4}; },
         "Input schema declares 4 features, but preprocessing declares 5."},
        {[](auto& d) {
             // Erasing feature 1's entry leaves a gap in the indices. The entry's position comes
             // from subtracting data() from its address.
             auto& features = d.preprocessing.numeric_binning.features;
             features.erase(features.begin() + (&binning_entry(d, 1) - features.data()));
         },
         "Invalid preprocessing section: every feature must have a preprocessing entry."},
        {[](auto& d) { d.model.trees.push_back(d.model.trees.front()); },
         "Expected exactly one tree in the IR, found 2."},
        {[](auto& d) {
             // Both sources of labels are cleared; the next test shows that class_order alone may
             // be missing.
             d.output_schema.class_order.reset();
             d.training_metadata.class_labels.reset();
         },
         "Classification IR requires explicit class labels."},
    };
    // Every pass starts from the same valid export of the reference classifier.
    const ir::ModelPackageIr valid = model_to_ir(cart_classifier());
    for (std::size_t first = 0; first < steps.size(); ++first) {
        ir::ModelPackageIr document = valid;
        // Steps are applied from the last down to first. Each pass therefore holds the error at
        // first together with every later one. For first = 12, steps 13 and 12 are applied, and
        // the extra-tree message must win over the missing labels.
        for (std::size_t i = steps.size(); i-- > first;) steps[i].mutate(document);
        // The step number identifies which check ran out of order.
        EXPECT_EQ(import_message(std::move(document)), steps[first].message) << "step " << first;
    }
}

TEST(ModelImport, ReadsOnlyWhatItNeeds) {
    const Model model = cart_classifier();
    const ir::ModelPackageIr valid = model_to_ir(model);
    // Each mutation changes a field that import does not consult, so the imported model must still
    // match the original's predictions. model.num_features, the representation, the aggregation
    // kind, the postprocessing steps and the capabilities all fall in this group.
    const std::function<void(ir::ModelPackageIr&)> harmless[] = {
        [](auto& d) { d.producer.language = "rust"; },
        [](auto& d) { d.model.num_features = 99; },
        [](auto& d) { d.model.representation = "something"; },
        [](auto& d) { d.model.aggregation.kind = "median"; },
        [](auto& d) { d.postprocessing.steps.clear(); },
        [](auto& d) { d.integrity.compatibility.required_capabilities = {"teleport"}; },
        // Labels may come from the metadata alone.
        [](auto& d) { d.output_schema.class_order.reset(); },
        // A later binning entry for the same feature wins.
        [](auto& d) {
            auto& features = d.preprocessing.numeric_binning.features;
            // The appended copy is identical to entry 0, so the later entry winning leaves
            // predictions unchanged.
            features.push_back(features[0]);
        },
    };
    const Data probe = mixed_data(100, 17, Task::Classification);
    for (const auto& mutate : harmless) {
        ir::ModelPackageIr document = valid;
        mutate(document);
        auto imported = model_from_ir(std::move(document));
        ASSERT_TRUE(imported.has_value()) << imported.error().message();
        // Predictions are compared on 100 fresh rows, not only on the training data.
        EXPECT_EQ(imported->predict_rows(probe.rows), model.predict_rows(probe.rows));
    }
}

TEST(ModelImport, AbsentLimitsTakeTheirDefaults) {
    ir::ModelPackageIr document = model_to_ir(cart_classifier());
    // Missing depth and sample limits must import with the values checked below.
    document.training_metadata.max_depth.reset();
    document.training_metadata.min_samples_split.reset();
    document.training_metadata.min_samples_leaf.reset();
    auto imported = model_from_ir(std::move(document));
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    // Defaults after import are max_depth 8, min_samples_split 2 and min_samples_leaf 1. The
    // exported max_depth of 5 is not carried over because the field was cleared.
    EXPECT_EQ(imported->max_depth(), 8u);
    EXPECT_EQ(imported->min_samples_split(), 2u);
    EXPECT_EQ(imported->min_samples_leaf(), 1u);
}

TEST(ModelImport, PreprocessingIsSizedByItsEntriesNotByTheSchemaNumber) {
    ir::ModelPackageIr document = model_to_ir(cart_classifier());
    // A feature_count at the top of the Uint range is refused as a missing entry, and import does
    // not size anything by the count itself.
    document.input_schema.feature_count = std::numeric_limits<ir::Uint>::max();
    EXPECT_EQ(import_message(document),
              "Invalid preprocessing section: every feature must have a preprocessing entry.");
    // A feature index at the very top of the range still reports a count.
    document.input_schema.feature_count = 4;
    // Changes feature 0's index to the largest Uint. The reported count then equals that value,
    // with no wrap to zero.
    std::get<ir::NumericFeatureBinning>(document.preprocessing.numeric_binning.features[0]).feature_index =
        std::numeric_limits<ir::Uint>::max();
    EXPECT_EQ(import_message(document), "Input schema declares 4 features, but preprocessing declares " +
                                            std::to_string(std::numeric_limits<ir::Uint>::max()) + ".");
}

// ---------------------------------------------------------------------------
// Import: tree records

struct TreeCase {
    // name labels a failing case. setup picks the model, mutate changes the export, and message is
    // the exact text expected.
    std::string name;
    Recipe setup;
    std::function<void(ir::ModelPackageIr&)> mutate;
    std::string message;
};

// Boosted classification gets the two-class data, as everywhere else in this file.
Data data_for(const Recipe& setup) {
    if (setup.task == Task::Regression) return regression_data();
    return setup.algorithm == TrainAlgorithm::Gbm ? binary_classes_data() : classes_data();
}

// Each case trains and exports its own model, so mutations never leak between cases.
void run_tree_cases(const std::vector<TreeCase>& cases) {
    for (const TreeCase& c : cases) {
        ir::ModelPackageIr document = export_of(c.setup, data_for(c.setup));
        c.mutate(document);
        EXPECT_EQ(import_message(std::move(document)), c.message) << c.name;
    }
}

// Single-tree recipes shared by the import tests: binary, multiway and oblivious classification,
// plus binary and oblivious regression.
const Recipe kCartClasses{TrainAlgorithm::Dt, Task::Classification, TreeType::Cart};
const Recipe kId3Classes{TrainAlgorithm::Dt, Task::Classification, TreeType::Id3};
const Recipe kObliviousClasses{TrainAlgorithm::Dt, Task::Classification, TreeType::Oblivious};
const Recipe kCartValues{TrainAlgorithm::Dt, Task::Regression, TreeType::Cart};
const Recipe kObliviousValues{TrainAlgorithm::Dt, Task::Regression, TreeType::Oblivious};

ir::ObliviousTree one_leaf_oblivious_tree() {
    // Depth 0 with one value leaf, since 2^0 = 1. It is a complete oblivious tree placed where a
    // node tree is expected.
    return ir::ObliviousTree{0, 1.0, 0, {}, {"msb_first", "x"}, {{0, ir::RegressionValueLeaf{1.0}, {1}}}};
}

TEST(ModelImport, RepresentationMustFitTaskAndTreeType) {
    // Cart and randomized types use node trees, Oblivious uses levels, and Id3 and C45 are
    // accepted only for non-boosted classification. Changing tree_type alone is enough to make the
    // stored representation unsupported.
    run_tree_cases({
        {"classification cart as oblivious levels", kCartClasses,
         [](auto& d) { d.model.trees[0] = one_leaf_oblivious_tree(); },
         "Unsupported tree representation: oblivious_levels."},
        {"classification oblivious as a node tree", kObliviousClasses,
         [](auto& d) { d.model.trees[0] = ir::NodeTree{}; }, "Unsupported tree representation: node_tree."},
        {"regression oblivious as a node tree", kObliviousValues, [](auto& d) { d.model.trees[0] = ir::NodeTree{}; },
         "Unsupported tree representation: node_tree."},
        {"regression id3 node tree", kCartValues, [](auto& d) { d.model.tree_type = "id3"; },
         "Unsupported tree representation: node_tree."},
        {"regression c45 levels", kObliviousValues, [](auto& d) { d.model.tree_type = "c45"; },
         "Unsupported tree representation: oblivious_levels."},
        // A boosted member is a regression tree even in a classification
        // ensemble, so a multiway type cannot describe it.
        {"boosted id3", {TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart, Criterion::Auto, 2},
         [](auto& d) { d.model.tree_type = "id3"; }, "Unsupported tree representation: node_tree."},
    });
}

TEST(ModelImport, LeafPayloadsMustFitTheTask) {
    // A class leaf must name an index inside class_order and carry exactly the label at that
    // index. Value leaves belong only to regression and boosted trees.
    run_tree_cases({
        {"class value differs from its label", kCartClasses,
         [](auto& d) { first_node<ir::LeafNode>(node_tree(d)).leaf = ir::ClassIndexLeaf{1, 7.0}; },
         "Invalid leaf payload: class value 7 does not match class order entry 1."},
        {"negative zero is another label", kCartClasses,
         [](auto& d) {
             // With IEEE comparison, -0.0 == 0.0, yet import refuses -0.0 as the label 0.0. The
             // match is therefore stricter than ==.
             auto& leaf = std::get<ir::ClassIndexLeaf>(first_node<ir::LeafNode>(node_tree(d)).leaf);
             leaf.class_index = 0;
             leaf.class_value = -0.0;
         },
         "Invalid leaf payload: class value -0 does not match class order entry 0."},
        {"class index past the labels", kCartClasses,
         [](auto& d) { std::get<ir::ClassIndexLeaf>(first_node<ir::LeafNode>(node_tree(d)).leaf).class_index = 9; },
         "Invalid leaf payload: class index 9 out of bounds."},
        {"value leaf in a classification tree", kCartClasses,
         [](auto& d) { first_node<ir::LeafNode>(node_tree(d)).leaf = ir::RegressionValueLeaf{1.0}; },
         "Invalid leaf payload: expected class_index leaf."},
        {"unmatched leaf out of bounds", kId3Classes,
         [](auto& d) {
             // The leaf for unmatched values is checked like any other. Index 3 is the first out
             // of range for three classes.
             auto& multiway = first_node<ir::MultiwayBranchNode>(node_tree(d));
             std::get<ir::ClassIndexLeaf>(multiway.unmatched_leaf).class_index = 3;
         },
         "Invalid leaf payload: class index 3 out of bounds."},
        {"class leaf in a regression tree", kCartValues,
         [](auto& d) { first_node<ir::LeafNode>(node_tree(d)).leaf = ir::ClassIndexLeaf{0, 0.0}; },
         "Invalid leaf payload: regression trees require regression_value leaves."},
        {"multiway branch in a regression tree", kCartValues,
         [](auto& d) {
             auto& nodes = node_tree(d).nodes;
             const ir::Uint id = node_id(nodes[0]);
             // Keeps node 0's id so that only the node kind is wrong.
             nodes[0] = ir::MultiwayBranchNode{id, 0, {}, {}, ir::RegressionValueLeaf{0.0}, {}};
         },
         "Invalid tree node: regression trees do not support multiway branches."},
        {"class leaf in a regression oblivious tree", kObliviousValues,
         [](auto& d) { oblivious_tree(d).leaves[1].leaf = ir::ClassIndexLeaf{0, 0.0}; },
         "Invalid leaf payload: regression oblivious leaves require regression_value."},
        {"class value differs in an oblivious leaf", kObliviousClasses,
         [](auto& d) { oblivious_tree(d).leaves[2].leaf = ir::ClassIndexLeaf{2, 0.5}; },
         "Invalid leaf payload: class value 0.5 does not match class order entry 2."},
    });
}

TEST(ModelImport, NodeIdsNameEverySlotOnce) {
    // Node ids and oblivious leaf indexes follow one rule: every slot from 0 to the record count
    // minus 1 is used exactly once. The duplicate case needs at least six nodes so that nodes[5]
    // exists.
    run_tree_cases({
        {"duplicate node id 3", kCartClasses, [](auto& d) { node_id(node_tree(d).nodes[5]) = 3; },
         "Invalid tree node: duplicate node index 3."},
        {"node id past the node list", kCartValues, [](auto& d) { node_id(node_tree(d).nodes[1]) = 9999; },
         "Invalid tree node: node index 9999 is out of bounds."},
        {"duplicate leaf index", kObliviousValues, [](auto& d) { oblivious_tree(d).leaves[3].leaf_index = 0; },
         "Invalid tree node: duplicate node index 0."},
        {"leaf index past the leaves", kObliviousClasses, [](auto& d) { oblivious_tree(d).leaves[0].leaf_index = 99; },
         "Invalid tree node: node index 99 is out of bounds."},
    });
    // With as many slots as records, an empty slot needs more slots than records.
    const std::vector<ir::IndexedLeaf> leaves{{1, ir::RegressionValueLeaf{1.0}, {4}},
                                              {0, ir::RegressionValueLeaf{2.0}, {5}}};
    // Counts are placed by leaf_index. Index 1 carries 4 and index 0 carries 5, giving {5, 4}.
    EXPECT_EQ(rebuild_leaf_sample_counts(leaves, 2), (std::vector<std::uint64_t>{5, 4}));
    // With three slots and two records, slot 2 stays empty and is reported by its index.
    EXPECT_EQ(rebuild_leaf_sample_counts(leaves, 3).error().message(), "Invalid tree node: missing node index 2.");
}

// Checks beyond the format's own: what keeps prediction on an imported tree
// inside its arrays and finite in time.
TEST(ModelImport, NodeTreesMustBeSafeToWalk) {
    // Children and the root must point inside the node array. Prediction on an accepted tree then
    // never reads past it.
    run_tree_cases({
        {"left child past the nodes", kCartClasses,
         [](auto& d) { first_node<ir::BinaryBranchNode>(node_tree(d)).children.left = 9999; },
         "Invalid tree node: child index 9999 is out of bounds."},
        {"branch child past the nodes", kId3Classes,
         [](auto& d) { first_node<ir::MultiwayBranchNode>(node_tree(d)).branches.back().child = 9999; },
         "Invalid tree node: child index 9999 is out of bounds."},
        {"root past the nodes", kCartValues, [](auto& d) { node_tree(d).root_node_id = 9999; },
         "Invalid tree node: root node index 9999 is out of bounds."},
    });
}

// The cycle and sharing texts name a node that depends on the tree's shape:
// find it from the document itself.
TEST(ModelImport, CyclesAndSharedChildrenNameTheNodeReachedTwice) {
    ir::ModelPackageIr cycle = export_of(kCartValues, regression_data());
    ir::NodeTree& tree = node_tree(cycle);
    // The root is the last node, since export writes nodes in post-order.
    auto& root = std::get<ir::BinaryBranchNode>(tree.nodes[tree.root_node_id]);
    // Pointing the root's right child back at the root makes the walk from the root reach it a
    // second time.
    root.children.right = tree.root_node_id;
    EXPECT_EQ(import_message(cycle),
              "Invalid tree node: node " + std::to_string(tree.root_node_id) + " is reached twice.");

    ir::ModelPackageIr shared = export_of(kCartClasses, classes_data());
    ir::NodeTree& shared_tree = node_tree(shared);
    auto& shared_root = std::get<ir::BinaryBranchNode>(shared_tree.nodes[shared_tree.root_node_id]);
    // Both branches of the root now lead to one subtree, which is reached twice.
    shared_root.children.left = shared_root.children.right;
    EXPECT_EQ(import_message(shared),
              "Invalid tree node: node " + std::to_string(shared_root.children.right) + " is reached twice.");

    ir::ModelPackageIr orphan = export_of(kCartClasses, classes_data());
    ir::NodeTree& orphan_tree = node_tree(orphan);
    // A copy of an existing leaf with the next free id keeps ids complete and unique. Its only
    // problem is that no branch points to it.
    ir::LeafNode extra = first_node<ir::LeafNode>(orphan_tree);
    extra.node_id = orphan_tree.nodes.size();
    orphan_tree.nodes.push_back(extra);
    EXPECT_EQ(import_message(orphan), "Invalid tree node: node " + std::to_string(extra.node_id) +
                                          " is not reachable from the root.");
}

TEST(ModelImport, SplitsMustNameAFeatureOfTheirKind) {
    // Split features must be below the feature count, and a split's kind must match the feature's
    // kind: threshold for numeric, boolean test for binary.
    run_tree_cases({
        {"feature past the schema", kCartClasses,
         [](auto& d) {
             auto& node = first_node<ir::BinaryBranchNode>(node_tree(d), numeric_split);
             // Index 4 is the first past the four features.
             std::get<ir::NumericThresholdSplit>(node.split).feature_index = 4;
         },
         "Invalid tree node: feature index 4 is out of bounds."},
        {"multiway feature past the schema", kId3Classes,
         [](auto& d) { first_node<ir::MultiwayBranchNode>(node_tree(d)).split.feature_index = 1ull << 40; },
         "Invalid tree node: feature index 1099511627776 is out of bounds."},
        {"oblivious feature past the schema", kObliviousValues,
         [](auto& d) {
             // Sets the index on whichever split alternative level 0 holds.
             std::visit([](auto& split) { split.feature_index = 7; }, oblivious_tree(d).levels[0].split);
         },
         "Invalid tree node: feature index 7 is out of bounds."},
        {"boolean test on a numeric feature", kCartClasses,
         [](auto& d) {
             auto& node = first_node<ir::BinaryBranchNode>(node_tree(d), numeric_split);
             node.split = ir::BooleanTestSplit{0, "f0", "left", "right"};
         },
         "Invalid tree node: feature 0 is numeric but its split is a boolean test."},
        {"threshold on a binary feature", kCartClasses,
         [](auto& d) {
             // Feature 2 is binary in classes_data, so a boolean-split branch exists to convert.
             auto& node = first_node<ir::BinaryBranchNode>(node_tree(d), boolean_split);
             node.split = ir::NumericThresholdSplit{2, "f2", "<=", 1, std::nullopt, "uint16"};
         },
         "Invalid tree node: feature 2 is binary but its split is a numeric threshold."},
        {"oblivious boolean test on a numeric feature", kObliviousValues,
         [](auto& d) { oblivious_tree(d).levels[0].split = ir::ObliviousBooleanSplit{1, "f1", 0, 1}; },
         "Invalid tree node: feature 1 is numeric but its split is a boolean test."},
    });
}

TEST(ModelImport, MultiwayBranchesMustBeStrictlyAscending) {
    // Builds a mutation that changes the first multiway node with at least two branches. Two are
    // needed to break the order.
    const auto mutate_branches = [](std::function<void(std::vector<ir::MultiwayBranch>&)> change) {
        return [change](ir::ModelPackageIr& d) {
            auto& node = first_node<ir::MultiwayBranchNode>(
                node_tree(d), [](const auto& n) { return n.branches.size() >= 2; });
            change(node.branches);
        };
    };
    ir::ModelPackageIr probe = export_of(kId3Classes, classes_data());
    // Finds the id of the same node in a separate export. This relies on both exports being
    // identical.
    const ir::Uint id = first_node<ir::MultiwayBranchNode>(node_tree(probe), [](const auto& n) {
                            return n.branches.size() >= 2;
                        }).node_id;
    const std::string message =
        "Invalid tree node: branch bins of node " + std::to_string(id) + " are not strictly ascending.";
    run_tree_cases({
        {"swapped", kId3Classes, mutate_branches([](auto& b) { std::swap(b[0].bin, b[1].bin); }), message},
        {"duplicate", kId3Classes, mutate_branches([](auto& b) { b[1].bin = b[0].bin; }), message},
    });
}

TEST(ModelImport, ClassCountsHoldOneEntryPerClass) {
    ir::ModelPackageIr leaf_doc = export_of(kCartClasses, classes_data());
    ir::LeafNode& leaf = first_node<ir::LeafNode>(node_tree(leaf_doc));
    // Two counts for a three-class model.
    leaf.stats.class_counts = std::vector<ir::Uint>{1, 2};
    EXPECT_EQ(import_message(leaf_doc), "Invalid tree node: class_counts of node " + std::to_string(leaf.node_id) +
                                            " has 2 entries for 3 classes.");

    ir::ModelPackageIr multiway_doc = export_of(kId3Classes, classes_data());
    ir::MultiwayBranchNode& multiway = first_node<ir::MultiwayBranchNode>(node_tree(multiway_doc));
    // Multiway branch stats are checked too; a fourth entry exceeds the three classes.
    multiway.stats.class_counts->push_back(0);
    EXPECT_EQ(import_message(multiway_doc), "Invalid tree node: class_counts of node " +
                                                std::to_string(multiway.node_id) + " has 4 entries for 3 classes.");

    ir::ModelPackageIr oblivious_doc = export_of(kObliviousClasses, classes_data());
    // Oblivious leaves are named leaf and use their position, while node-tree messages say node
    // and give an id.
    oblivious_tree(oblivious_doc).leaves[1].stats.class_counts = std::vector<ir::Uint>{};
    EXPECT_EQ(import_message(oblivious_doc), "Invalid tree node: class_counts of leaf 1 has 0 entries for 3 classes.");

    // Absent counts are all zeros: probabilities of such a leaf are zeros.
    ir::ModelPackageIr absent_doc = export_of(kObliviousClasses, classes_data());
    // Removing the counts from every leaf makes the prediction for any row fall on a leaf without
    // counts.
    for (ir::IndexedLeaf& l : oblivious_tree(absent_doc).leaves) l.stats.class_counts.reset();
    auto imported = model_from_ir(absent_doc);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    const auto proba = imported->predict_proba_rows({{1, 2, 0, 3}});
    ASSERT_TRUE(proba.has_value());
    // Three classes, each with probability 0.
    EXPECT_EQ(proba->cells, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(ModelImport, ObliviousTreesHoldTwoToTheDepthLeaves) {
    ir::ModelPackageIr probe = export_of(kObliviousValues, regression_data());
    // The real depth builds the expected messages, since it depends on training.
    const std::size_t depth = oblivious_tree(probe).depth;
    ASSERT_GE(depth, 2u);
    const std::string d = std::to_string(depth);
    run_tree_cases({
        {"depth above the level count", kObliviousValues, [](auto& t) { ++oblivious_tree(t).depth; },
         "Invalid tree node: oblivious depth " + std::to_string(depth + 1) + " does not match its " + d + " levels."},
        {"a level dropped", kObliviousValues,
         [](auto& t) {
             auto& tree = oblivious_tree(t);
             tree.levels.pop_back();
             // Depth and levels now agree, so the leaf count is wrong instead. For depth 3 the
             // message reads depth 2 needs 4 leaves, found 8.
             tree.depth = tree.levels.size();
         },
         "Invalid tree node: an oblivious tree of depth " + std::to_string(depth - 1) + " needs " +
             std::to_string(1u << (depth - 1)) + " leaves, found " + std::to_string(1u << depth) + "."},
        {"a leaf dropped", kObliviousValues,
         [](auto& t) {
             auto& leaves = oblivious_tree(t).leaves;
             // For depth 3, 8 leaves are needed and 7 remain.
             leaves.pop_back();
         },
         "Invalid tree node: an oblivious tree of depth " + d + " needs " + std::to_string(1u << depth) +
             " leaves, found " + std::to_string((1u << depth) - 1) + "."},
        {"depth 64", kObliviousValues,
         [](auto& t) {
             auto& tree = oblivious_tree(t);
             while (tree.levels.size() < 64) tree.levels.push_back(tree.levels.front());
             tree.depth = 64;
         },
         "Invalid tree node: oblivious depth 64 is too large."},
    });
}

TEST(ModelImport, EnsemblesNeedTheirTreesWeightsAndLabels) {
    // Two-tree forest and two-round boosted classifier, both trained on classification data.
    const Recipe forest{TrainAlgorithm::Rf, Task::Classification, TreeType::Cart, Criterion::Auto, 2};
    const Recipe boosted{TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart, Criterion::Auto, 2};
    run_tree_cases({
        {"forest without trees", forest, [](auto& d) { d.model.trees.clear(); },
         "Invalid tree node: a random forest needs at least one tree."},
        {"forest member with a bad leaf", forest,
         [](auto& d) {
             // Tree 1 is checked as well, not only the first member.
             std::get<ir::ClassIndexLeaf>(first_node<ir::LeafNode>(node_tree(d, 1)).leaf).class_index = 5;
         },
         "Invalid leaf payload: class index 5 out of bounds."},
        {"a weight missing", boosted, [](auto& d) { d.model.aggregation.tree_weights.pop_back(); },
         "Invalid tree node: 1 tree weights for 2 trees."},
        {"no labels", boosted,
         [](auto& d) {
             d.output_schema.class_order.reset();
             d.training_metadata.class_labels.reset();
         },
         "Classification IR requires explicit class labels."},
        {"three labels", boosted, [](auto& d) { d.output_schema.class_order = std::vector<double>{0, 1, 2}; },
         "Invalid tree node: boosted classification needs 2 class labels, found 3."},
        // Boosted members are regression trees: their class leaves are refused.
        {"class leaf in a boosted member", boosted,
         [](auto& d) { first_node<ir::LeafNode>(node_tree(d)).leaf = ir::ClassIndexLeaf{0, 0.0}; },
         "Invalid leaf payload: regression trees require regression_value leaves."},
    });
    // Boosting without trees is a working model; the base score defaults to 0.
    ir::ModelPackageIr empty = export_of(boosted, binary_classes_data());
    // Trees, weights and base score are all cleared together, leaving a consistent empty ensemble.
    empty.model.trees.clear();
    empty.model.aggregation.tree_weights.clear();
    empty.model.aggregation.base_score.reset();
    auto imported = model_from_ir(empty);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    // A base score of 0 gives sigmoid(0) = 0.5 for each class.
    EXPECT_EQ(imported->predict_proba_rows({{1, 2, 0, 3}})->cells, (std::vector<double>{0.5, 0.5}));
    // At probability 0.5 the predicted label is 1.0.
    EXPECT_EQ(imported->predict_rows({{1, 2, 0, 3}}), (std::vector<double>{1.0}));
}

// Random damage to the numbers of tree records: whatever import accepts must
// predict and export without leaving its arrays.
TEST(ModelImport, RandomlyDamagedTreesAreRefusedOrSafe) {
    // The damage covers both representations and both tasks.
    const Recipe setups[] = {kCartClasses, kId3Classes, kObliviousClasses, kCartValues, kObliviousValues};
    const Data probe = mixed_data(60, 23, Task::Classification);
    // Fixed seed, so the 750 damaged documents (5 setups times 150 rounds) are the same in every
    // run.
    std::mt19937_64 gen(5);
    std::size_t accepted = 0, refused = 0;
    for (const Recipe& setup : setups) {
        const ir::ModelPackageIr valid = export_of(setup, data_for(setup));
        for (int round = 0; round < 150; ++round) {
            ir::ModelPackageIr document = valid;
            // An index a little past the list it addresses, so damage lands
            // on ancestors (cycles), siblings (shared children) and past the end.
            const auto near = [&](std::size_t size) { return static_cast<ir::Uint>(gen() % (size + 3)); };
            // small returns 0 to 11. Taken mod 6 for feature indexes, it yields 4 and 5, which lie
            // past the four features.
            const auto small = [&] { return static_cast<ir::Uint>(gen() % 12); };
            // One to three changes per document, so several errors can combine.
            for (int hits = 1 + static_cast<int>(gen() % 3); hits > 0; --hits) {
                std::visit(
                    [&](auto& tree) {
                        using T = std::decay_t<decltype(tree)>;
                        if constexpr (std::is_same_v<T, ir::NodeTree>) {
                            const std::size_t n_nodes = tree.nodes.size();
                            // One time in eight, the root is also moved.
                            if (gen() % 8 == 0) tree.root_node_id = near(n_nodes);
                            auto& node = tree.nodes[gen() % n_nodes];
                            std::visit(
                                [&](auto& n) {
                                    using N = std::decay_t<decltype(n)>;
                                    // Cases 2 and 3 share the default branch, so half the draws
                                    // change links and features.
                                    switch (gen() % 4) {
                                        case 0: n.node_id = near(n_nodes); break;
                                        case 1:
                                            // resize gives 0 to 4 entries; any added entries are
                                            // zeros.
                                            if (n.stats.class_counts) n.stats.class_counts->resize(small() % 5);
                                            break;
                                        default:
                                            if constexpr (std::is_same_v<N, ir::BinaryBranchNode>) {
                                                (gen() % 2 ? n.children.left : n.children.right) = near(n_nodes);
                                                std::visit([&](auto& s) { s.feature_index = small() % 6; }, n.split);
                                            } else if constexpr (std::is_same_v<N, ir::MultiwayBranchNode>) {
                                                if (!n.branches.empty()) {
                                                    auto& b = n.branches[gen() % n.branches.size()];
                                                    b.child = near(n_nodes);
                                                    // Bins 0 to 7 can break the strict ascent of a
                                                    // node's branches.
                                                    b.bin = static_cast<std::uint16_t>(gen() % 8);
                                                }
                                                n.split.feature_index = small() % 6;
                                            }
                                    }
                                },
                                node);
                        } else {
                            // Oblivious damage changes one of depth (0 to 5), a leaf index, or a
                            // level feature, or drops a level or a leaf. When the picked list is
                            // empty, control falls through to the later choices.
                            const std::uint64_t pick = gen() % 4;
                            if (pick == 0) {
                                tree.depth = small() % 6;
                            } else if (pick == 1 && !tree.leaves.empty()) {
                                tree.leaves[gen() % tree.leaves.size()].leaf_index = near(tree.leaves.size());
                            } else if (pick == 2 && !tree.levels.empty()) {
                                std::visit([&](auto& s) { s.feature_index = small() % 6; },
                                           tree.levels[gen() % tree.levels.size()].split);
                            } else if (!tree.levels.empty() && gen() % 2) {
                                tree.levels.pop_back();
                            } else if (!tree.leaves.empty()) {
                                tree.leaves.pop_back();
                            }
                        }
                    },
                    document.model.trees[0]);
            }
            // Refusal is acceptable for any damage; only the accepted models are tested further.
            auto imported = model_from_ir(std::move(document));
            if (!imported) {
                ++refused;
                continue;
            }
            ++accepted;
            // An accepted model must give exactly one prediction per probe row.
            const auto values = imported->predict_rows(probe.rows);
            ASSERT_TRUE(values.has_value());
            EXPECT_EQ(values->size(), probe.rows.size());
            (void)imported->predict_proba_rows(probe.rows);
            (void)model_to_ir(*imported);
        }
    }
    // Both outcomes occur, so the damage is neither always fatal nor inert.
    EXPECT_GT(accepted, 0u);
    // Zero on either side would mean the damage never got past import, or never reached any check.
    EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace kestrune
