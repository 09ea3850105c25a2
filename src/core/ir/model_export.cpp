/*
 * Builds the model document for a trained Model. A facts_of overload per family gathers the tree
 * definitions, task, tree type, algorithm and aggregation. model_to_ir derives the representation
 * from those facts and fills every other section from the model's preprocessing list, class labels
 * and training metadata. The section helpers combine fixed texts with values read from the
 * preprocessing list or the labels. States no model can reach, such as an ensemble nested in an
 * ensemble, end in internal_fault.
 */
#include "core/ir/model_export.h"

#include <cassert>
#include <cstdlib>
#include <string>
#include <variant>

#include "core/model/inference_table.h"
#include "core/tree/tree_ir.h"

namespace kestrune {
namespace {

// States no trained or imported model can reach.
[[noreturn]] void internal_fault([[maybe_unused]] const char* what) {
    // assert shows the message when asserts are compiled in; std::abort keeps the function
    // noreturn when they are compiled out.
    assert(false && what);
    std::abort();
}

// ---- Per family: trees, task, tree type, aggregation ----

struct FamilyFacts {
    // One definition per tree, in the model's own member order. model_to_ir moves this list into
    // the document's model section.
    std::vector<ir::TreeDefinition> trees;
    Task task;
    TreeType tree_type;
    bool regression_tree;  // a single DecisionTreeRegressor: its own split capability
    TrainAlgorithm algorithm;
    // Ensembles fill this after their trees, because the weight list is sized by the tree count.
    ir::Aggregation aggregation;
};

// Forest members must be single trees. Any other kind would be an ensemble nested in an ensemble,
// which aborts.
ir::TreeDefinition member_tree_ir(const Model& member) {
    return std::visit(
        [](const auto& m) -> ir::TreeDefinition {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, DecisionTreeClassifier> || std::is_same_v<T, DecisionTreeRegressor>) {
                return to_ir_tree(m);
            } else {
                internal_fault("internal error: entered unreachable code: ensemble IR expands into member trees");
            }
        },
        member.kind);
}

// A single tree gets the weight list [1.0] and no base score.
ir::Aggregation single_tree_aggregation() { return {"identity_single_tree", {1.0}, true, std::nullopt}; }

FamilyFacts facts_of(const DecisionTreeClassifier& tree) {
    return {{to_ir_tree(tree)}, Task::Classification, tree.tree_type, false, TrainAlgorithm::Dt,
            single_tree_aggregation()};
}

FamilyFacts facts_of(const DecisionTreeRegressor& tree) {
    return {{to_ir_tree(tree)}, Task::Regression, tree.tree_type, true, TrainAlgorithm::Dt,
            single_tree_aggregation()};
}

// Every member is weighted 1.0, so a forest of 3 trees gets [1.0, 1.0, 1.0]. Classification
// averages class probabilities; regression averages the values.
FamilyFacts facts_of(const RandomForest& forest) {
    FamilyFacts facts{{}, forest.task, forest.tree_type, false, TrainAlgorithm::Rf, {}};
    facts.trees.reserve(forest.trees.size());
    for (const Model& member : forest.trees) facts.trees.push_back(member_tree_ir(member));
    const bool classification = forest.task == Task::Classification;
    facts.aggregation = {classification ? "average_class_probabilities" : "average",
                         std::vector<double>(forest.trees.size(), 1.0), true, std::nullopt};
    return facts;
}

// Members are always regressors, even for classification, whose raw sum goes through a sigmoid.
// Weights and base score are copied from the model instead of being set to 1.0, and the flag a
// forest sets to true is false here.
FamilyFacts facts_of(const GradientBoostedTrees& boosted) {
    FamilyFacts facts{{}, boosted.task, boosted.tree_type, false, TrainAlgorithm::Gbm, {}};
    facts.trees.reserve(boosted.trees.size());
    for (const DecisionTreeRegressor& member : boosted.trees) facts.trees.push_back(to_ir_tree(member));
    const bool classification = boosted.task == Task::Classification;
    facts.aggregation = {classification ? "sum_tree_outputs_then_sigmoid" : "sum_tree_outputs", boosted.tree_weights,
                         false, boosted.base_score};
    return facts;
}

// The first tree's own variant decides. For example, a forest whose first tree is an ObliviousTree
// reports oblivious whatever its tree type says. Only an empty tree list falls back to the tree
// type.
std::string representation_of(const FamilyFacts& facts) {
    if (!facts.trees.empty()) {
        return std::holds_alternative<ir::NodeTree>(facts.trees.front()) ? ir::NodeTree::kTag
                                                                          : ir::ObliviousTree::kTag;
    }
    return facts.tree_type == TreeType::Oblivious ? ir::ObliviousTree::kTag : ir::NodeTree::kTag;
}

// ---- Document sections with their fixed texts ----

ir::InputSchema input_schema(const std::vector<FeaturePreprocessing>& preprocessing) {
    // Features are declared in index order under generated default names. Binary preprocessing
    // maps to bool/boolean, and every other kind maps to float64/numeric.
    ir::InputSchema schema{preprocessing.size(), {}, "strict_index_order", "row_major", false};
    schema.features.reserve(preprocessing.size());
    for (std::size_t j = 0; j < preprocessing.size(); ++j) {
        const bool binary = preprocessing[j].is_binary();
        schema.features.push_back({j, default_feature_name(j), binary ? "bool" : "float64",
                                   binary ? "boolean" : "numeric", false});
    }
    return schema;
}

// With labels, the raw output is a uint64 class index and the final output a float64 class label,
// with class_order set to the labels. Without labels, both outputs are float64 regression values.
ir::OutputSchema output_schema(const std::optional<std::vector<double>>& labels) {
    if (labels) {
        return {{{"class_index", "class_index", {}, "uint64"}}, {{"predicted_class", "class_label", {}, "float64"}},
                labels};
    }
    return {{{"value", "regression_value", {}, "float64"}}, {{"prediction", "value", {}, "float64"}}, std::nullopt};
}

// check_document in model_import.cpp requires exactly "leq_left_gt_right" and "not_supported".
// Changing these texts here would make exported documents fail import.
ir::InferenceOptions inference_options() {
    return {"float64",
            "leq_left_gt_right",
            "not_supported",
            {{"0", "false"}, {"1", "true"}},
            {"lowest_class_index", "first_max_index"},
            {true, "Inference is deterministic when the serialized preprocessing artifacts are applied before split "
                   "evaluation."}};
}

ir::PreprocessingSection preprocessing_section(const std::vector<FeaturePreprocessing>& preprocessing) {
    ir::PreprocessingSection section{true, {"rank_bin_128", {}},
                                     "Numeric features use serialized training-time rank bins. Binary features are "
                                     "serialized as booleans. Missing values and categorical encodings are not "
                                     "implemented in IR v1."};
    section.numeric_binning.features.reserve(preprocessing.size());
    for (std::size_t j = 0; j < preprocessing.size(); ++j) {
        // One entry per feature, in index order. Numeric features carry their training bin
        // boundaries; every other kind becomes a binary entry holding only its index.
        if (const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&preprocessing[j].kind)) {
            section.numeric_binning.features.push_back(ir::NumericFeatureBinning{j, numeric->bin_boundaries});
        } else {
            section.numeric_binning.features.push_back(ir::BinaryFeatureBinning{j});
        }
    }
    return section;
}

