/*
 * Checks that the model-package IR writer produces exact compact and pretty JSON, and that the
 * reader rebuilds the same document from either text. The reader is also checked on reordered
 * members, unknown or escaped members, and nulls, and it must reject bad input with errors that
 * name the member and the record. The fixture builders `node_tree`, `oblivious_tree` and
 * `sample_document` together cover every node, split, leaf and step variant, and most tests start
 * from `sample_document`. The text helpers `squeeze`, `replaced`, `reread`, `read_error` and
 * `reorder` derive altered texts from the writer's own output, so each case differs from a valid
 * document in one known spot. Seeded random documents and a table of non-finite bin boundaries
 * check round trips down to bit patterns and to the bins that `bin_for_value` assigns.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/ir/ir_document.h"
#include "core/ir/json_emitter.h"
#include "core/ir/json_reader.h"
#include "core/ir/json_writer.h"
#include "data/binning.h"
#include "data/total_order.h"

namespace kestrune::ir {
namespace {

// Non-finite values are used in many cases, because the writer emits them as null and reading has
// to cope with that.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Impurity and gain are fixed at 0.5 and 0.25 so that the written stats have a known spelling. For
// example, `AbsentOptionalMembers` searches for `"sample_count":6,"impurity":0.5,`.
NodeStats class_stats(Uint samples, std::vector<Uint> counts) {
    return NodeStats{.sample_count = samples, .impurity = 0.5, .gain = 0.25, .class_counts = std::move(counts)};
}

// The feature name is "f" followed by the index, so feature 3 becomes "f3". The bin is 16 bits
// wide, so 65535 is its top value, and an absent upper bound is written as null.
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
    // Leaf stats carry only a sample count of 3, so they are written as `{"sample_count":3}`,
    // which the error table replaces with `{}`.
    const auto leaf = [](Uint id, Uint depth, Uint cls, double value) {
        return LeafNode{.node_id = id,
                        .depth = depth,
                        .leaf = ClassIndexLeaf{.class_index = cls, .class_value = value},
                        .stats = NodeStats{.sample_count = 3}};
    };
    // Node ids equal their positions in `nodes` (0 to 5), and the tests index `nodes[2]` and
    // `nodes[4]` on that basis. The root is the last node pushed.
    NodeTree tree{.tree_id = 0, .weight = 1.0, .root_node_id = 5};
    tree.nodes.push_back(leaf(0, 2, 0, 0.0));
    tree.nodes.push_back(leaf(1, 2, 1, 2.5));
    // Node 2 has bin 3 and no upper bound. Its `"threshold_bin":3,` text is the target of the
    // 65536 out-of-range case, and its split text is the one `AbsentOptionalMembers` swaps out.
    tree.nodes.push_back(BinaryBranchNode{.node_id = 2,
                                          .depth = 1,
                                          .split = threshold_split(1, 3, std::nullopt),
                                          .children = {.left = 0, .right = 1},
                                          .stats = class_stats(6, {3, 3})});
    tree.nodes.push_back(leaf(3, 2, 0, 0.0));
    // Branch bin 7 leads back to node 0, which is also node 2's left child. The document still
    // reads back equal, so reading accepts a child that is shared between parents.
    tree.nodes.push_back(MultiwayBranchNode{
        .node_id = 4,
        .depth = 1,
        .split = {.split_type = "binned_value_multiway", .feature_index = 2, .feature_name = "f2",
                  .comparison_dtype = "uint16"},
        .branches = {{.bin = 0, .child = 3}, {.bin = 7, .child = 0}},
        .unmatched_leaf = ClassIndexLeaf{.class_index = 1, .class_value = 2.5},
        .stats = NodeStats{.sample_count = 4, .variance = 1e-7}});
    // Children are listed by id: false goes to node 2 on the left and true goes to node 4 on the
    // right, matching the semantics strings.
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
    // A depth of 2 with two levels gives 2^2 = 4 leaves, which the loop below fills.
    ObliviousTree tree{.tree_id = 1, .weight = 0.5, .depth = 2};
    tree.levels.push_back(ObliviousLevel{
        .level = 0,
        .split = ObliviousBooleanSplit{.feature_index = 0, .feature_name = "f0"},
        .stats = NodeStats{.sample_count = 8, .impurity = 2.0, .gain = 0.75}});
    // 65535 is the 16-bit maximum. The error table rewrites it as 65535.0 to show that an integral
    // value in float spelling is still refused.
    tree.levels.push_back(ObliviousLevel{.level = 1,
                                         .split = ObliviousThresholdSplit{.feature_index = 1,
                                                                          .feature_name = "f1",
                                                                          .operator_text = "<=",
                                                                          .threshold_bin = 65535,
                                                                          .threshold_upper_bound = -3.5,
                                                                          .comparison_dtype = "uint16"},
                                         .stats = NodeStats{.sample_count = 8}});
    // With depth 2, level 0's bit is shifted by 1 and level 1's bit by 0, so bits (1, 0) select
    // leaf 2.
    tree.leaf_indexing = {.bit_order = "msb_first", .index_formula = "sum(bit[level] << (depth - 1 - level))"};
    for (Uint i = 0; i < 4; ++i) {
        // In double arithmetic, leaf 3 gets 0.30000000000000004 - 0.2 = 0.10000000000000003, and
        // the writer test expects exactly that shortest spelling.
        tree.leaves.push_back(IndexedLeaf{.leaf_index = i,
                                          .leaf = RegressionValueLeaf{.value = 0.1 * static_cast<double>(i) - 0.2},
                                          .stats = NodeStats{.sample_count = 2, .variance = 0.0}});
    }
    return tree;
}

ModelPackageIr sample_document() {
    // One document that sets every section, including optional metadata, so that each writer and
    // reader path is exercised.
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
    // One tree of each representation is included, so both `TreeDefinition` variants go through
    // the document path.
    doc.model.trees = {node_tree(), oblivious_tree()};
    // The weights repeat the two trees' own weights, 1.0 and 0.5. A base_score of 1e21 checks the
    // exponent spelling of large doubles.
    doc.model.aggregation = {.kind = "average_class_probabilities", .tree_weights = {1.0, 0.5},
                             .normalize_by_weight_sum = true, .base_score = 1e21};
    doc.input_schema = {.feature_count = 3, .ordering = "strict_index_order", .input_tensor_layout = "row_major"};
    // Only feature 0 is boolean, matching the boolean split at the root and the binary binning of
    // feature 0.
    for (Uint i = 0; i < 3; ++i) {
        doc.input_schema.features.push_back({.index = i, .name = "f" + std::to_string(i),
                                             .dtype = i == 0 ? "bool" : "float64",
                                             .logical_type = i == 0 ? "boolean" : "numeric"});
    }
    doc.output_schema.raw_outputs = {{.name = "class_index", .kind = "class_index", .dtype = "uint64"}};
    // A shape of {2, 1} is the target of the `[2,01]` invalid-number case. The raw output sets no
    // shape, which the pretty test finds as `"shape": []`.
    doc.output_schema.final_outputs = {{.name = "predicted_class", .kind = "class_label", .shape = {2, 1},
                                        .dtype = "float64"}};
    doc.output_schema.class_order = std::vector<double>{0.0, 2.5};
    // The notes hold a quote, a backslash, a newline and byte 0x01, so one string exercises every
    // escape form in `DocumentMembersAndEscapes`.
    doc.inference_options = {.numeric_precision = "float64",
                             .threshold_comparison = "leq_left_gt_right",
                             .nan_policy = "not_supported",
                             .bool_encoding = {.false_values = {"0", "false"}, .true_values = {"1", "true"}},
                             .tie_breaking = {.classification = "lowest_class_index", .argmax = "first_max_index"},
                             .determinism = {.guaranteed = true, .notes = "a \"quoted\"\\note\n\x01"}};
    // Feature 1 starts at -inf and ends at +inf. Both are written as null and must be restored by
    // position. Feature 2 ends at a large finite value, which stays a number.
    doc.preprocessing.numeric_binning.kind = "rank_bin_128";
    doc.preprocessing.numeric_binning.features = {
        BinaryFeatureBinning{.feature_index = 0},
        NumericFeatureBinning{.feature_index = 1, .boundaries = {{0, -kInf}, {3, -3.5}, {9, 4.0}, {12, kInf}}},
        NumericFeatureBinning{.feature_index = 2, .boundaries = {{0, 0.25}, {7, 1e300}}},
    };
    doc.preprocessing.notes = "notes";
    doc.postprocessing = {.raw_output_kind = "class_index",
                          .steps = {IdentityStep{}, MapClassIndexToLabelStep{.labels = {0.0, 2.5}}}};
    // The seed is the uint64 maximum, so the error table can overflow it by adding one digit's
    // worth. The canaries value of 2 is the target of the negative and exponent-spelling cases.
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
    // Backslash escapes are copied as pairs, so an escaped quote does not end a string. Outside
    // strings, only spaces and newlines are dropped, which are the only whitespace `PrettyLayout`
    // produces.
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        if (in_string) {
            out.push_back(c);
            // The character after a backslash is copied unread, so `\"` and `\\` cannot flip
            // `in_string`.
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
    // Each pair is compared character for character. The cases show that absent optionals are
    // omitted entirely, while a present empty vector is written as []. They also show that
    // integral doubles get ".0", -0.0 keeps its sign, 1e15 is spelled in full, 1e21 uses an
    // exponent, and the uint64 maximum is written exactly.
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
    // Every case is checked rather than stopping at the first mismatch, because `EXPECT_EQ` does
    // not abort.
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

// The expected pretty form uses a two-space indent per level, ": " after names and commas at line
// ends. Empty containers stay inline as [] and {}, and there is no trailing newline.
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
    // `take` is called on an rvalue, so the emitter is not used afterwards.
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

// Layout is the only thing allowed to differ between the two forms, so `squeeze` of the pretty
// text must equal the compact text exactly.
TEST(IrJsonWriter, PrettyDocumentDiffersFromCompactOnlyInLayout) {
    const ModelPackageIr doc = sample_document();
    const std::string pretty = write_pretty(doc);
    // This only holds if pretty output adds whitespace solely outside strings and leaves numbers
    // and escapes spelled as in compact output.
    EXPECT_EQ(squeeze(pretty), write_compact(doc));
    EXPECT_TRUE(pretty.starts_with("{\n  \"ir_version\": \"1.0.0\",\n  \"format_name\": \"kestrune-ir\",\n"));
    EXPECT_NE(pretty.find("\n    \"steps\": [\n      {\n        \"op\": \"identity\"\n      },\n"),
              std::string::npos);
    EXPECT_NE(pretty.find("\"shape\": [],\n"), std::string::npos);
    // The document ends with integrity, then compatibility, so the closing braces come at indents
    // of 4, 2 and 0.
    EXPECT_TRUE(pretty.ends_with("\n    }\n  }\n}"));
}

// These fragments are searched with `find`, so each one pins a run of adjacent members in their
// written order, not just their presence.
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
    // Compact output must already contain no removable whitespace, so `squeeze` leaves it
    // unchanged.
    EXPECT_EQ(squeeze(text), text);  // no whitespace outside strings
    // The top-level member order starts with the version, the format name and then the producer.
    EXPECT_TRUE(text.starts_with(R"({"ir_version":"1.0.0","format_name":"kestrune-ir","producer":{)"));
}

// --- Reading -----------------------------------------------------------------

// The text with its first `from` replaced; a mutation that does not apply
// fails the test instead of leaving the text valid.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // Only the first match is replaced, so each fragment used with this helper is chosen to hit
    // the intended record first.
    const std::size_t at = text.find(from);
    if (at == std::string::npos) {
        // `ADD_FAILURE` is non-fatal, so the unchanged text is returned and the test goes on,
        // already marked failed.
        ADD_FAILURE() << "no '" << from << "' in the text";
        return text;
    }
    return text.replace(at, from.size(), to);
}

// Reads a document and writes it again compactly, or returns the error.
std::string reread(std::string_view text) {
    // The "error: " prefix ensures that a failed read can never compare equal to a compact text.
    const auto read = read_model_package(text);
    return read ? write_compact(*read) : "error: " + read.error();
}

// A fixed sentence on success makes each expected error case fail visibly when reading wrongly
// succeeds.
std::string read_error(std::string_view text) {
    const auto read = read_model_package(text);
    return read ? "read without error" : read.error();
}

// Re-emits parsed JSON with every object's members reversed, or shuffled
// when a generator is given; numbers keep the writer's spelling.
void reorder(JsonEmitter<CompactLayout>& out, simdjson::dom::element element, std::mt19937_64* rng) {
    switch (element.type()) {
        case simdjson::dom::element_type::OBJECT: {
            const simdjson::dom::object object = element.get_object().value();
            std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
            // Keys are views into the parser's storage and stay valid while `reordered` keeps the
            // parser alive.
            for (const auto field : object) members.emplace_back(field.key, field.value);
            // Shuffling draws from the caller's generator, so in the random test the member order
            // depends on the seed and on all earlier draws.
            if (rng) std::shuffle(members.begin(), members.end(), *rng);
            else std::reverse(members.begin(), members.end());
            out.begin_object();
            for (const auto& [key, value] : members) {
                out.name(key);
                reorder(out, value, rng);
            }
            out.end_object();
            break;
        }
        case simdjson::dom::element_type::ARRAY: {
            const simdjson::dom::array array = element.get_array().value();
            out.begin_array();
            for (const auto value : array) reorder(out, value, rng);
            out.end_array();
            break;
        }
        case simdjson::dom::element_type::STRING: out.string(element.get_string().value()); break;
        // Both integer kinds are re-emitted as unsigned, since the written documents hold only
        // unsigned integers.
        case simdjson::dom::element_type::INT64:
        case simdjson::dom::element_type::UINT64: out.unsigned_integer(element.get_uint64().value()); break;
        case simdjson::dom::element_type::DOUBLE: out.number(element.get_double().value()); break;
        case simdjson::dom::element_type::BOOL: out.boolean(element.get_bool().value()); break;
        case simdjson::dom::element_type::NULL_VALUE: out.null(); break;
    }
}

std::string reordered(const std::string& text, std::mt19937_64* rng = nullptr) {
    simdjson::dom::parser parser;
    JsonEmitter<CompactLayout> out;
    // `value()` throws on a parse error, and the input here is always writer output.
    reorder(out, parser.parse(text).value(), rng);
    return std::move(out).take();
}

// Both the compact and the pretty text must read back to a document that writes the same compact
// text.
TEST(IrJsonReader, CompactAndPrettyReadBackToTheSameDocument) {
    const ModelPackageIr doc = sample_document();
    const std::string compact = write_compact(doc);
    EXPECT_EQ(reread(compact), compact);
    EXPECT_EQ(reread(write_pretty(doc)), compact);
    const auto read = read_model_package(write_pretty(doc));
    ASSERT_TRUE(read.has_value()) << read.error();
    // The whole document is compared with `==`, so the restored infinite boundaries must match
    // exactly as well.
    EXPECT_TRUE(*read == doc);  // the infinite bin boundaries included
    // A tree written on its own is read through the standalone tree entry point and must equal the
    // original variant.
    const auto tree = read_tree_definition(write_compact(doc.model.trees[1]));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_EQ(*tree, doc.model.trees[1]);
}

TEST(IrJsonReader, MemberOrderAndUnknownMembersDoNotMatter) {
    const std::string compact = write_compact(sample_document());
    // Reversed members put every variant's tag last.
    EXPECT_EQ(reread(reordered(compact)), compact);
    // An unknown member, itself nested JSON, at the front of every object.
    std::string extra;
    bool in_string = false;
    // The loop scans `compact`, not `extra`, so the inserted text is never rescanned, and each
    // original `{` outside strings gets exactly one extra member.
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        extra.push_back(c);
        if (in_string) {
            if (c == '\\') extra.push_back(compact[++i]);
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            // The skipped value holds 1e400, a number out of double range, and a `"kind"` tag
            // inside a nested object. Neither one affects reading.
            extra += R"("x-extra":{"nodes":[1e400,-7,{"kind":"fork"}],"s":"\u00e9\n","b":[true,false,null]},)";
        }
    }
    EXPECT_EQ(reread(extra), compact);
    // Names compare after unescaping, tags included.
    EXPECT_EQ(reread(replaced(compact, R"("kind":"leaf")", R"("\u006bind":"le\u0061f")")), compact);
    // Unknown members are skipped but must still be JSON.
    EXPECT_EQ(read_error(replaced(compact, R"("tree_id":0,)", R"("tree_id":0,"x":[tru],)")),
              "malformed JSON inside NodeTree: invalid literal");
}

TEST(IrJsonReader, AbsentOptionalMembers) {
    const std::string compact = write_compact(sample_document());
    // null for an omitted-when-absent member reads as absent.
    const auto nulls = read_model_package(
        replaced(replaced(compact, R"("base_score":1e21)", R"("base_score":null)"), R"("max_depth":8,)",
                 R"("max_depth":null,"learning_rate":null,)"));
    ASSERT_TRUE(nulls.has_value()) << nulls.error();
    EXPECT_FALSE(nulls->model.aggregation.base_score.has_value());
    EXPECT_FALSE(nulls->training_metadata.max_depth.has_value());
    EXPECT_FALSE(nulls->training_metadata.learning_rate.has_value());
    // A numeric split without threshold_upper_bound reads it as absent.
    const std::string bounded = write_compact(BinarySplit{threshold_split(1, 3, 0.5)});
    const std::string tree = replaced(write_compact(TreeDefinition{node_tree()}),
                                      write_compact(BinarySplit{threshold_split(1, 3, std::nullopt)}),
                                      replaced(bounded, R"("threshold_upper_bound":0.5,)", ""));
    const auto read = read_tree_definition(tree);
    ASSERT_TRUE(read.has_value()) << read.error();
    // Node 2 was built with no upper bound, so the missing member must read as the same absent
    // value.
    EXPECT_EQ(*read, TreeDefinition{node_tree()});
    // NodeStats members that are null or missing are absent.
    const auto stats = read_tree_definition(replaced(tree, R"("stats":{"sample_count":6,"impurity":0.5,)",
                                                     R"("stats":{"impurity":null,"sample_count":6,)"));
    ASSERT_TRUE(stats.has_value()) << stats.error();
    const auto& node = std::get<BinaryBranchNode>(std::get<NodeTree>(*stats).nodes[2]);
    // Gain and counts keep the values from `class_stats`, and impurity is now absent.
    EXPECT_EQ(node.stats, (NodeStats{.sample_count = 6, .gain = 0.25, .class_counts = {{3, 3}}}));
}

// Both infinities and NaN are written as null. A required float therefore reads null as NaN, and
// writing it again gives the same text.
TEST(IrJsonReader, NullInARequiredFloatReadsAsNaN) {
    ModelPackageIr doc = sample_document();
    doc.model.aggregation.tree_weights = {kNaN, -kInf};
    std::get<NodeTree>(doc.model.trees[0]).weight = kInf;
    std::get<ObliviousTree>(doc.model.trees[1]).leaves[0].leaf = RegressionValueLeaf{.value = kNaN};
    const auto read = read_model_package(write_pretty(doc));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(std::isnan(read->model.aggregation.tree_weights[0]));
    EXPECT_TRUE(std::isnan(read->model.aggregation.tree_weights[1]));
    EXPECT_TRUE(std::isnan(std::get<NodeTree>(read->model.trees[0]).weight));
    EXPECT_TRUE(std::isnan(
        std::get<RegressionValueLeaf>(std::get<ObliviousTree>(read->model.trees[1]).leaves[0].leaf).value));
    // The rewritten text must match the original even though -inf and +inf came back as NaN,
    // because every non-finite value is written as null.
    EXPECT_EQ(write_compact(*read), write_compact(doc));
}

TEST(IrJsonReader, UnreadableDocumentsNameTheMemberAndRecord) {
    const std::string doc = write_compact(sample_document());
    // Each mutation hits the first matching record in the sample text. For example, the first
    // `"kind":"leaf"` and the first `"node_id":0,` both belong to leaf node 0, and
    // `"bit_when_true":1` belongs to the oblivious boolean split.
    const std::pair<std::string, std::string> cases[] = {
        {replaced(doc, R"("tree_id":0,)", R"("tree_id":0,"tree_id":0,)"), "duplicate member 'tree_id' in NodeTree"},
        {replaced(doc, R"("tree_id":0,)", R"("tree_id":0,"tree\u005fid":0,)"),
         "duplicate member 'tree_id' in NodeTree"},
        {replaced(doc, R"("kind":"leaf",)", R"("kind":"leaf","kind":"leaf",)"),
         "duplicate member 'kind' in NodeTreeNode"},
        {replaced(doc, R"("trees":)", R"("treez":)"), "missing member 'trees' in ModelSection"},
        {replaced(doc, R"("stats":{"sample_count":3})", R"("stats":{})"), "missing member 'sample_count' in NodeStats"},
        {replaced(doc, R"("prediction_kind":"class_index",)", ""), "missing member 'prediction_kind' in LeafPayload"},
        {replaced(doc, R"("kind":"leaf")", R"("kind":"fork")"), "unknown kind 'fork' in NodeTreeNode"},
        {replaced(doc, R"("op":"identity")", R"("op":"Identity")"), "unknown op 'Identity' in PostprocessingStep"},
        {replaced(doc, R"("representation":"oblivious_levels")", R"("representation":7)"),
         "member 'representation' in TreeDefinition must be a string"},
        {replaced(doc, R"("threshold_bin":3,)", R"("threshold_bin":65536,)"),
         "member 'threshold_bin' in NumericThresholdSplit is out of range"},
        {replaced(doc, R"("threshold_bin":65535,)", R"("threshold_bin":65535.0,)"),
         "member 'threshold_bin' in ObliviousThresholdSplit must be an unsigned integer"},
        {replaced(doc, R"("bit_when_true":1)", R"("bit_when_true":256)"),
         "member 'bit_when_true' in ObliviousBooleanSplit is out of range"},
        {replaced(doc, R"("seed":18446744073709551615,)", R"("seed":18446744073709551616,)"),
         "member 'seed' in TrainingMetadata is out of range"},
        {replaced(doc, R"("canaries":2,)", R"("canaries":-2,)"),
         "member 'canaries' in TrainingMetadata is out of range"},
        {replaced(doc, R"("canaries":2,)", R"("canaries":2e0,)"),
         "member 'canaries' in TrainingMetadata must be an unsigned integer"},
        {replaced(doc, R"("num_features":3,)", R"("num_features":"3",)"),
         "member 'num_features' in ModelSection must be an unsigned integer"},
        {replaced(doc, R"("node_id":0,)", R"("node_id":null,)"),
         "member 'node_id' in LeafNode must be an unsigned integer"},
        {replaced(doc, R"("is_ensemble":true,)", R"("is_ensemble":1,)"),
         "member 'is_ensemble' in ModelSection must be a boolean"},
        {replaced(doc, R"("tree_weights":[1.0,0.5])", R"("tree_weights":[1.0,"0.5"])"),
         "element 1 of member 'tree_weights' in Aggregation must be a number"},
        {replaced(doc, R"("oob_score":0.75,)", R"("oob_score":1e400,)"),
         "member 'oob_score' in TrainingMetadata is out of range"},
        {replaced(doc, R"("shape":[2,1])", R"("shape":[2,01])"),
         "malformed JSON at element 1 of member 'shape' in OutputField: invalid number"},
        {replaced(doc, R"({"false_values":["0","false"],"true_values":["1","true"]})", "[]"),
         "member 'bool_encoding' in InferenceOptions must be an object"},
        {replaced(doc, R"("nodes":[)", R"("nodes":[7,)"), "element 0 of member 'nodes' in NodeTree must be an object"},
        {replaced(doc, R"("class_order":[0.0,2.5])", R"("class_order":{})"),
         "member 'class_order' in OutputSchema must be an array"},
        {"[]", "expected a JSON object"},
        {"", "malformed JSON: empty document"},
        {doc + " {}", "malformed JSON: content after the top-level object"},
        {doc.substr(0, doc.find(R"("nodes":[)") + 9), "malformed JSON: improper structure"},
        {doc.substr(0, doc.find(R"("nodes":[)") + 3), "malformed JSON: unclosed string"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_error(text), expected);
}

// Documents with random trees and values: every finite double, including
// subnormals and -0.0, must survive compact, pretty and reordered texts.
double random_finite(std::mt19937_64& rng) {
    // Case 0 gives exact multiples of 1/8 from -60 to 64.875, and case 1 gives ordinary fractions
    // in [-1, 1). The other two cases, half of the draws, use raw bit patterns, which reach every
    // exponent, including subnormals. Draws are repeated while the pattern is inf or NaN.
    switch (rng() % 4) {
        case 0: return static_cast<double>(rng() % 1000) / 8.0 - 60.0;
        case 1: return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
        default: {
            double value;
            do value = std::bit_cast<double>(rng());
            while (!std::isfinite(value));
            return value;
        }
    }
}

NodeStats random_stats(std::mt19937_64& rng) {
    // The shift runs from 0 to 63, so counts range from full 64-bit values down to tiny ones. For
    // example, a shift of 60 leaves at most 15.
    NodeStats stats{.sample_count = rng() >> (rng() % 64)};
    if (rng() % 2) stats.impurity = random_finite(rng);
    if (rng() % 2) stats.gain = random_finite(rng);
    // This gives between 0 and 3 equal counts below 100. A size of 0 makes a present but empty
    // list, which is written as [].
    if (rng() % 2) stats.class_counts = std::vector<Uint>(rng() % 4, rng() % 100);
    if (rng() % 2) stats.variance = random_finite(rng);
    return stats;
}

LeafPayload random_leaf(std::mt19937_64& rng) {
    if (rng() % 2) return RegressionValueLeaf{.value = random_finite(rng)};
    return ClassIndexLeaf{.class_index = rng() % 5, .class_value = random_finite(rng)};
}

// Node ids equal their positions, but the root, children and branch targets are random and may
// name no node. The round trip still succeeds with them, so reading does not resolve references.
TreeDefinition random_tree(std::mt19937_64& rng, Uint id) {
    if (rng() % 2) {
        NodeTree tree{.tree_id = id, .weight = random_finite(rng), .root_node_id = rng() % 8};
        for (Uint n = 0, count = rng() % 8; n < count; ++n) {
            switch (rng() % 3) {
                case 0:
                    tree.nodes.push_back(LeafNode{.node_id = n, .depth = rng() % 5, .leaf = random_leaf(rng),
                                                  .stats = random_stats(rng)});
                    break;
                case 1: {
                    BinarySplit split = BooleanTestSplit{.feature_index = rng() % 9, .feature_name = "f",
                                                         .false_child_semantics = "left",
                                                         .true_child_semantics = "right"};
                    if (rng() % 2) {
                        // The cast keeps the low 16 bits, covering the whole bin range, including
                        // 65535.
                        split = threshold_split(rng() % 9, static_cast<std::uint16_t>(rng()),
                                                rng() % 2 ? std::optional(random_finite(rng)) : std::nullopt);
                    }
                    tree.nodes.push_back(BinaryBranchNode{.node_id = n, .depth = rng() % 5, .split = split,
                                                          .children = {.left = rng(), .right = rng()},
                                                          .stats = random_stats(rng)});
                    break;
                }
                default: {
                    MultiwayBranchNode node{.node_id = n, .depth = rng() % 5,
                                            .split = {.split_type = "binned_value_multiway", .feature_index = rng() % 9,
                                                      .feature_name = "f", .comparison_dtype = "uint16"},
                                            .unmatched_leaf = random_leaf(rng), .stats = random_stats(rng)};
                    for (Uint b = 0, count = rng() % 4; b < count; ++b) {
                        node.branches.push_back({.bin = static_cast<std::uint16_t>(rng()), .child = rng() % 8});
                    }
                    tree.nodes.push_back(node);
                }
            }
        }
        return tree;
    }
    // The oblivious variant keeps the fixed levels and splits from `oblivious_tree`. Only the id,
    // weight, stats and leaves are randomized.
    ObliviousTree tree = oblivious_tree();
    tree.tree_id = id;
    tree.weight = random_finite(rng);
    for (auto& level : tree.levels) level.stats = random_stats(rng);
    for (auto& leaf : tree.leaves) {
        leaf.leaf = random_leaf(rng);
        leaf.stats = random_stats(rng);
    }
    return tree;
}

TEST(IrJsonReader, RandomDocumentsRoundTrip) {
    // The fixed seed makes each run draw the same documents, so a failure can be reproduced.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 40; ++round) {
        ModelPackageIr doc = sample_document();
        doc.model.trees.clear();
        doc.model.aggregation.tree_weights.clear();
        // Zero to three trees, each with a matching aggregation weight. Zero gives empty arrays in
        // both places.
        for (Uint t = 0, count = rng() % 4; t < count; ++t) {
            doc.model.trees.push_back(random_tree(rng, t));
            doc.model.aggregation.tree_weights.push_back(random_finite(rng));
        }
        doc.model.aggregation.base_score = rng() % 2 ? std::optional(random_finite(rng)) : std::nullopt;
        doc.training_metadata.learning_rate = rng() % 2 ? std::optional(random_finite(rng)) : std::nullopt;
        doc.training_metadata.bootstrap = rng() % 2 ? std::optional(rng() % 2 == 0) : std::nullopt;
        const std::string compact = write_compact(doc);
        // Reading the pretty text but comparing against `doc` checks the pretty path too, and the
        // compact text is printed when the comparison fails.
        const auto read = read_model_package(write_pretty(doc));
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_TRUE(*read == doc) << compact;
        // The shuffle uses the same generator, so later rounds' documents also depend on these
        // draws.
        EXPECT_EQ(reread(reordered(compact, &rng)), compact);
    }
}

// Non-finite boundaries are written as null; reading restores them from
// their place in the ascending list, so binning (and with it every
// prediction) is the same as before the round trip.
TEST(IrJsonReader, NonFiniteBinBoundariesAreRestored) {
    // NaN with the sign bit set, so that sign is kept through the round trip.
    const double kNegNaN = -kNaN;
    struct Case {
        std::vector<double> trained;
        std::vector<double> restored;
    };
    // Bins are 0, 3, 6 and so on, in the trained order. The table shows the expected results: a
    // lone null becomes NaN, two nulls become -inf then +inf, and nulls before finite bounds
    // become -NaN then -inf. After a finite bound, nulls become +inf then NaN.
    const Case cases[] = {
        {{-kInf, 1.0, 2.0}, {-kInf, 1.0, 2.0}},
        {{kNegNaN, -kInf, 1.0}, {kNegNaN, -kInf, 1.0}},
        {{1.0, kInf}, {1.0, kInf}},
        {{1.0, kInf, kNaN}, {1.0, kInf, kNaN}},
        {{-kInf, -0.0, kInf, kNaN}, {-kInf, -0.0, kInf, kNaN}},
        {{kNaN}, {kNaN}},
        {{-kInf, kInf}, {-kInf, kInf}},
        {{-kInf, kInf, kNaN}, {-kInf, kInf, kNaN}},
        {{kNegNaN, -kInf, kInf, kNaN}, {kNegNaN, -kInf, kInf, kNaN}},
        // Ambiguous texts: the restored bounds bin every value as the trained ones.
        {{1.0, kNaN}, {1.0, kInf}},
        {{-kInf, kNaN}, {-kInf, kInf}},
        {{kInf}, {kNaN}},
    };
    // The probes cover both NaN signs, both infinities, extreme finite values, both zeros and
    // values on and between the bounds.
    const double probes[] = {kNegNaN, -kInf, -1e308, -1.0, -0.0, 0.0, 1.0, 1.5, 2.0, 1e308, kInf, kNaN};
    for (const auto& [trained, restored] : cases) {
        ModelPackageIr doc = sample_document();
        auto& binning = std::get<NumericFeatureBinning>(doc.preprocessing.numeric_binning.features[1]);
        binning.boundaries.clear();
        for (std::size_t i = 0; i < trained.size(); ++i) {
            // The bins ascend in steps of 3, one per trained value.
            binning.boundaries.push_back({static_cast<std::uint16_t>(3 * i), trained[i]});
        }
        const auto read = read_model_package(write_compact(doc));
        ASSERT_TRUE(read.has_value()) << read.error();
        const auto& features = read->preprocessing.numeric_binning.features;
        const auto& bounds = std::get<NumericFeatureBinning>(features[1]).boundaries;
        ASSERT_EQ(bounds.size(), restored.size());
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            EXPECT_EQ(bounds[i].bin, binning.boundaries[i].bin);
            // The comparison goes through `total_order_key` because NaN never equals itself under
            // `==`, and because the signs of NaN and zero must be checked as well.
            EXPECT_EQ(total_order_key(bounds[i].upper_bound), total_order_key(restored[i]))
                << "case of " << trained.size() << " bounds, bound " << i << " read as " << bounds[i].upper_bound;
        }
        for (const double value : probes) {
            // Where the restored bounds differ from the trained ones, as in the ambiguous cases,
            // each probe must still land in the same bin.
            EXPECT_EQ(bin_for_value(bounds, value), bin_for_value(binning.boundaries, value)) << value;
        }
    }
}

}  // namespace
}  // namespace kestrune::ir
