/*
 * Rebuilds a trained Model from a parsed model document. model_from_ir first checks the version,
 * format, inference options and enumerated texts. It then turns the preprocessing section into one
 * entry per feature, takes class labels from the output schema or the training metadata, and
 * dispatches on the algorithm to one tree, a forest or a boosted ensemble. Every tree goes through
 * single_model_from_ir_parts, which checks its representation against the task and tree type
 * before converting it. Each step returns the first failure as an IrError.
 */
#include "core/ir/model_import.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>
#include <variant>

namespace kestrune {
namespace {

constexpr const char* kIrVersion = "1.0.0";
constexpr const char* kFormatName = "kestrune-ir";

// Wraps any IrError alternative in std::unexpected, so each check can return its failure in a
// single line.
template <class Variant>
std::unexpected<IrError> fail(Variant variant) {
    return std::unexpected(IrError{std::move(variant)});
}

std::unexpected<IrError> invalid_options(std::string detail) {
    return fail(IrError::InvalidInferenceOptions{std::move(detail)});
}

std::unexpected<IrError> invalid_node(std::string detail) { return fail(IrError::InvalidTreeNode{std::move(detail)}); }

// Every criterion text a model may record, "second_order" included (boosting
// reports it; training never accepts it as an input).
std::optional<Criterion> parse_recorded_criterion(std::string_view text) {
    if (text == to_text(Criterion::SecondOrder)) return Criterion::SecondOrder;
    return parse_criterion(text);
}

// The document-level facts a model is assembled from.
struct DocumentFacts {
    TrainAlgorithm algorithm;
    Task task;
    TreeType tree_type;
    Criterion criterion;
};

// Checks run in a fixed order and stop at the first failure; for example, a document with a wrong
// version and a wrong format reports only the version. The missing-value and categorical flags,
// threshold comparison and NaN policy must match what model_export writes. The algorithm, task,
// tree type and criterion texts must parse back into their enums.
std::expected<DocumentFacts, IrError> check_document(const ir::ModelPackageIr& document) {
    if (document.ir_version != kIrVersion) return fail(IrError::UnsupportedIrVersion{document.ir_version});
    if (document.format_name != kFormatName) return fail(IrError::UnsupportedFormat{document.format_name});
    if (document.model.supports_missing) return invalid_options("missing values are not supported in IR v1");
    if (document.model.supports_categorical) return invalid_options("categorical features are not supported in IR v1");
    const ir::InferenceOptions& options = document.inference_options;
    if (options.threshold_comparison != "leq_left_gt_right") {
        return invalid_options("unsupported threshold comparison '" + options.threshold_comparison + "'");
    }
    if (options.nan_policy != "not_supported") {
        return invalid_options("unsupported nan policy '" + options.nan_policy + "'");
    }
    const auto algorithm = parse_train_algorithm(document.model.algorithm);
    if (!algorithm) return fail(IrError::UnsupportedAlgorithm{document.model.algorithm});
    const auto task = parse_task(document.model.task);
    if (!task) return fail(IrError::UnsupportedTask{document.model.task});
    const auto tree_type = parse_tree_type(document.model.tree_type);
    if (!tree_type) return fail(IrError::UnsupportedTreeType{document.model.tree_type});
    const std::string& criterion_text = document.training_metadata.criterion;
    const auto criterion = parse_recorded_criterion(criterion_text);
    if (!criterion) return invalid_options("unsupported criterion '" + criterion_text + "'");
    return DocumentFacts{*algorithm, *task, *tree_type, *criterion};
}

const char* representation_text(const ir::TreeDefinition& tree) {
    return std::holds_alternative<ir::NodeTree>(tree) ? ir::NodeTree::kTag : ir::ObliviousTree::kTag;
}

// Oblivious trees are exactly the oblivious tree type's; node trees belong to
// every other classification type, and to the two binary regression types
// (regression grows no multiway trees).
bool representation_fits(Task task, TreeType tree_type, const ir::TreeDefinition& tree) {
    const bool oblivious = std::holds_alternative<ir::ObliviousTree>(tree);
    if (tree_type == TreeType::Oblivious) return oblivious;
    if (task == Task::Classification) return !oblivious;
    // For example, a regression NodeTree with the Id3 type fails, and so does an ObliviousTree
    // under any non-oblivious type.
    return !oblivious && (tree_type == TreeType::Cart || tree_type == TreeType::Randomized);
}

// Falls back to the feature count, raised to 1 so a zero-feature model still gets a usable value:
// 0 features give 1, and 12 give 12.
std::uint64_t default_max_features(std::uint64_t feature_count) { return std::max<std::uint64_t>(feature_count, 1); }

// Each member is converted as a standalone tree with the forest's task and shared settings. The
// first failing member's error is returned unchanged.
std::expected<Model, IrError> forest_from_ir(const ir::ModelPackageIr& document, const DocumentFacts& facts,
                                             const IrTreeSettings& settings,
                                             const std::optional<std::vector<double>>& labels) {
    std::vector<Model> members;
    members.reserve(document.model.trees.size());
    for (const ir::TreeDefinition& tree : document.model.trees) {
        auto member = single_model_from_ir_parts(facts.task, settings, labels, tree);
        if (!member) return std::unexpected(member.error());
        members.push_back(std::move(*member));
    }
    // Forest prediction, labels and metadata all start from the first tree.
    if (members.empty()) return invalid_node("a random forest needs at least one tree");
    const TrainingMetadata& metadata = document.training_metadata;
    return Model{RandomForest{
        .trees = std::move(members),
        .task = facts.task,
        .tree_type = facts.tree_type,
        .criterion = facts.criterion,
        .max_features = metadata.max_features.value_or(default_max_features(settings.n_features)),
        .seed = metadata.seed,
        .compute_oob = metadata.compute_oob,
        .oob_score = metadata.oob_score,
        .n_features = settings.n_features,
        .feature_preprocessing = settings.feature_preprocessing,
    }};
}

// Members are read as regression trees even for classification, because boosting sums raw scores.
// The std::get relies on the regression path producing a DecisionTreeRegressor.
std::expected<Model, IrError> boosting_from_ir(const ir::ModelPackageIr& document, const DocumentFacts& facts,
                                               const IrTreeSettings& settings,
                                               const std::optional<std::vector<double>>& labels) {
    std::vector<DecisionTreeRegressor> trees;
    trees.reserve(document.model.trees.size());
    for (const ir::TreeDefinition& tree : document.model.trees) {
        auto member = single_model_from_ir_parts(Task::Regression, settings, labels, tree);
        if (!member) return std::unexpected(member.error());
        trees.push_back(std::get<DecisionTreeRegressor>(std::move(member->kind)));
    }
    // Raw scores weigh tree i by weight i.
    const ir::Aggregation& aggregation = document.model.aggregation;
    // Weight i scales tree i, so the counts must match; for example, 3 weights for 4 trees fails
    // with "3 tree weights for 4 trees".
    if (aggregation.tree_weights.size() != trees.size()) {
        return invalid_node(std::to_string(aggregation.tree_weights.size()) + " tree weights for " +
                            std::to_string(trees.size()) + " trees");
    }
    // A classification ensemble maps sigmoid(raw) onto the smaller or the
    // larger of exactly two labels.
    std::optional<std::array<double, 2>> class_labels;
    if (facts.task == Task::Classification) {
        if (!labels) return fail(IrError::MissingClassLabels{});
        // Anything other than two labels fails; for example, [0, 1, 2] fails with "found 3". The
        // two labels keep the order the list gives them.
        if (labels->size() != 2) {
            return invalid_node("boosted classification needs 2 class labels, found " +
                                std::to_string(labels->size()));
        }
        class_labels = std::array<double, 2>{(*labels)[0], (*labels)[1]};
    }
    const TrainingMetadata& metadata = document.training_metadata;
    // Absent hyperparameters fall back to the library defaults. A missing base score becomes 0.0
    // and a missing bootstrap flag becomes false.
    return Model{GradientBoostedTrees{
        .trees = std::move(trees),
        .tree_weights = aggregation.tree_weights,
        .base_score = aggregation.base_score.value_or(0.0),
        .learning_rate = metadata.learning_rate.value_or(DEFAULT_LEARNING_RATE),
        .top_gradient_fraction = metadata.top_gradient_fraction.value_or(DEFAULT_TOP_GRADIENT_FRACTION),
        .other_gradient_fraction = metadata.other_gradient_fraction.value_or(DEFAULT_OTHER_GRADIENT_FRACTION),
        .max_features = metadata.max_features.value_or(default_max_features(settings.n_features)),
        .seed = metadata.seed,
        .task = facts.task,
        .tree_type = facts.tree_type,
        .bootstrap = metadata.bootstrap.value_or(false),
        .class_labels = class_labels,
        .n_features = settings.n_features,
        .canaries = settings.canaries,
        .feature_preprocessing = settings.feature_preprocessing,
    }};
}

}  // namespace

// Places each binning entry in the slot of its feature index, yielding one entry per schema
// feature in index order. Out-of-range indices fail before anything is allocated.
std::expected<std::vector<FeaturePreprocessing>, IrError> feature_preprocessing_from_ir(
    const ir::ModelPackageIr& document) {
    const ir::Uint n = document.input_schema.feature_count;
    const std::vector<ir::FeatureBinning>& entries = document.preprocessing.numeric_binning.features;
    const auto index_of = [](const ir::FeatureBinning& entry) {
        return std::visit([](const auto& e) { return e.feature_index; }, entry);
    };
    for (const ir::FeatureBinning& entry : entries) {
        const ir::Uint index = index_of(entry);
        if (index >= n) {
            // index + 1 would wrap to 0 at the largest Uint, so that value is reported as is. For
            // example, index 7 with 5 features reports 5 against 8.
            const ir::Uint declared = index == std::numeric_limits<ir::Uint>::max() ? index : index + 1;
            return fail(IrError::SchemaFeatureCountMismatch{n, declared});
        }
    }
    // Fewer entries than features leave a slot empty whatever they say; the
    // check comes before any allocation sized by the schema's own number.
    const std::unexpected<IrError> incomplete =
        fail(IrError::InvalidPreprocessing{"every feature must have a preprocessing entry"});
    if (n > entries.size()) return incomplete;
    std::vector<std::optional<FeaturePreprocessing>> slots(n);
    // A later entry for the same index replaces an earlier one. With exactly n entries, a
    // duplicate therefore leaves some slot empty, which the loop below reports.
    for (const ir::FeatureBinning& entry : entries) {
        if (const auto* numeric = std::get_if<ir::NumericFeatureBinning>(&entry)) {
            slots[numeric->feature_index] = FeaturePreprocessing{FeaturePreprocessing::Numeric{numeric->boundaries}};
        } else {
            slots[index_of(entry)] = FeaturePreprocessing{FeaturePreprocessing::Binary{}};
        }
    }
    std::vector<FeaturePreprocessing> out;
    out.reserve(n);
    for (auto& slot : slots) {
        if (!slot) return incomplete;
        out.push_back(std::move(*slot));
    }
    return out;
}

// output_schema's class_order takes precedence over the metadata's labels. model_from_ir treats
// the error returned when neither exists as "no labels".
std::expected<std::vector<double>, IrError> classification_labels(const ir::ModelPackageIr& document) {
    if (document.output_schema.class_order) return *document.output_schema.class_order;
    if (document.training_metadata.class_labels) return *document.training_metadata.class_labels;
    return fail(IrError::MissingClassLabels{});
}

// The representation check runs first, so a misplaced tree reports its representation text rather
// than a conversion error. Classification requires labels; regression ignores them.
std::expected<Model, IrError> single_model_from_ir_parts(Task task, const IrTreeSettings& settings,
                                                         const std::optional<std::vector<double>>& class_labels,
                                                         const ir::TreeDefinition& tree) {
    if (!representation_fits(task, settings.tree_type, tree)) {
        return fail(IrError::UnsupportedRepresentation{representation_text(tree)});
    }
    if (task == Task::Classification) {
        if (!class_labels) return fail(IrError::MissingClassLabels{});
        auto classifier = classifier_from_ir_tree(tree, settings, *class_labels);
        if (!classifier) return std::unexpected(classifier.error());
        return Model{std::move(*classifier)};
    }
    auto regressor = regressor_from_ir_tree(tree, settings);
    if (!regressor) return std::unexpected(regressor.error());
    return Model{std::move(*regressor)};
}

std::expected<Model, IrError> model_from_ir(ir::ModelPackageIr document) {
    const auto facts = check_document(document);
    if (!facts) return std::unexpected(facts.error());
    auto preprocessing = feature_preprocessing_from_ir(document);
    if (!preprocessing) return std::unexpected(preprocessing.error());

    const TrainingMetadata& metadata = document.training_metadata;
    // Options are rebuilt from the recorded depth and sample limits, using defaults where a limit
    // is absent. max_features is left unset and the seed is fixed at 0.
    LearnerOptions options;
    options.max_features = std::nullopt;
    options.max_depth = metadata.max_depth.value_or(DEFAULT_MAX_DEPTH);
    options.min_samples_split = metadata.min_samples_split.value_or(DEFAULT_MIN_SAMPLES_SPLIT);
    options.min_samples_leaf = metadata.min_samples_leaf.value_or(DEFAULT_MIN_SAMPLES_LEAF);
    options.seed = 0;
    const IrTreeSettings settings{facts->tree_type, facts->criterion, std::move(*preprocessing),
                                  document.input_schema.feature_count, options, metadata.canaries};
    std::optional<std::vector<double>> labels;
    // A missing-label error is dropped here. Whether labels are required is decided later, per
    // tree in single_model_from_ir_parts and in boosting_from_ir.
    if (auto found = classification_labels(document)) labels = std::move(*found);

    switch (facts->algorithm) {
        case TrainAlgorithm::Dt:
            // A single-tree document must hold exactly one tree; 0 or 2 trees fail with
            // TreeCountMismatch carrying that count.
            if (document.model.trees.size() != 1) return fail(IrError::TreeCountMismatch{document.model.trees.size()});
            return single_model_from_ir_parts(facts->task, settings, labels, document.model.trees.front());
        case TrainAlgorithm::Rf:
            return forest_from_ir(document, *facts, settings, labels);
        case TrainAlgorithm::Gbm:
            return boosting_from_ir(document, *facts, settings, labels);
    }
    // Reached only for an algorithm value the switch does not name.
    return fail(IrError::UnsupportedAlgorithm{document.model.algorithm});
}

}  // namespace kestrune
