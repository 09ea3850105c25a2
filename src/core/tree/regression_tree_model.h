// Trained regression trees (DecisionTreeRegressor) and their row predictor.
// Every regression tree of the system has this type: single trees, forest
// members and boosted trees alike.
//
// A Standard tree keeps its nodes in one array in post-order (the root is
// last): Leaf {value, sample_count, variance} and BinarySplit (left when a
// binary feature is false or the bin is <= threshold_bin). An Oblivious tree
// keeps one (feature, threshold) test per level and 2^levels leaves indexed by
// the tests' outcome bits, most significant first.
//
// Prediction:
//   1. Standard: from the root, go right while the row's bin (a true boolean
//      reads 1) is greater than the split's threshold_bin, else left; return
//      the leaf's value.
//   2. Oblivious: index = 2 * index + (bin > threshold ? 1 : 0) per level;
//      return leaf_values[index].
// Only binned_value of the given table is read; it must be binned with the
// tree's feature_preprocessing (an inference table) or be a training table.
//
// Invariants: a leaf's variance is absent exactly when it holds no training
// rows; a split always has one. The three oblivious leaf arrays have
// 2^levels entries.
// Immutable after training; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/model/training_metadata.h"
#include "core/train_config.h"
#include "data/binning.h"
#include "data/table_access.h"

namespace kestrune {

struct RegressionTreeNode {
    struct Leaf {
        double value;
        std::uint64_t sample_count;
        std::optional<double> variance;  // absent only for a node without rows
        bool operator==(const Leaf&) const = default;
    };
    struct BinarySplit {
        std::size_t feature_index;
        std::uint16_t threshold_bin;  // 0 for a binary feature
        std::size_t left_child;
        std::size_t right_child;
        std::uint64_t sample_count;
        double impurity;  // regression_loss of the node's rows
        double gain;
        std::optional<double> variance;
        bool operator==(const BinarySplit&) const = default;
    };

    std::variant<Leaf, BinarySplit> kind;
    bool operator==(const RegressionTreeNode&) const = default;
};

struct RegressionLevel {
    std::size_t feature_index;
    std::uint16_t threshold_bin;  // 0 for a binary feature
    std::uint64_t sample_count;   // the training table's row count, on every level
    double impurity;              // summed loss of the leaves this level creates
    double gain;
    bool operator==(const RegressionLevel&) const = default;
};

struct RegressionTreeStructure {
    struct Standard {
        std::vector<RegressionTreeNode> nodes;
        std::size_t root;
        bool operator==(const Standard&) const = default;
    };
    struct Oblivious {
        std::vector<RegressionLevel> levels;
        std::vector<double> leaf_values;  // 2^levels entries each
        std::vector<std::uint64_t> leaf_sample_counts;
        std::vector<std::optional<double>> leaf_variances;
        bool operator==(const Oblivious&) const = default;
    };

    std::variant<Standard, Oblivious> kind;
    bool operator==(const RegressionTreeStructure&) const = default;
};

struct DecisionTreeRegressor {
    TreeType tree_type;   // Cart, Randomized or Oblivious
    Criterion criterion;  // Mean or Median
    LearnerOptions options;
    RegressionTreeStructure structure;
    std::vector<FeaturePreprocessing> feature_preprocessing;  // one per real feature
    std::size_t n_features;
    std::size_t canaries;

    double predict_row(const TableAccess& table, std::size_t row) const;
    // out[r] += weight * predict_row(table, r) for every row, by moving blocks
    // of rows through the tree at once (standard trees partition a block's
    // row list node by node, oblivious trees build leaf indices level by
    // level), so each column is read through its typed view instead of a call
    // per cell; blocks are spread over `threads`.
    void add_weighted_predictions(const TableAccess& table, double weight, std::span<double> out,
                                  std::size_t threads = 1) const;
    TrainingMetadata training_metadata() const;

    bool operator==(const DecisionTreeRegressor&) const = default;
};

}  // namespace kestrune
