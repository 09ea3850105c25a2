// train_classifier: one classification tree over a binned table.
//
//   1. Prepare the targets (class labels and per-row class indices); an empty
//      or non-finite target fails here, before any growth.
//   2. The working row list is 0..n-1, partitioned in place as the tree grows.
//   3. Grow by tree type: binary trees (Cart, Randomized), multiway trees
//      (Id3, C45) or an oblivious tree; only the oblivious grower can fail
//      (ObliviousTreeTooDeep).
//   4. Record the feature preprocessing of the table and its shape.
// The overload with a class list indexes targets by that list instead of the
// table's own distinct targets (forest members share their whole table's
// classes); zero counts of absent classes change neither impurity nor the
// majority rule, so the tree's splits are the same either way.
// With threads > 1 candidate features are scored on the caller's pool; the
// tree is identical for every thread count.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "core/train_config.h"
#include "core/tree/learner_error.h"
#include "core/tree/partition.h"
#include "core/tree/tree_model.h"
#include "data/table_access.h"

namespace kestrune {

std::expected<DecisionTreeClassifier, ClassificationTreeError> train_classifier(const TableAccess& table,
                                                                                TreeType tree_type,
                                                                                Criterion criterion,
                                                                                std::size_t threads,
                                                                                const LearnerOptions& options);
std::expected<DecisionTreeClassifier, ClassificationTreeError> train_classifier(
    const TableAccess& table, TreeType tree_type, Criterion criterion, std::size_t threads,
    const LearnerOptions& options, std::span<const double> class_labels);

// What every classification grower reads; lives for one training call.
struct ClassificationGrowth {
    const TableAccess& table;
    std::span<const std::uint32_t> class_of_row;
    std::size_t n_classes;
    TreeType tree_type;
    Criterion criterion;  // Gini or Entropy
    std::size_t threads;
    const LearnerOptions& options;
};

struct HistogramCounters;

// Each grower takes the full row list 0..n-1 and partitions it in place.
// `counters`, when given, receives what the binary growth's histograms cost.
TreeStructure grow_binary_classification_tree(const ClassificationGrowth& growth, std::vector<RowIndex>& rows,
                                              HistogramCounters* counters = nullptr);
TreeStructure grow_multiway_classification_tree(const ClassificationGrowth& growth, std::vector<RowIndex>& rows);
// Fails when a level would hold more leaves than fit the memory bound.
std::expected<TreeStructure, ObliviousTreeTooDeep> grow_oblivious_classification_tree(const ClassificationGrowth& growth,
                                                                                      std::vector<RowIndex>& rows);

}  // namespace kestrune
