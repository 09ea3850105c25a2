#include "core/ensemble/forest.h"

#include <cstddef>
#include <span>
#include <variant>

#include "core/ensemble/class_votes.h"
#include "core/model/model.h"
#include "core/tree/tree_model.h"

namespace kestrune {
namespace {

// Probability rows of every table row, flat (n_rows x n_classes): each
// tree's rows summed in tree order, then divided by the tree count.
std::vector<double> summed_probabilities(const std::vector<Model>& trees, const TableAccess& table,
                                         std::size_t n_classes) {
    const std::size_t n = table.n_rows();
    std::vector<double> sums(n * n_classes, 0.0);
    for (const Model& member : trees) {
        const auto& tree = std::get<DecisionTreeClassifier>(member.kind);
        for (std::size_t r = 0; r < n; ++r) {
            add_leaf_probabilities(tree.leaf_class_counts(table, r),
                                   std::span<double>(sums).subspan(r * n_classes, n_classes));
        }
    }
    const double divisor = static_cast<double>(trees.size());
    for (double& value : sums) value /= divisor;
    return sums;
}

}  // namespace

std::vector<double> RandomForest::predict_table(const TableAccess& table) const {
    if (task == Task::Classification) {
        const std::vector<double> labels = *trees.front().class_labels();
        const std::size_t k = labels.size();
        const std::vector<double> probabilities = summed_probabilities(trees, table, k);
        std::vector<double> out(table.n_rows());
        for (std::size_t r = 0; r < out.size(); ++r) {
            out[r] = labels[winning_class(std::span<const double>(probabilities).subspan(r * k, k))];
        }
        return out;
    }
    // The first tree's values start the sum, so a lone -0.0 stays -0.0.
    std::vector<double> out = trees.front().predict_table(table);
    for (std::size_t t = 1; t < trees.size(); ++t) {
        const std::vector<double> values = trees[t].predict_table(table);
        for (std::size_t r = 0; r < out.size(); ++r) out[r] += values[r];
    }
    const double divisor = static_cast<double>(trees.size());
    for (double& value : out) value /= divisor;
    return out;
}

std::expected<std::vector<std::vector<double>>, PredictError> RandomForest::predict_proba_table(
    const TableAccess& table) const {
    if (task != Task::Classification) {
        return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
    }
    const std::size_t k = trees.front().class_labels()->size();
    const std::vector<double> probabilities = summed_probabilities(trees, table, k);
    std::vector<std::vector<double>> out(table.n_rows());
    for (std::size_t r = 0; r < out.size(); ++r) {
        out[r].assign(probabilities.begin() + static_cast<std::ptrdiff_t>(r * k),
                      probabilities.begin() + static_cast<std::ptrdiff_t>((r + 1) * k));
    }
    return out;
}

std::optional<std::vector<double>> RandomForest::class_labels() const {
    if (task != Task::Classification) return std::nullopt;
    return trees.front().class_labels();
}

TrainingMetadata RandomForest::training_metadata() const {
    TrainingMetadata metadata = trees.front().training_metadata();
    metadata.algorithm = to_text(TrainAlgorithm::Rf);
    metadata.canaries = 0;  // members train without canary columns
    metadata.n_trees = trees.size();
    metadata.max_features = max_features;
    metadata.seed = seed;
    metadata.oob_score = oob_score;
    metadata.compute_oob = compute_oob;
    metadata.learning_rate = std::nullopt;
    metadata.bootstrap = std::nullopt;
    metadata.top_gradient_fraction = std::nullopt;
    metadata.other_gradient_fraction = std::nullopt;
    return metadata;
}

bool RandomForest::operator==(const RandomForest& other) const = default;

}  // namespace kestrune
