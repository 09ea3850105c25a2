// The JSON shape of every model document record, stated once for both the
// writer and the reader: member names, their order, and how an optional
// member appears when it has no value.
//
//   1. describe(visitor, record) hands the visitor the record's name (used in
//      read errors) and its members in writing order:
//      visitor.record("NodeStats", required("sample_count", r.sample_count), ...)
//      and returns whatever the visitor returns. `record` may be const (the
//      writer) or not (the reader); the same function serves both.
//   2. A member's JSON type follows from its field type: std::string -> text,
//      bool -> boolean, unsigned integers -> numbers of that width, double ->
//      number, std::vector -> array, a record -> object, a tagged variant ->
//      object with its tag member first (VariantSchema names the tag member).
//   3. Variant alternatives are described without their tag; the visitor
//      writes or checks the tag from the alternative's kTag.
// Invariants: members are listed in the order the document writes them; a
// member of std::optional type is never `required`.
// Visitors: json_writer.cpp, json_reader.cpp. Pure declarations, no state.
#pragma once

#include <concepts>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/ir/ir_document.h"

namespace kestrune::ir {

// Presence tells a visitor what a member looks like in JSON when it has no value. It is carried in
// Member's type as kPresence, so it is a compile-time constant rather than a runtime flag.
enum class Presence {
    // These are plain fields; required() refuses std::optional, so a required member always has a
    // value to write.
    Required,
    OmittedWhenAbsent,  // left out of the object when it has no value
    // The key always stays in the object, with null as its value when the field is empty.
    NullWhenAbsent,     // always written; null when it has no value
};

// One member of a record: its JSON name and the field it maps to.
template <class Field, Presence P>
struct Member {
    // This is a view, not an owned string. Every describe call below passes a string literal, so
    // the viewed text outlives the Member.
    std::string_view name;
    // This is a reference, not a copy, so the reader fills the record's own field through it. When
    // the record is const, Field is deduced as const, and then the field can only be read.
    Field& field;
    // Because this is static constexpr, presence is part of each Member type and is known without
    // an instance.
    static constexpr Presence kPresence = P;
};

// Primary template: a type is not optional unless it matches the std::optional specialisation
// below.
template <class T>
inline constexpr bool kIsOptional = false;
// Only a non-const std::optional<T> matches this specialisation, which is why the factories strip
// const before testing.
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Field is deduced from the argument, const included. For example, required("value", r.value) on a
// const RegressionValueLeaf gives Member<const double, Presence::Required>.
template <class Field>
Member<Field, Presence::Required> required(std::string_view name, Field& field) {
    // Compile-time guard: required("gain", r.gain) on NodeStats' std::optional<double> would fail
    // to build with this message, forcing a choice between the two absent forms.
    static_assert(!kIsOptional<std::remove_const_t<Field>>, "an optional member needs its absent form");
    // Aggregate initialisation binds the reference to the caller's field, so the Member must not
    // outlive the record it came from.
    return {name, field};
}
// Use this for optional members that are left out of the object when empty, such as
// NodeStats::impurity.
template <class Field>
Member<Field, Presence::OmittedWhenAbsent> omitted_when_absent(std::string_view name, Field& field) {
    // The reverse guard: only a std::optional field can lack a value, so only such a field may use
    // an absent form.
    static_assert(kIsOptional<std::remove_const_t<Field>>);
    return {name, field};
}
// Use this for optional members that are always written, with null when they hold no value, as
// threshold_upper_bound is.
template <class Field>
Member<Field, Presence::NullWhenAbsent> null_when_absent(std::string_view name, Field& field) {
    static_assert(kIsOptional<std::remove_const_t<Field>>);
    return {name, field};
}

// The variant records: their name in read errors and their tag member.
template <class Variant>
struct VariantSchema;
// LeafPayload is tagged by prediction_kind. kName is the text that read errors use for this
// record.
template <>
struct VariantSchema<LeafPayload> {
    static constexpr std::string_view kName = "LeafPayload";
    static constexpr std::string_view kTagMember = "prediction_kind";
};
template <>
struct VariantSchema<BinarySplit> {
    static constexpr std::string_view kName = "BinarySplit";
    static constexpr std::string_view kTagMember = "split_type";
};
// ObliviousSplit uses the same tag member name as BinarySplit, and its alternatives reuse the same
// kTag texts. Only the variant type being read tells them apart.
template <>
struct VariantSchema<ObliviousSplit> {
    static constexpr std::string_view kName = "ObliviousSplit";
    static constexpr std::string_view kTagMember = "split_type";
};
// NodeTreeNode and FeatureBinning both use kind as their tag member.
template <>
struct VariantSchema<NodeTreeNode> {
    static constexpr std::string_view kName = "NodeTreeNode";
    static constexpr std::string_view kTagMember = "kind";
};
// TreeDefinition is tagged by representation, whose text is the kTag of NodeTree or ObliviousTree.
template <>
struct VariantSchema<TreeDefinition> {
    static constexpr std::string_view kName = "TreeDefinition";
    static constexpr std::string_view kTagMember = "representation";
};
template <>
struct VariantSchema<FeatureBinning> {
    static constexpr std::string_view kName = "FeatureBinning";
    static constexpr std::string_view kTagMember = "kind";
};
// PostprocessingStep is tagged by op. Its IdentityStep alternative has no other members.
template <>
struct VariantSchema<PostprocessingStep> {
    static constexpr std::string_view kName = "PostprocessingStep";
    static constexpr std::string_view kTagMember = "op";
};

// TaggedVariant holds for the seven types specialised above, const or not. For any other type the
// primary VariantSchema is only declared, not defined, so the requirement is not met.
template <class T>
concept TaggedVariant = requires { VariantSchema<std::remove_const_t<T>>::kTagMember; };

// R is T or const T.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// --- Statistics and leaves ---------------------------------------------------

decltype(auto) describe(auto& v, RecordOf<NodeStats> auto& r) {
    // Only sample_count is always present; each of the four statistics is optional and omitted
    // when empty, so a node with just a count is written as a one-member object.
    return v.record("NodeStats", required("sample_count", r.sample_count), omitted_when_absent("impurity", r.impurity),
                    omitted_when_absent("gain", r.gain), omitted_when_absent("class_counts", r.class_counts),
                    omitted_when_absent("variance", r.variance));
}

// Alternatives list no tag member; the visitor writes or checks prediction_kind from kTag, so
// value is the only member listed here.
decltype(auto) describe(auto& v, RecordOf<RegressionValueLeaf> auto& r) {
    return v.record("RegressionValueLeaf", required("value", r.value));
}

decltype(auto) describe(auto& v, RecordOf<ClassIndexLeaf> auto& r) {
    // class_index is a Uint, written as an unsigned 64-bit number, while class_value is a double.
    return v.record("ClassIndexLeaf", required("class_index", r.class_index), required("class_value", r.class_value));
}

// --- Splits ------------------------------------------------------------------

decltype(auto) describe(auto& v, RecordOf<BooleanTestSplit> auto& r) {
    // The two semantics texts are written exactly as the record holds them; nothing here fixes
    // their values.
    return v.record("BooleanTestSplit", required("feature_index", r.feature_index),
                    required("feature_name", r.feature_name),
                    required("false_child_semantics", r.false_child_semantics),
                    required("true_child_semantics", r.true_child_semantics));
}

decltype(auto) describe(auto& v, RecordOf<NumericThresholdSplit> auto& r) {
    // The C++ field operator_text appears under the JSON name operator, which cannot be a C++
    // field name because it is a keyword. threshold_upper_bound stays in the object as null when
    // empty, unlike the omitted members of NodeStats.
    return v.record("NumericThresholdSplit", required("feature_index", r.feature_index),
                    required("feature_name", r.feature_name), required("operator", r.operator_text),
                    required("threshold_bin", r.threshold_bin),
                    null_when_absent("threshold_upper_bound", r.threshold_upper_bound),
                    required("comparison_dtype", r.comparison_dtype));
}

decltype(auto) describe(auto& v, RecordOf<BinaryChildren> auto& r) {
    // Two required ids, with left listed before right.
    return v.record("BinaryChildren", required("left", r.left), required("right", r.right));
}

decltype(auto) describe(auto& v, RecordOf<MultiwaySplit> auto& r) {
    // MultiwaySplit is a plain record, not a tagged variant, so split_type is an ordinary required
    // member listed here rather than a tag taken from a kTag.
    return v.record("MultiwaySplit", required("split_type", r.split_type), required("feature_index", r.feature_index),
                    required("feature_name", r.feature_name), required("comparison_dtype", r.comparison_dtype));
}

decltype(auto) describe(auto& v, RecordOf<MultiwayBranch> auto& r) {
    // bin is a std::uint16_t, so its number is read and written at that width, while child is a
    // full Uint.
    return v.record("MultiwayBranch", required("bin", r.bin), required("child", r.child));
}

// The two oblivious split variants list their bit members in opposite orders.
decltype(auto) describe(auto& v, RecordOf<ObliviousBooleanSplit> auto& r) {
    // The boolean form lists bit_when_false and then bit_when_true.
    return v.record("ObliviousBooleanSplit", required("feature_index", r.feature_index),
                    required("feature_name", r.feature_name), required("bit_when_false", r.bit_when_false),
                    required("bit_when_true", r.bit_when_true));
}

decltype(auto) describe(auto& v, RecordOf<ObliviousThresholdSplit> auto& r) {
    // The threshold form lists bit_when_true before bit_when_false, the reverse of the boolean
    // form. Swapping them here would change the member order of every written threshold level.
    return v.record("ObliviousThresholdSplit", required("feature_index", r.feature_index),
                    required("feature_name", r.feature_name), required("operator", r.operator_text),
                    required("threshold_bin", r.threshold_bin),
                    null_when_absent("threshold_upper_bound", r.threshold_upper_bound),
                    required("comparison_dtype", r.comparison_dtype), required("bit_when_true", r.bit_when_true),
                    required("bit_when_false", r.bit_when_false));
}

// --- Nodes, levels, trees ----------------------------------------------------

decltype(auto) describe(auto& v, RecordOf<BinaryBranchNode> auto& r) {
    // Each node alternative lists node_id and depth first and stats last. split is itself a tagged
    // variant, so it becomes a nested object led by split_type.
    return v.record("BinaryBranchNode", required("node_id", r.node_id), required("depth", r.depth),
                    required("split", r.split), required("children", r.children), required("stats", r.stats));
}

decltype(auto) describe(auto& v, RecordOf<LeafNode> auto& r) {
    // leaf is a LeafPayload, so it becomes a nested object led by prediction_kind.
    return v.record("LeafNode", required("node_id", r.node_id), required("depth", r.depth), required("leaf", r.leaf),
                    required("stats", r.stats));
}

decltype(auto) describe(auto& v, RecordOf<MultiwayBranchNode> auto& r) {
    // branches is an array of MultiwayBranch objects, and unmatched_leaf is required, so every
    // multiway node carries a second payload besides its branches.
    return v.record("MultiwayBranchNode", required("node_id", r.node_id), required("depth", r.depth),
                    required("split", r.split), required("branches", r.branches),
                    required("unmatched_leaf", r.unmatched_leaf), required("stats", r.stats));
}

decltype(auto) describe(auto& v, RecordOf<ObliviousLevel> auto& r) {
    // level is a Uint, and split is an ObliviousSplit object led by split_type.
    return v.record("ObliviousLevel", required("level", r.level), required("split", r.split),
                    required("stats", r.stats));
}

decltype(auto) describe(auto& v, RecordOf<LeafIndexing> auto& r) {
    // Both indexing texts are required, and they are carried as written rather than checked here.
    return v.record("LeafIndexing", required("bit_order", r.bit_order), required("index_formula", r.index_formula));
}

decltype(auto) describe(auto& v, RecordOf<IndexedLeaf> auto& r) {
    // leaf_index is listed before the payload and its stats, the same payload-then-stats order
    // that LeafNode uses.
    return v.record("IndexedLeaf", required("leaf_index", r.leaf_index), required("leaf", r.leaf),
                    required("stats", r.stats));
}

decltype(auto) describe(auto& v, RecordOf<NodeTree> auto& r) {
    // The visitor writes the representation tag ahead of tree_id, and nodes is an array of objects
    // each led by kind.
    return v.record("NodeTree", required("tree_id", r.tree_id), required("weight", r.weight),
                    required("root_node_id", r.root_node_id), required("nodes", r.nodes));
}

decltype(auto) describe(auto& v, RecordOf<ObliviousTree> auto& r) {
    // levels and leaves are arrays, while leaf_indexing is a single nested object placed between
    // them.
    return v.record("ObliviousTree", required("tree_id", r.tree_id), required("weight", r.weight),
                    required("depth", r.depth), required("levels", r.levels),
                    required("leaf_indexing", r.leaf_indexing), required("leaves", r.leaves));
}

// --- Model section -----------------------------------------------------------

decltype(auto) describe(auto& v, RecordOf<Aggregation> auto& r) {
    // tree_weights is always written, even when empty, whereas base_score disappears when it holds
    // no value.
    return v.record("Aggregation", required("kind", r.kind), required("tree_weights", r.tree_weights),
                    required("normalize_by_weight_sum", r.normalize_by_weight_sum),
                    omitted_when_absent("base_score", r.base_score));
}

decltype(auto) describe(auto& v, RecordOf<ModelSection> auto& r) {
    // ModelSection carries its own representation text next to the per-tree representation tags;
    // nothing in this description ties the two together.
    return v.record("ModelSection", required("algorithm", r.algorithm), required("task", r.task),
                    required("tree_type", r.tree_type), required("representation", r.representation),
                    required("num_features", r.num_features), required("num_outputs", r.num_outputs),
                    required("supports_missing", r.supports_missing),
                    required("supports_categorical", r.supports_categorical),
                    required("is_ensemble", r.is_ensemble), required("trees", r.trees),
                    required("aggregation", r.aggregation));
}

// --- Producer, schemas, options ----------------------------------------------

decltype(auto) describe(auto& v, RecordOf<ProducerMetadata> auto& r) {
    // All four producer texts are required, so a reader needs each one.
    return v.record("ProducerMetadata", required("library", r.library),
                    required("library_version", r.library_version), required("language", r.language),
                    required("platform", r.platform));
}

decltype(auto) describe(auto& v, RecordOf<InputFeature> auto& r) {
    // index comes first so that each feature object opens with its position.
    return v.record("InputFeature", required("index", r.index), required("name", r.name), required("dtype", r.dtype),
                    required("logical_type", r.logical_type), required("nullable", r.nullable));
}

decltype(auto) describe(auto& v, RecordOf<InputSchema> auto& r) {
    // feature_count and the features array are listed separately; this description does not check
    // that they agree.
    return v.record("InputSchema", required("feature_count", r.feature_count), required("features", r.features),
                    required("ordering", r.ordering), required("input_tensor_layout", r.input_tensor_layout),
                    required("accepts_feature_names", r.accepts_feature_names));
}

decltype(auto) describe(auto& v, RecordOf<OutputField> auto& r) {
    // shape is an array of Uint.
    return v.record("OutputField", required("name", r.name), required("kind", r.kind), required("shape", r.shape),
                    required("dtype", r.dtype));
}

decltype(auto) describe(auto& v, RecordOf<OutputSchema> auto& r) {
    // class_order is the only optional member of the output schema, and it is omitted rather than
    // nulled.
    return v.record("OutputSchema", required("raw_outputs", r.raw_outputs),
                    required("final_outputs", r.final_outputs), omitted_when_absent("class_order", r.class_order));
}

decltype(auto) describe(auto& v, RecordOf<BoolEncoding> auto& r) {
    return v.record("BoolEncoding", required("false_values", r.false_values),
                    required("true_values", r.true_values));
}

decltype(auto) describe(auto& v, RecordOf<TieBreaking> auto& r) {
    return v.record("TieBreaking", required("classification", r.classification), required("argmax", r.argmax));
}

decltype(auto) describe(auto& v, RecordOf<Determinism> auto& r) {
    return v.record("Determinism", required("guaranteed", r.guaranteed), required("notes", r.notes));
}

decltype(auto) describe(auto& v, RecordOf<InferenceOptions> auto& r) {
    return v.record("InferenceOptions", required("numeric_precision", r.numeric_precision),
                    required("threshold_comparison", r.threshold_comparison), required("nan_policy", r.nan_policy),
                    required("bool_encoding", r.bool_encoding), required("tie_breaking", r.tie_breaking),
                    required("determinism", r.determinism));
}

// --- Preprocessing and postprocessing ----------------------------------------

decltype(auto) describe(auto& v, RecordOf<NumericBinBoundary> auto& r) {
    // NumericBinBoundary comes from data/binning.h and is described here like any document record,
    // with bin before upper_bound.
    return v.record("NumericBinBoundary", required("bin", r.bin), required("upper_bound", r.upper_bound));
}

decltype(auto) describe(auto& v, RecordOf<NumericFeatureBinning> auto& r) {
    return v.record("NumericFeatureBinning", required("feature_index", r.feature_index),
                    required("boundaries", r.boundaries));
}

decltype(auto) describe(auto& v, RecordOf<BinaryFeatureBinning> auto& r) {
    // The binary form has no members beyond feature_index and its kind tag.
    return v.record("BinaryFeatureBinning", required("feature_index", r.feature_index));
}

decltype(auto) describe(auto& v, RecordOf<NumericBinning> auto& r) {
    // features is an array of FeatureBinning objects, each led by kind.
    return v.record("NumericBinning", required("kind", r.kind), required("features", r.features));
}

decltype(auto) describe(auto& v, RecordOf<PreprocessingSection> auto& r) {
    return v.record("PreprocessingSection", required("included_in_model", r.included_in_model),
                    required("numeric_binning", r.numeric_binning), required("notes", r.notes));
}

// IdentityStep has no members, so record receives only the name and the object holds just its op
// tag. The parameter is unnamed because nothing is read from it.
decltype(auto) describe(auto& v, RecordOf<IdentityStep> auto&) { return v.record("IdentityStep"); }

decltype(auto) describe(auto& v, RecordOf<MapClassIndexToLabelStep> auto& r) {
    // labels are doubles, matching the type of class_order in OutputSchema.
    return v.record("MapClassIndexToLabelStep", required("labels", r.labels));
}

decltype(auto) describe(auto& v, RecordOf<PostprocessingSection> auto& r) {
    return v.record("PostprocessingSection", required("raw_output_kind", r.raw_output_kind),
                    required("steps", r.steps));
}

// --- Training metadata, integrity, root --------------------------------------

decltype(auto) describe(auto& v, RecordOf<TrainingMetadata> auto& r) {
    // The first six members are required; omitted_when_absent asserts at compile time that each of
    // the twelve after them is a std::optional field of TrainingMetadata.
    return v.record("TrainingMetadata", required("algorithm", r.algorithm), required("task", r.task),
                    required("tree_type", r.tree_type), required("criterion", r.criterion),
                    required("canaries", r.canaries), required("compute_oob", r.compute_oob),
                    omitted_when_absent("max_depth", r.max_depth),
                    omitted_when_absent("min_samples_split", r.min_samples_split),
                    omitted_when_absent("min_samples_leaf", r.min_samples_leaf),
                    omitted_when_absent("n_trees", r.n_trees), omitted_when_absent("max_features", r.max_features),
                    omitted_when_absent("seed", r.seed), omitted_when_absent("oob_score", r.oob_score),
                    omitted_when_absent("class_labels", r.class_labels),
                    omitted_when_absent("learning_rate", r.learning_rate),
                    omitted_when_absent("bootstrap", r.bootstrap),
                    omitted_when_absent("top_gradient_fraction", r.top_gradient_fraction),
                    omitted_when_absent("other_gradient_fraction", r.other_gradient_fraction));
}

decltype(auto) describe(auto& v, RecordOf<Compatibility> auto& r) {
    return v.record("Compatibility", required("minimum_runtime_version", r.minimum_runtime_version),
                    required("required_capabilities", r.required_capabilities));
}

decltype(auto) describe(auto& v, RecordOf<IntegritySection> auto& r) {
    // serialization comes first, then canonical_json, then the nested compatibility object.
    return v.record("IntegritySection", required("serialization", r.serialization),
                    required("canonical_json", r.canonical_json), required("compatibility", r.compatibility));
}

decltype(auto) describe(auto& v, RecordOf<ModelPackageIr> auto& r) {
    // All eleven sections of the root are required, and ir_version leads the object.
    return v.record("ModelPackageIr", required("ir_version", r.ir_version), required("format_name", r.format_name),
                    required("producer", r.producer), required("model", r.model),
                    required("input_schema", r.input_schema), required("output_schema", r.output_schema),
                    required("inference_options", r.inference_options), required("preprocessing", r.preprocessing),
                    required("postprocessing", r.postprocessing),
                    required("training_metadata", r.training_metadata), required("integrity", r.integrity));
}

}  // namespace kestrune::ir
