/*
 * Trains one classification tree. Each train_classifier overload prepares targets, either from the
 * table's own values or against a given class list, and hands them to grow_classifier.
 * grow_classifier stops on a target error, lists every row and dispatches on the tree type to a
 * grower. It then packages the grown structure with the class labels, the table's preprocessing,
 * its feature count and its canaries. grow_binary_classification_tree plugs a
 * ClassificationLearner and a class-count HistogramSearch into the generic BinaryGrower.
 */
#include "core/tree/classifier.h"

#include <numeric>

#include "core/tree/class_targets.h"
#include "core/tree/classification_learner.h"
#include "core/tree/grow_binary.h"
#include "core/tree/histogram_search.h"

namespace kestrune {

namespace {

std::expected<DecisionTreeClassifier, ClassificationTreeError> grow_classifier(
    const TableAccess& table, TreeType tree_type, Criterion criterion, std::size_t threads,
    const LearnerOptions& options, std::expected<ClassTargets, ClassificationTreeError> targets) {
    // A target error returns before any row list or growth exists.
    if (!targets) return std::unexpected(targets.error());

    std::vector<RowIndex> rows(table.n_rows());
    // The identity list 0..n-1; the grower reorders it in place, so its order afterwards is not
    // row order.
    std::iota(rows.begin(), rows.end(), RowIndex{0});
    // The growth borrows targets->class_of_row, so targets must stay alive and unmoved until
    // growth ends.
    const ClassificationGrowth growth{table,     targets->class_of_row, targets->class_labels.size(), tree_type,
                                      criterion, threads,               options};
    TreeStructure structure;
    switch (tree_type) {
        case TreeType::Cart:
        case TreeType::Randomized:
            structure = grow_binary_classification_tree(growth, rows);
            break;
        case TreeType::Id3:
        case TreeType::C45:
            structure = grow_multiway_classification_tree(growth, rows);
            break;
        // The only grower here that can fail; its error is wrapped into ClassificationTreeError.
        case TreeType::Oblivious: {
            auto grown = grow_oblivious_classification_tree(growth, rows);
            if (!grown) return std::unexpected(ClassificationTreeError{grown.error()});
            structure = std::move(*grown);
            break;
        }
    }
    // The class labels are moved only now, after every grower has finished reading the targets.
    return DecisionTreeClassifier{tree_type,
                                  criterion,
                                  options,
                                  std::move(targets->class_labels),
                                  std::move(structure),
                                  capture_feature_preprocessing(table),
                                  table.n_features(),
                                  table.canaries()};
}

}  // namespace

TreeStructure grow_binary_classification_tree(const ClassificationGrowth& growth, std::vector<RowIndex>& rows,
                                              HistogramCounters* counters) {
    ClassificationLearner learner(growth.class_of_row, growth.n_classes, growth.criterion, growth.options);
    HistogramSearch<ClassCountStats> search(growth.table, ClassCountStats{growth.n_classes}, growth.class_of_row,
                                            growth.threads, growth.options.max_depth);
    // Only nodes and root are kept; root_canary_stop from the result is not used here.
    BinaryGrowthResult<TreeNode> grown =
        BinaryGrower(growth.table, growth.tree_type, growth.threads, growth.options, learner, search, rows).grow();
    // Copied after growth, so the counters cover every histogram built.
    if (counters) *counters = search.counters();
    return TreeStructure{TreeStructure::Standard{std::move(grown.nodes), grown.root}};
}

std::expected<DecisionTreeClassifier, ClassificationTreeError> train_classifier(const TableAccess& table,
                                                                                TreeType tree_type,
                                                                                Criterion criterion,
                                                                                std::size_t threads,
                                                                                const LearnerOptions& options) {
    return grow_classifier(table, tree_type, criterion, threads, options, prepare_class_targets(table));
}

std::expected<DecisionTreeClassifier, ClassificationTreeError> train_classifier(
    const TableAccess& table, TreeType tree_type, Criterion criterion, std::size_t threads,
    const LearnerOptions& options, std::span<const double> class_labels) {
    // The given list fixes the class indices, so absent classes keep zero counts.
    return grow_classifier(table, tree_type, criterion, threads, options,
                           prepare_class_targets(table, class_labels));
}

}  // namespace kestrune
