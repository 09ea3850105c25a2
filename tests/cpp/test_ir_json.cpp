#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/ir/ir_document.h"
#include "core/ir/json_emitter.h"
#include "core/ir/json_writer.h"

namespace kestrune::ir {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

NodeStats class_stats(Uint samples, std::vector<Uint> counts) {
    return NodeStats{.sample_count = samples, .impurity = 0.5, .gain = 0.25, .class_counts = std::move(counts)};
}

NumericThresholdSplit threshold_split(Uint feature, std::uint16_t bin, std::optional<double> upper_bound) {
    return NumericThresholdSplit{.feature_index = feature,
                                 .feature_name = "f" + std::to_string(feature),
                                 .operator_text = "<=",
                                 .threshold_bin = bin,
                                 .threshold_upper_bound = upper_bound,
                                 .comparison_dtype = "uint16"};
}

// A node tree with every node kind: a boolean root, a threshold branch, a
// multiway branch and class leaves.
NodeTree node_tree() {
    const auto leaf = [](Uint id, Uint depth, Uint cls, double value) {
        return LeafNode{.node_id = id,
                        .depth = depth,
                        .leaf = ClassIndexLeaf{.class_index = cls, .class_value = value},
                        .stats = NodeStats{.sample_count = 3}};
    };
    NodeTree tree{.tree_id = 0, .weight = 1.0, .root_node_id = 5};
    tree.nodes.push_back(leaf(0, 2, 0, 0.0));
    tree.nodes.push_back(leaf(1, 2, 1, 2.5));
    tree.nodes.push_back(BinaryBranchNode{.node_id = 2,
                                          .depth = 1,
                                          .split = threshold_split(1, 3, std::nullopt),
                                          .children = {.left = 0, .right = 1},
                                          .stats = class_stats(6, {3, 3})});
    tree.nodes.push_back(leaf(3, 2, 0, 0.0));
    tree.nodes.push_back(MultiwayBranchNode{
        .node_id = 4,
        .depth = 1,
        .split = {.split_type = "binned_value_multiway", .feature_index = 2, .feature_name = "f2",
                  .comparison_dtype = "uint16"},
        .branches = {{.bin = 0, .child = 3}, {.bin = 7, .child = 0}},
        .unmatched_leaf = ClassIndexLeaf{.class_index = 1, .class_value = 2.5},
        .stats = NodeStats{.sample_count = 4, .variance = 1e-7}});
    tree.nodes.push_back(BinaryBranchNode{.node_id = 5,
                                          .depth = 0,
                                          .split = BooleanTestSplit{.feature_index = 0,
                                                                    .feature_name = "f0",
                                                                    .false_child_semantics = "left",
                                                                    .true_child_semantics = "right"},
                                          .children = {.left = 2, .right = 4},
                                          .stats = class_stats(10, {5, 5})});
    return tree;
}

// An oblivious tree with both split kinds and regression leaves.
ObliviousTree oblivious_tree() {
    ObliviousTree tree{.tree_id = 1, .weight = 0.5, .depth = 2};
    tree.levels.push_back(ObliviousLevel{
        .level = 0,
        .split = ObliviousBooleanSplit{.feature_index = 0, .feature_name = "f0"},
        .stats = NodeStats{.sample_count = 8, .impurity = 2.0, .gain = 0.75}});
    tree.levels.push_back(ObliviousLevel{.level = 1,
                                         .split = ObliviousThresholdSplit{.feature_index = 1,
                                                                          .feature_name = "f1",
                                                                          .operator_text = "<=",
                                                                          .threshold_bin = 65535,
                                                                          .threshold_upper_bound = -3.5,
                                                                          .comparison_dtype = "uint16"},
                                         .stats = NodeStats{.sample_count = 8}});
    tree.leaf_indexing = {.bit_order = "msb_first", .index_formula = "sum(bit[level] << (depth - 1 - level))"};
    for (Uint i = 0; i < 4; ++i) {
        tree.leaves.push_back(IndexedLeaf{.leaf_index = i,
                                          .leaf = RegressionValueLeaf{.value = 0.1 * static_cast<double>(i) - 0.2},
                                          .stats = NodeStats{.sample_count = 2, .variance = 0.0}});
    }
    return tree;
}

ModelPackageIr sample_document() {
    ModelPackageIr doc;
    doc.ir_version = "1.0.0";
    doc.format_name = "kestrune-ir";
    doc.producer = {.library = "kestrune-core", .library_version = "0.1.0", .language = "c++",
                    .platform = "x86_64"};
    doc.model = ModelSection{.algorithm = "rf",
                             .task = "classification",
                             .tree_type = "cart",
                             .representation = "node_tree",
                             .num_features = 3,
                             .num_outputs = 1,
                             .is_ensemble = true};
    doc.model.trees = {node_tree(), oblivious_tree()};
    doc.model.aggregation = {.kind = "average_class_probabilities", .tree_weights = {1.0, 0.5},
                             .normalize_by_weight_sum = true, .base_score = 1e21};
    doc.input_schema = {.feature_count = 3, .ordering = "strict_index_order", .input_tensor_layout = "row_major"};
    for (Uint i = 0; i < 3; ++i) {
        doc.input_schema.features.push_back({.index = i, .name = "f" + std::to_string(i),
                                             .dtype = i == 0 ? "bool" : "float64",
                                             .logical_type = i == 0 ? "boolean" : "numeric"});
    }
    doc.output_schema.raw_outputs = {{.name = "class_index", .kind = "class_index", .dtype = "uint64"}};
    doc.output_schema.final_outputs = {{.name = "predicted_class", .kind = "class_label", .shape = {2, 1},
                                        .dtype = "float64"}};
    doc.output_schema.class_order = std::vector<double>{0.0, 2.5};
    doc.inference_options = {.numeric_precision = "float64",
                             .threshold_comparison = "leq_left_gt_right",
                             .nan_policy = "not_supported",
                             .bool_encoding = {.false_values = {"0", "false"}, .true_values = {"1", "true"}},
                             .tie_breaking = {.classification = "lowest_class_index", .argmax = "first_max_index"},
                             .determinism = {.guaranteed = true, .notes = "a \"quoted\"\\note\n\x01"}};
    doc.preprocessing.numeric_binning.kind = "rank_bin_128";
    doc.preprocessing.numeric_binning.features = {
        BinaryFeatureBinning{.feature_index = 0},
        NumericFeatureBinning{.feature_index = 1, .boundaries = {{0, -kInf}, {3, -3.5}, {9, 4.0}, {12, kInf}}},
        NumericFeatureBinning{.feature_index = 2, .boundaries = {{0, 0.25}, {7, 1e300}}},
    };
    doc.preprocessing.notes = "notes";
    doc.postprocessing = {.raw_output_kind = "class_index",
                          .steps = {IdentityStep{}, MapClassIndexToLabelStep{.labels = {0.0, 2.5}}}};
    doc.training_metadata = TrainingMetadata{.algorithm = "rf", .task = "classification", .tree_type = "cart",
                                             .criterion = "gini", .canaries = 2, .compute_oob = true,
                                             .max_depth = 8, .n_trees = 2, .seed = 18446744073709551615u,
                                             .oob_score = 0.75, .class_labels = std::vector<double>{0.0, 2.5},
                                             .bootstrap = false};
    doc.integrity = {.serialization = "json", .canonical_json = true,
                     .compatibility = {.minimum_runtime_version = "1.0.0",
                                       .required_capabilities = {"node_tree", "training_rank_bin_128"}}};
    return doc;
}

// Pretty text with the whitespace outside strings removed.
std::string squeeze(const std::string& pretty) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        if (in_string) {
            out.push_back(c);
            if (c == '\\') out.push_back(pretty[++i]);
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
            out.push_back(c);
        } else if (c != ' ' && c != '\n') {
            out.push_back(c);
        }
    }
    return out;
}

