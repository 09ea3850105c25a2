/*
 * Predicts with a trained forest. Regression averages the members' predicted values;
 * classification averages the members' leaf class probabilities and maps the winning column to its
 * label. Metadata starts from the first member's and overwrites the forest-level fields. Every
 * path reads trees.front(), so it relies on the forest never being empty.
 */
#include "core/ensemble/forest.h"

#include <cstddef>
#include <variant>

#include "core/ensemble/class_votes.h"
#include "core/model/model.h"
#include "core/tree/tree_model.h"

namespace kestrune {
namespace {

// Probability rows of every table row: each tree's rows summed into the
// matrix in tree order, then divided by the tree count. Members add straight
// from their leaf counts, so no per-row vector is built.
ProbabilityMatrix summed_probabilities(const std::vector<Model>& trees, const TableAccess& table,
                                       std::size_t n_classes) {
    ProbabilityMatrix sums = ProbabilityMatrix::zeros(table.n_rows(), n_classes);
    for (const Model& member : trees) {
        const auto& tree = std::get<DecisionTreeClassifier>(member.kind);
        for (std::size_t r = 0; r < sums.rows; ++r) {
            add_leaf_probabilities(tree.leaf_class_counts(table, r), sums.row(r));
        }
    }
    // Dividing once at the end turns the sums into mean probabilities: with 4 trees and a class-0
    // sum of 3.0, that cell becomes 0.75. A row whose every leaf was empty stays all zero.
    const double divisor = static_cast<double>(trees.size());
    for (double& value : sums.cells) value /= divisor;
    return sums;
}

}  // namespace

std::vector<double> RandomForest::predict_table(const TableAccess& table) const {
    if (task == Task::Classification) {
        // The first member's labels index the probability columns, because every member shares
        // that class list.
        const std::vector<double> labels = *trees.front().class_labels();
        const ProbabilityMatrix probabilities = summed_probabilities(trees, table, labels.size());
        std::vector<double> out(table.n_rows());
        // Each row's winning column maps back to its label, with the lowest column taken on ties.
        for (std::size_t r = 0; r < out.size(); ++r) out[r] = labels[winning_class(probabilities.row(r))];
        return out;
    }
    // The first tree's values start the sum, so a lone -0.0 stays -0.0.
    std::vector<double> out = trees.front().predict_table(table);
    for (std::size_t t = 1; t < trees.size(); ++t) {
        const std::vector<double> values = trees[t].predict_table(table);
        for (std::size_t r = 0; r < out.size(); ++r) out[r] += values[r];
    }
    // Three trees predicting 1, 2 and 6 for a row sum to 9 and average to 3.
    const double divisor = static_cast<double>(trees.size());
    for (double& value : out) value /= divisor;
    return out;
}

std::expected<ProbabilityMatrix, PredictError> RandomForest::predict_proba_table(const TableAccess& table) const {
    if (task != Task::Classification) {
        return std::unexpected(PredictError{PredictError::ProbabilityPredictionRequiresClassification{}});
    }
    return summed_probabilities(trees, table, trees.front().class_labels()->size());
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
    // The boosting-only fields are cleared, so a forest's metadata never carries values copied
    // from its member.
    metadata.learning_rate = std::nullopt;
    metadata.bootstrap = std::nullopt;
    metadata.top_gradient_fraction = std::nullopt;
    metadata.other_gradient_fraction = std::nullopt;
    return metadata;
}

bool RandomForest::operator==(const RandomForest& other) const = default;

}  // namespace kestrune
