// The classification learner as a policy of the binary grower (grow_binary.h)
// over class-count histograms.
//
//   - Summary: a node's class counts and row count (ClassTally). The root
//     counts its rows; every other node receives its counts from its parent,
//     read off the winning feature's histogram (integer counts, so they equal
//     a count over the child's rows).
//   - Leaf before any search: no rows, depth >= max_depth, fewer rows than
//     min_samples_split, or a single class. A child that will be such a leaf
//     needs no histograms.
//   - Score of a split (ClassScorer): impurity(node) - (n_L / n impurity(L) +
//     n_R / n impurity(R)) by the criterion; both sides need
//     min_samples_leaf rows.
//   - Leaf: the majority class (lowest index among equal counts), the row
//     count and the class counts; split: feature, threshold, children, row
//     count, the node's impurity, the gain and its class counts.
// Salts: node seeds 0xC1A55EED, random thresholds 0xC1A551F1.
// Used by one growth at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/train_config.h"
#include "core/tree/candidates.h"
#include "core/tree/criteria.h"
#include "core/tree/histogram.h"
#include "core/tree/random_threshold.h"
#include "core/tree/tree_model.h"

namespace kestrune {

struct ClassTally {
    ClassCounts counts;
    std::uint64_t rows = 0;
};

// Scores the splits of one node from class-count histograms (threshold_scan.h).
class ClassScorer {
public:
    using Summary = ClassTally;

    ClassScorer(const ClassTally& node, Criterion criterion, std::uint64_t min_samples_leaf)
        : min_samples_leaf(min_samples_leaf),
          node_(&node),
          parent_impurity_(impurity(node.counts, node.rows, criterion)),
          criterion_(criterion) {}

    std::uint64_t min_samples_leaf;

    double parent_impurity() const { return parent_impurity_; }
    ClassTally empty() const { return ClassTally{ClassCounts(node_->counts.size(), 0), 0}; }
    void add(ClassTally& side, const HistogramCount* slot, std::size_t width) const {
        for (std::size_t k = 0; k < width; ++k) {
            side.counts[k] += slot[k];
            side.rows += slot[k];
        }
    }
    // Every feature's bins hold exactly the node's rows.
    const ClassTally& total(const FeatureHistogram<ClassCountStats>& /*histogram*/) const { return *node_; }
    void rest(const ClassTally& total, const ClassTally& left, ClassTally& right) const {
        for (std::size_t k = 0; k < total.counts.size(); ++k) right.counts[k] = total.counts[k] - left.counts[k];
        right.rows = total.rows - left.rows;
    }
    bool qualifies(const ClassTally& left, const ClassTally& right) const {
        return left.rows >= min_samples_leaf && right.rows >= min_samples_leaf;
    }
    double gain(const ClassTally& total, const ClassTally& left, const ClassTally& right) const {
        return binary_split_score(parent_impurity_, total.rows, left.rows, impurity(left.counts, left.rows, criterion_),
                                  right.rows, impurity(right.counts, right.rows, criterion_));
    }

private:
    const ClassTally* node_;
    double parent_impurity_;
    Criterion criterion_;
};

class ClassificationLearner {
public:
    using Node = TreeNode;
    using Summary = ClassTally;
    struct SplitRecord {
        double impurity;
        ClassCounts counts;
    };
    static constexpr std::uint64_t kNodeSalt = kClassifierNodeSalt;
    static constexpr std::uint64_t kThresholdSalt = kClassifierThresholdSalt;

    ClassificationLearner(std::span<const std::uint32_t> class_of_row, std::size_t n_classes, Criterion criterion,
                          const LearnerOptions& options)
        : class_of_row_(class_of_row), n_classes_(n_classes), criterion_(criterion), options_(options) {}

    ClassTally enter(std::span<const RowIndex> rows, std::optional<ClassTally>&& handed) const {
        if (handed) return std::move(*handed);
        ClassTally tally{ClassCounts(n_classes_, 0), rows.size()};
        for (RowIndex r : rows) ++tally.counts[class_of_row_[r]];
        return tally;
    }
    // Builds gather classes themselves, only when a column read needs them.
    std::span<const std::uint32_t> gathered() const { return {}; }

    bool leaf_before_search(std::size_t n, std::size_t depth, const ClassTally& tally) const {
        if (n == 0 || depth >= options_.max_depth || n < options_.min_samples_split) return true;
        return std::count_if(tally.counts.begin(), tally.counts.end(), [](std::uint64_t c) { return c != 0; }) <= 1;
    }
    bool child_needs_search(std::size_t n, std::size_t depth, const std::optional<ClassTally>& tally) const {
        return !leaf_before_search(n, depth, *tally);
    }

    ClassScorer scorer(const ClassTally& tally) const { return ClassScorer(tally, criterion_, options_.min_samples_leaf); }
    double min_gain() const { return 0.0; }

    TreeNode leaf(ClassTally&& tally) const {
        const std::size_t majority = majority_class(tally.counts);
        return TreeNode{TreeNode::Leaf{majority, tally.rows, std::move(tally.counts)}};
    }

    // The children's counts: bins up to the threshold on the left.
    template <class Search>
    std::pair<std::optional<ClassTally>, std::optional<ClassTally>> child_summaries(const ClassTally& tally,
                                                                                  const Search& search,
                                                                                  const SplitCandidate& best) const {
        const FeatureHistogram<ClassCountStats> winner = search.histogram(best.feature_index);
        ClassTally left{ClassCounts(n_classes_, 0), 0};
        for (std::size_t b = 0; b <= best.threshold_bin; ++b) {
            const HistogramCount* slot = winner.slot(b);
            for (std::size_t k = 0; k < n_classes_; ++k) {
                left.counts[k] += slot[k];
                left.rows += slot[k];
            }
        }
        ClassTally right{ClassCounts(n_classes_, 0), tally.rows - left.rows};
        for (std::size_t k = 0; k < n_classes_; ++k) right.counts[k] = tally.counts[k] - left.counts[k];
        return {std::move(left), std::move(right)};
    }

    template <class Search>
    SplitRecord split_record(ClassTally&& tally, const Search& /*search*/) const {
        const double node_impurity = impurity(tally.counts, tally.rows, criterion_);
        return SplitRecord{node_impurity, std::move(tally.counts)};
    }

    TreeNode split(SplitRecord&& record, const SplitCandidate& best, std::size_t left, std::size_t right,
                   std::uint64_t n) const {
        return TreeNode{TreeNode::BinarySplit{best.feature_index, best.threshold_bin, left, right, n, record.impurity,
                                              best.score, std::move(record.counts)}};
    }

private:
    std::span<const std::uint32_t> class_of_row_;
    std::size_t n_classes_;
    Criterion criterion_;
    const LearnerOptions& options_;
};

}  // namespace kestrune
