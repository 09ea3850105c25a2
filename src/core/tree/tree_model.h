// Trained classification trees and their row predictors. This is the only
// tree header that models, ensembles, export and the runtime include.
//
// A Standard tree keeps its nodes in one array in post-order (the root is
// last): Leaf, BinarySplit (left when a binary feature is false or the bin is
// <= threshold_bin) and MultiwaySplit (one child per bin seen in training, a
// fallback class for other bins). An Oblivious tree keeps one (feature,
// threshold) test per level and 2^levels leaves indexed by the tests' outcome
// bits, most significant first.
// Prediction reads only binned_value of the given table, which must be binned
// with the tree's feature_preprocessing (an inference table) or be a training
// table. Immutable after training; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/model/training_metadata.h"
#include "core/train_config.h"
#include "data/binning.h"
#include "data/table_access.h"

namespace kestrune {

using ClassCounts = std::vector<std::uint64_t>;

struct TreeNode {
    struct Leaf {
        std::size_t class_index;
        std::uint64_t sample_count;
        ClassCounts class_counts;
        bool operator==(const Leaf&) const = default;
    };
    struct BinarySplit {
        std::size_t feature_index;
        std::uint16_t threshold_bin;
        std::size_t left_child;
        std::size_t right_child;
        std::uint64_t sample_count;
        double impurity;
        double gain;
        ClassCounts class_counts;
        bool operator==(const BinarySplit&) const = default;
    };
    struct Branch {
        std::uint16_t bin;
        std::size_t child;
        bool operator==(const Branch&) const = default;
    };
    struct MultiwaySplit {
        std::size_t feature_index;
        std::vector<Branch> branches;  // ascending by bin
        std::size_t fallback_class;
        std::uint64_t sample_count;
        double impurity;
        double gain;
        ClassCounts class_counts;
        bool operator==(const MultiwaySplit&) const = default;
    };

    std::variant<Leaf, BinarySplit, MultiwaySplit> kind;
    bool operator==(const TreeNode&) const = default;
};

struct ObliviousLevel {
    std::size_t feature_index;
    std::uint64_t sample_count;  // the training table's row count, on every level
    double impurity;             // impurity of all training rows, on every level
    double gain;
    std::uint16_t threshold_bin;  // 0 for a binary feature
    bool operator==(const ObliviousLevel&) const = default;
};

struct TreeStructure {
    struct Standard {
        std::vector<TreeNode> nodes;
        std::size_t root;
        bool operator==(const Standard&) const = default;
    };
    struct Oblivious {
        std::vector<ObliviousLevel> levels;
        std::vector<std::size_t> leaf_class_indices;  // 2^levels entries each
        std::vector<std::uint64_t> leaf_sample_counts;
        std::vector<ClassCounts> leaf_class_counts;
        bool operator==(const Oblivious&) const = default;
    };

    std::variant<Standard, Oblivious> kind;
    bool operator==(const TreeStructure&) const = default;
};

struct DecisionTreeClassifier {
    TreeType tree_type;
    Criterion criterion;  // Gini or Entropy
    LearnerOptions options;
    std::vector<double> class_labels;  // ascending in the total order
    TreeStructure structure;
    std::vector<FeaturePreprocessing> feature_preprocessing;  // one per real feature
    std::size_t n_features;
    std::size_t canaries;

    std::size_t n_classes() const { return class_labels.size(); }
    // Class index of the leaf (or multiway fallback) a row reaches.
    std::size_t predict_class_index(const TableAccess& table, std::size_t row) const;
    double predict_row(const TableAccess& table, std::size_t row) const;
    std::vector<double> predict_proba_row(const TableAccess& table, std::size_t row) const;
    // The same probabilities written into `out` (n_classes() entries), for
    // callers that fill one preallocated matrix row by row.
    void predict_proba_row_into(const TableAccess& table, std::size_t row, std::span<double> out) const;
    // The class counts of the leaf (or multiway fallback) a row reaches: what
    // predict_proba_row normalises, without allocating (forests sum many).
    const ClassCounts& leaf_class_counts(const TableAccess& table, std::size_t row) const;
    TrainingMetadata training_metadata() const;

    bool operator==(const DecisionTreeClassifier&) const = default;
};

// Counts divided by their sum; all zeros when the sum is 0.
std::vector<double> normalized_counts(const ClassCounts& counts);

}  // namespace kestrune
