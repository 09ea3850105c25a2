// The model document: every record of the one self-describing JSON form of a
// trained model, as plain values.
//
//   - Members are declared in the order the writers emit them; the JSON
//     member name of each field is the field's own name.
//   - A variant record is a std::variant of its alternatives; the writers put
//     the tag member (named in each record's comment) first, with the text
//     given by the alternative's kTag.
//   - std::optional marks a member that may have no value; the comment says
//     whether it is omitted when absent or written as null.
//   - Fixed texts (versions, policies, notes) are filled by the export, not
//     defaulted here: a reader must be able to hold whatever a document says.
// What lives elsewhere: writing and reading JSON (json_writer, json_reader),
// filling a document from a model (model_export), rebuilding a model
// (model_import), the per-tree pieces (tree/tree_ir). Plain values; safe to
// share between threads once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/training_metadata.h"
#include "data/binning.h"

namespace kestrune::ir {

// Every count and index of the document (uint).
using Uint = std::uint64_t;

struct ProducerMetadata {
    std::string library;
    std::string library_version;
    std::string language;
    std::string platform;
    bool operator==(const ProducerMetadata&) const = default;
};

// --- Node statistics and leaves ----------------------------------------------

struct NodeStats {
    Uint sample_count = 0;
    std::optional<double> impurity;                  // omitted when absent
    std::optional<double> gain;                      // omitted when absent
    std::optional<std::vector<Uint>> class_counts;   // omitted when absent
    std::optional<double> variance;                  // omitted when absent
    bool operator==(const NodeStats&) const = default;
};

// Tag member "prediction_kind".
struct RegressionValueLeaf {
    static constexpr const char* kTag = "regression_value";
    double value = 0.0;
    bool operator==(const RegressionValueLeaf&) const = default;
};
struct ClassIndexLeaf {
    static constexpr const char* kTag = "class_index";
    Uint class_index = 0;
    double class_value = 0.0;
    bool operator==(const ClassIndexLeaf&) const = default;
};
using LeafPayload = std::variant<RegressionValueLeaf, ClassIndexLeaf>;

// --- Splits ------------------------------------------------------------------

// BinarySplit, tag member "split_type".
struct BooleanTestSplit {
    static constexpr const char* kTag = "boolean_test";
    Uint feature_index = 0;
    std::string feature_name;
    std::string false_child_semantics;  // "left"
    std::string true_child_semantics;   // "right"
    bool operator==(const BooleanTestSplit&) const = default;
};
struct NumericThresholdSplit {
    static constexpr const char* kTag = "numeric_bin_threshold";
    Uint feature_index = 0;
    std::string feature_name;
    std::string operator_text;  // JSON member "operator": "<="
    std::uint16_t threshold_bin = 0;
    std::optional<double> threshold_upper_bound;  // null when absent
    std::string comparison_dtype;                 // "uint16"
    bool operator==(const NumericThresholdSplit&) const = default;
};
using BinarySplit = std::variant<BooleanTestSplit, NumericThresholdSplit>;

struct BinaryChildren {
    Uint left = 0;
    Uint right = 0;
    bool operator==(const BinaryChildren&) const = default;
};

struct MultiwaySplit {
    std::string split_type;  // "binned_value_multiway"
    Uint feature_index = 0;
    std::string feature_name;
    std::string comparison_dtype;  // "uint16"
    bool operator==(const MultiwaySplit&) const = default;
};

struct MultiwayBranch {
    std::uint16_t bin = 0;
    Uint child = 0;
    bool operator==(const MultiwayBranch&) const = default;
};

// ObliviousSplit, tag member "split_type". The two variants list their bit
// members in opposite orders.
struct ObliviousBooleanSplit {
    static constexpr const char* kTag = "boolean_test";
    Uint feature_index = 0;
    std::string feature_name;
    std::uint8_t bit_when_false = 0;
    std::uint8_t bit_when_true = 1;
    bool operator==(const ObliviousBooleanSplit&) const = default;
};
struct ObliviousThresholdSplit {
    static constexpr const char* kTag = "numeric_bin_threshold";
    Uint feature_index = 0;
    std::string feature_name;
    std::string operator_text;  // JSON member "operator": "<="
    std::uint16_t threshold_bin = 0;
    std::optional<double> threshold_upper_bound;  // null when absent
    std::string comparison_dtype;                 // "uint16"
    std::uint8_t bit_when_true = 0;
    std::uint8_t bit_when_false = 1;
    bool operator==(const ObliviousThresholdSplit&) const = default;
};
using ObliviousSplit = std::variant<ObliviousBooleanSplit, ObliviousThresholdSplit>;

// --- Nodes, levels, trees ----------------------------------------------------

// NodeTreeNode, tag member "kind"; every node ends with its stats.
struct BinaryBranchNode {
    static constexpr const char* kTag = "binary_branch";
    Uint node_id = 0;
    Uint depth = 0;
    BinarySplit split;
    BinaryChildren children;
    NodeStats stats;
    bool operator==(const BinaryBranchNode&) const = default;
};
struct LeafNode {
    static constexpr const char* kTag = "leaf";
    Uint node_id = 0;
    Uint depth = 0;
    LeafPayload leaf;
    NodeStats stats;
    bool operator==(const LeafNode&) const = default;
};
struct MultiwayBranchNode {
    static constexpr const char* kTag = "multiway_branch";
    Uint node_id = 0;
    Uint depth = 0;
    MultiwaySplit split;
    std::vector<MultiwayBranch> branches;
    LeafPayload unmatched_leaf;
    NodeStats stats;
    bool operator==(const MultiwayBranchNode&) const = default;
};
using NodeTreeNode = std::variant<BinaryBranchNode, LeafNode, MultiwayBranchNode>;

struct ObliviousLevel {
    Uint level = 0;
    ObliviousSplit split;
    NodeStats stats;
    bool operator==(const ObliviousLevel&) const = default;
};

struct LeafIndexing {
    std::string bit_order;      // "msb_first"
    std::string index_formula;  // "sum(bit[level] << (depth - 1 - level))"
    bool operator==(const LeafIndexing&) const = default;
};

struct IndexedLeaf {
    Uint leaf_index = 0;
    LeafPayload leaf;
    NodeStats stats;
    bool operator==(const IndexedLeaf&) const = default;
};

// TreeDefinition, tag member "representation".
struct NodeTree {
    static constexpr const char* kTag = "node_tree";
    Uint tree_id = 0;
    double weight = 1.0;
    Uint root_node_id = 0;
    std::vector<NodeTreeNode> nodes;
    bool operator==(const NodeTree&) const = default;
};
struct ObliviousTree {
    static constexpr const char* kTag = "oblivious_levels";
    Uint tree_id = 0;
    double weight = 1.0;
    Uint depth = 0;
    std::vector<ObliviousLevel> levels;
    LeafIndexing leaf_indexing;
    std::vector<IndexedLeaf> leaves;
    bool operator==(const ObliviousTree&) const = default;
};
using TreeDefinition = std::variant<NodeTree, ObliviousTree>;

// --- Model section -----------------------------------------------------------

struct Aggregation {
    std::string kind;
    std::vector<double> tree_weights;
    bool normalize_by_weight_sum = false;
    std::optional<double> base_score;  // omitted when absent
    bool operator==(const Aggregation&) const = default;
};

struct ModelSection {
    std::string algorithm;
    std::string task;
    std::string tree_type;
    std::string representation;
    Uint num_features = 0;
    Uint num_outputs = 1;
    bool supports_missing = false;
    bool supports_categorical = false;
    bool is_ensemble = false;
    std::vector<TreeDefinition> trees;
    Aggregation aggregation;
    bool operator==(const ModelSection&) const = default;
};

// --- Schemas -----------------------------------------------------------------

struct InputFeature {
    Uint index = 0;
    std::string name;
    std::string dtype;
    std::string logical_type;
    bool nullable = false;
    bool operator==(const InputFeature&) const = default;
};

struct InputSchema {
    Uint feature_count = 0;
    std::vector<InputFeature> features;
    std::string ordering;
    std::string input_tensor_layout;
    bool accepts_feature_names = false;
    bool operator==(const InputSchema&) const = default;
};

struct OutputField {
    std::string name;
    std::string kind;
    std::vector<Uint> shape;
    std::string dtype;
    bool operator==(const OutputField&) const = default;
};

struct OutputSchema {
    std::vector<OutputField> raw_outputs;
    std::vector<OutputField> final_outputs;
    std::optional<std::vector<double>> class_order;  // omitted when absent
    bool operator==(const OutputSchema&) const = default;
};

// --- Inference options -------------------------------------------------------

struct BoolEncoding {
    std::vector<std::string> false_values;
    std::vector<std::string> true_values;
    bool operator==(const BoolEncoding&) const = default;
};

struct TieBreaking {
    std::string classification;
    std::string argmax;
    bool operator==(const TieBreaking&) const = default;
};

struct Determinism {
    bool guaranteed = true;
    std::string notes;
    bool operator==(const Determinism&) const = default;
};

struct InferenceOptions {
    std::string numeric_precision;
    std::string threshold_comparison;
    std::string nan_policy;
    BoolEncoding bool_encoding;
    TieBreaking tie_breaking;
    Determinism determinism;
    bool operator==(const InferenceOptions&) const = default;
};

// --- Preprocessing and postprocessing ----------------------------------------

// FeatureBinning, tag member "kind".
struct NumericFeatureBinning {
    static constexpr const char* kTag = "numeric";
    Uint feature_index = 0;
    std::vector<NumericBinBoundary> boundaries;  // members "bin" (u16), "upper_bound" (float)
    bool operator==(const NumericFeatureBinning&) const = default;
};
struct BinaryFeatureBinning {
    static constexpr const char* kTag = "binary";
    Uint feature_index = 0;
    bool operator==(const BinaryFeatureBinning&) const = default;
};
using FeatureBinning = std::variant<NumericFeatureBinning, BinaryFeatureBinning>;

struct NumericBinning {
    std::string kind;  // "rank_bin_128"
    std::vector<FeatureBinning> features;
    bool operator==(const NumericBinning&) const = default;
};

struct PreprocessingSection {
    bool included_in_model = true;
    NumericBinning numeric_binning;
    std::string notes;
    bool operator==(const PreprocessingSection&) const = default;
};

// PostprocessingStep, tag member "op".
struct IdentityStep {
    static constexpr const char* kTag = "identity";
    bool operator==(const IdentityStep&) const = default;
};
struct MapClassIndexToLabelStep {
    static constexpr const char* kTag = "map_class_index_to_label";
    std::vector<double> labels;
    bool operator==(const MapClassIndexToLabelStep&) const = default;
};
using PostprocessingStep = std::variant<IdentityStep, MapClassIndexToLabelStep>;

struct PostprocessingSection {
    std::string raw_output_kind;
    std::vector<PostprocessingStep> steps;
    bool operator==(const PostprocessingSection&) const = default;
};

// --- Integrity ---------------------------------------------------------------

struct Compatibility {
    std::string minimum_runtime_version;
    std::vector<std::string> required_capabilities;
    bool operator==(const Compatibility&) const = default;
};

struct IntegritySection {
    std::string serialization;  // "json"
    bool canonical_json = true;
    Compatibility compatibility;
    bool operator==(const IntegritySection&) const = default;
};

// --- The root ----------------------------------------------------------------

// training_metadata: the first six members are always written, the others
// are omitted when absent.
struct ModelPackageIr {
    std::string ir_version;
    std::string format_name;
    ProducerMetadata producer;
    ModelSection model;
    InputSchema input_schema;
    OutputSchema output_schema;
    InferenceOptions inference_options;
    PreprocessingSection preprocessing;
    PostprocessingSection postprocessing;
    TrainingMetadata training_metadata;
    IntegritySection integrity;
    bool operator==(const ModelPackageIr&) const = default;
};

}  // namespace kestrune::ir