// --- Writing -----------------------------------------------------------------

TEST(IrJsonWriter, CompactRecordsExact) {
    const std::pair<std::string, std::string> cases[] = {
        {write_compact(NodeStats{.sample_count = 4}), R"({"sample_count":4})"},
        {write_compact(NodeStats{.sample_count = 4, .impurity = 1.0, .gain = 0.25, .class_counts = {{1, 0}},
                                 .variance = 1e-7}),
         R"({"sample_count":4,"impurity":1.0,"gain":0.25,"class_counts":[1,0],"variance":1e-7})"},
        {write_compact(NodeStats{.sample_count = 0, .class_counts = std::vector<Uint>{}}),
         R"({"sample_count":0,"class_counts":[]})"},
        // Non-finite optional floats that are present are written as null.
        {write_compact(NodeStats{.sample_count = 1, .impurity = kNaN, .gain = -kInf}),
         R"({"sample_count":1,"impurity":null,"gain":null})"},
        {write_compact(LeafPayload{RegressionValueLeaf{.value = -0.0}}),
         R"({"prediction_kind":"regression_value","value":-0.0})"},
        {write_compact(LeafPayload{RegressionValueLeaf{.value = kInf}}),
         R"({"prediction_kind":"regression_value","value":null})"},
        {write_compact(LeafPayload{ClassIndexLeaf{.class_index = 2, .class_value = 1e21}}),
         R"({"prediction_kind":"class_index","class_index":2,"class_value":1e21})"},
        {write_compact(BinarySplit{threshold_split(3, 65535, std::nullopt)}),
         R"({"split_type":"numeric_bin_threshold","feature_index":3,"feature_name":"f3","operator":"<=",)"
         R"("threshold_bin":65535,"threshold_upper_bound":null,"comparison_dtype":"uint16"})"},
        {write_compact(BinarySplit{threshold_split(0, 1, 1e15)}),
         R"({"split_type":"numeric_bin_threshold","feature_index":0,"feature_name":"f0","operator":"<=",)"
         R"("threshold_bin":1,"threshold_upper_bound":1000000000000000.0,"comparison_dtype":"uint16"})"},
        {write_compact(MultiwaySplit{.split_type = "binned_value_multiway", .feature_index = 18446744073709551615u,
                                     .feature_name = "f", .comparison_dtype = "uint16"}),
         R"({"split_type":"binned_value_multiway","feature_index":18446744073709551615,"feature_name":"f",)"
         R"("comparison_dtype":"uint16"})"},
        // The two oblivious variants keep their own bit member order.
        {write_compact(ObliviousSplit{ObliviousBooleanSplit{.feature_index = 0, .feature_name = "f0"}}),
         R"({"split_type":"boolean_test","feature_index":0,"feature_name":"f0","bit_when_false":0,)"
         R"("bit_when_true":1})"},
        {write_compact(ObliviousSplit{ObliviousThresholdSplit{.feature_index = 1, .feature_name = "f1",
                                                              .operator_text = "<=", .threshold_bin = 2,
                                                              .comparison_dtype = "uint16"}}),
         R"({"split_type":"numeric_bin_threshold","feature_index":1,"feature_name":"f1","operator":"<=",)"
         R"("threshold_bin":2,"threshold_upper_bound":null,"comparison_dtype":"uint16","bit_when_true":0,)"
         R"("bit_when_false":1})"},
        {write_compact(oblivious_tree().levels[0]),
         R"({"level":0,"split":{"split_type":"boolean_test","feature_index":0,"feature_name":"f0",)"
         R"("bit_when_false":0,"bit_when_true":1},"stats":{"sample_count":8,"impurity":2.0,"gain":0.75}})"},
        {write_compact(oblivious_tree().leaves[3]),
         R"({"leaf_index":3,"leaf":{"prediction_kind":"regression_value","value":0.10000000000000003},)"
         R"("stats":{"sample_count":2,"variance":0.0}})"},
        {write_compact(NodeTreeNode{node_tree().nodes[4]}),
         R"({"kind":"multiway_branch","node_id":4,"depth":1,"split":{"split_type":"binned_value_multiway",)"
         R"("feature_index":2,"feature_name":"f2","comparison_dtype":"uint16"},"branches":[{"bin":0,"child":3},)"
         R"({"bin":7,"child":0}],"unmatched_leaf":{"prediction_kind":"class_index","class_index":1,)"
         R"("class_value":2.5},"stats":{"sample_count":4,"variance":1e-7}})"},
        {write_compact(TreeDefinition{NodeTree{.tree_id = 7, .weight = 2.0, .root_node_id = 0}}),
         R"({"representation":"node_tree","tree_id":7,"weight":2.0,"root_node_id":0,"nodes":[]})"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(IrJsonWriter, PrettyLayoutExact) {
    JsonEmitter<PrettyLayout> out;
    out.begin_object();
    out.name("op");
    out.string("identity");
    out.name("empty");
    out.begin_array();
    out.end_array();
    out.name("none");
    out.begin_object();
    out.end_object();
    out.name("items");
    out.begin_array();
    out.unsigned_integer(1);
    out.begin_object();
    out.name("x");
    out.number(0.5);
    out.name("y");
    out.null();
    out.end_object();
    out.end_array();
    out.name("flag");
    out.boolean(false);
    out.end_object();
    EXPECT_EQ(std::move(out).take(),
              "{\n"
              "  \"op\": \"identity\",\n"
              "  \"empty\": [],\n"
              "  \"none\": {},\n"
              "  \"items\": [\n"
              "    1,\n"
              "    {\n"
              "      \"x\": 0.5,\n"
              "      \"y\": null\n"
              "    }\n"
              "  ],\n"
              "  \"flag\": false\n"
              "}");
}

TEST(IrJsonWriter, PrettyDocumentDiffersFromCompactOnlyInLayout) {
    const ModelPackageIr doc = sample_document();
    const std::string pretty = write_pretty(doc);
    EXPECT_EQ(squeeze(pretty), write_compact(doc));
    EXPECT_TRUE(pretty.starts_with("{\n  \"ir_version\": \"1.0.0\",\n  \"format_name\": \"kestrune-ir\",\n"));
    EXPECT_NE(pretty.find("\n    \"steps\": [\n      {\n        \"op\": \"identity\"\n      },\n"),
              std::string::npos);
    EXPECT_NE(pretty.find("\"shape\": [],\n"), std::string::npos);
    EXPECT_TRUE(pretty.ends_with("\n    }\n  }\n}"));
}

TEST(IrJsonWriter, DocumentMembersAndEscapes) {
    const std::string text = write_compact(sample_document());
    // Strings: quote and backslash escaped, control characters as \u00xx.
    EXPECT_NE(text.find(R"("notes":"a \"quoted\"\\note\u000a\u0001")"), std::string::npos);
    // Non-finite bounds are null; optional metadata present only when set.
    EXPECT_NE(text.find(R"("boundaries":[{"bin":0,"upper_bound":null},{"bin":3,"upper_bound":-3.5},)"
                        R"({"bin":9,"upper_bound":4.0},{"bin":12,"upper_bound":null}])"),
              std::string::npos);
    EXPECT_NE(text.find(R"("training_metadata":{"algorithm":"rf","task":"classification","tree_type":"cart",)"
                        R"("criterion":"gini","canaries":2,"compute_oob":true,"max_depth":8,"n_trees":2,)"
                        R"("seed":18446744073709551615,"oob_score":0.75,"class_labels":[0.0,2.5],)"
                        R"("bootstrap":false},"integrity")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("postprocessing":{"raw_output_kind":"class_index","steps":[{"op":"identity"},)"
                        R"({"op":"map_class_index_to_label","labels":[0.0,2.5]}]})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("tree_weights":[1.0,0.5],"normalize_by_weight_sum":true,"base_score":1e21})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("class_order":[0.0,2.5]})"), std::string::npos);
    EXPECT_EQ(squeeze(text), text);  // no whitespace outside strings
    EXPECT_TRUE(text.starts_with(R"({"ir_version":"1.0.0","format_name":"kestrune-ir","producer":{)"));
}

}  // namespace
}  // namespace kestrune::ir