ir::PostprocessingSection postprocessing_section(const std::optional<std::vector<double>>& labels) {
    if (labels) return {"class_index", {ir::MapClassIndexToLabelStep{*labels}}};
    return {"regression_value", {ir::IdentityStep{}}};
}

ir::IntegritySection integrity_section(const FamilyFacts& facts, const std::string& representation,
                                       const std::vector<FeaturePreprocessing>& preprocessing) {
    // Capabilities come in this order: the representation, rank-bin preprocessing, the split kind,
    // boolean_features once at most (the break stops after the first binary feature), then the
    // leaf kind.
    std::vector<std::string> capabilities{representation, "training_rank_bin_128"};
    // Id3 and C45 claim multiway splits unless the model is a single regressor tree. Every other
    // case claims threshold splits.
    const bool multiway =
        !facts.regression_tree && (facts.tree_type == TreeType::Id3 || facts.tree_type == TreeType::C45);
    capabilities.emplace_back(multiway ? "binned_multiway_splits" : "numeric_bin_threshold_splits");
    for (const FeaturePreprocessing& entry : preprocessing) {
        if (entry.is_binary()) {
            capabilities.emplace_back("boolean_features");
            break;
        }
    }
    capabilities.emplace_back(facts.task == Task::Classification ? "class_index_leaves" : "regression_value_leaves");
    return {"json", true, {"1.0.0", std::move(capabilities)}};
}

}  // namespace

ir::ModelPackageIr model_to_ir(const Model& model) {
    // The variant visit picks each family's overload at compile time, so a Model kind without a
    // facts_of overload does not compile.
    FamilyFacts facts = std::visit([](const auto& m) { return facts_of(m); }, model.kind);
    const std::string representation = representation_of(facts);
    // Labels are requested only for classification. A classification model that returns none is
    // treated as unreachable and aborts.
    const std::optional<std::vector<double>> labels =
        facts.task == Task::Classification ? model.class_labels() : std::nullopt;
    if (facts.task == Task::Classification && !labels) internal_fault("classification IR requires class labels");
    const std::vector<FeaturePreprocessing>& preprocessing = model.feature_preprocessing();

    ir::ModelPackageIr document;
    document.ir_version = "1.0.0";
    document.format_name = "kestrune-ir";
    document.producer = {"kestrune-core", "0.1.0", "cpp", "x86_64"};
    document.integrity = integrity_section(facts, representation, preprocessing);
    // Fields are positional in the model record's order. The last boolean is true for forests and
    // boosting and false for a single tree. The trees and aggregation are moved out of facts,
    // which is not used again.
    document.model = {std::string(to_text(facts.algorithm)),
                      std::string(to_text(facts.task)),
                      std::string(to_text(facts.tree_type)),
                      representation,
                      preprocessing.size(),
                      1,
                      false,
                      false,
                      facts.algorithm != TrainAlgorithm::Dt,
                      std::move(facts.trees),
                      std::move(facts.aggregation)};
    document.input_schema = input_schema(preprocessing);
    document.output_schema = output_schema(labels);
    document.inference_options = inference_options();
    document.preprocessing = preprocessing_section(preprocessing);
    document.postprocessing = postprocessing_section(labels);
    // Import reads its criterion and hyperparameters back from this copied metadata.
    document.training_metadata = model.training_metadata();
    return document;
}

}  // namespace kestrune
