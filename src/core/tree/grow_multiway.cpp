/*
 * Grows Id3 and C45 trees, where one split node has one child per bin seen among its rows.
 * score_multiway_split_choice is a free function that reads only the growth settings and a
 * per-node view, so parallel_map can call it on several candidates at once. MultiwayGrower
 * recurses through ordinary function calls and appends each node after its children, so every
 * child index is known when the parent is stored. It also keeps two placement buffers sized for
 * the root, which every node reuses. grow_multiway_classification_tree reorders the caller's row
 * list in place and returns the node vector with the root index.
 */
#include "core/tree/grow_multiway.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "core/tree/candidates.h"
#include "core/tree/column_reader.h"
#include "core/tree/criteria.h"
#include "core/tree/segment_class_counts.h"
#include "parallel/parallel.h"

namespace kestrune {

// Returns nullopt when the feature cannot split the node at all. Otherwise the score is the plain
// gain, or the gain ratio when use_gain_ratio is set.
std::optional<MultiwaySplitChoice> score_multiway_split_choice(const ClassificationGrowth& growth,
                                                               std::size_t feature, const MultiwayNodeView& node,
                                                               bool use_gain_ratio) {
    const TableAccess& table = growth.table;
    const std::size_t slots = table.bin_slot_count(feature);
    // With no bin slots, no row has a bin to count, and an empty node has nothing to split.
    if (slots == 0 || node.rows.empty()) return std::nullopt;

    SegmentBinCounts bins(slots, growth.n_classes);
    // One pass over the node's rows fills a bins-by-classes table; observed_bins lists only bins
    // that were hit.
    bins.count(table.binned_column_view(feature), node.rows, growth.class_of_row);
    const std::span<const std::uint16_t> branches = bins.observed_bins();
    if (branches.size() < 2) return std::nullopt;
    for (std::uint16_t b : branches) {
        // A single short branch rejects the whole feature, since no branch is ever merged with a
        // neighbour.
        if (bins.total(b) < growth.options.min_samples_leaf) return std::nullopt;
    }

    const double n = static_cast<double>(node.rows.size());
    ClassCounts branch_counts(growth.n_classes);
    double weighted = 0.0;
    // Weighted child impurity, for example with n = 10 and branches of 6 and 4 rows: 0.6 * I(6-row
    // branch) + 0.4 * I(4-row branch). branch_counts is overwritten for each branch, so nothing
    // carries over between branches.
    for (std::uint16_t b : branches) {
        const auto cells = bins.bin(b);
        std::copy(cells.begin(), cells.end(), branch_counts.begin());
        weighted += static_cast<double>(bins.total(b)) / n * impurity(branch_counts, bins.total(b), growth.criterion);
    }
    const double gain = node.impurity - weighted;

    double score = gain;
    if (use_gain_ratio) {
        double sum = 0.0;
        for (std::uint16_t b : branches) {
            const double p = static_cast<double>(bins.total(b)) / n;
            // Two equal branches give split_info = 1, so score equals gain; four equal branches
            // give 2, halving it.
            sum += p * std::log2(p);
        }
        const double split_info = -sum;
        if (split_info == 0.0) return std::nullopt;
        score = gain / split_info;
    }
    // The branch list is copied out because `bins` is local to this call.
    return MultiwaySplitChoice{std::vector<std::uint16_t>(branches.begin(), branches.end()), feature, score};
}

namespace {

class MultiwayGrower {
public:
    MultiwayGrower(const ClassificationGrowth& growth, std::size_t n_rows)
        : growth_(growth),
          use_gain_ratio_(uses_gain_ratio(growth.tree_type)),
          placed_(n_rows),
          branch_of_row_(n_rows) {}

    // Returns this node's index in nodes_. The rows span is reordered so that each child's rows
    // are contiguous.
    std::size_t build_multiway_node_in_place(std::span<RowIndex> rows, std::uint64_t depth) {
        const LearnerOptions& options = growth_.options;
        ClassCounts counts = count_row_classes(rows, growth_.class_of_row, growth_.n_classes);
        const std::size_t majority = majority_class(counts);

        // The purity test compares the count of the first row's class with the row count.
        if (rows.empty() || depth >= options.max_depth || rows.size() < options.min_samples_split ||
            counts[growth_.class_of_row[rows.front()]] == rows.size()) {
            return append_leaf(majority, rows.size(), std::move(counts));
        }

        // The seed hashes the rows in their current order, which the stable placement of the
        // parent keeps fixed.
        const std::uint64_t seed = node_seed(depth, options.seed, kClassifierNodeSalt, rows);
        const std::vector<std::size_t> candidates =
            candidate_features(growth_.table.binned_feature_count(), options.max_features, seed);
        const double node_impurity = impurity(counts, rows.size(), growth_.criterion);
        const MultiwayNodeView node{rows, counts, node_impurity};
        std::optional<MultiwaySplitChoice> best =
            best_candidate(parallel_map(threads_for_work(growth_.threads, rows.size() * candidates.size()),
                                        candidates.size(), [&](std::size_t i) {
                return score_multiway_split_choice(growth_, candidates[i], node, use_gain_ratio_);
            }));
        // Writing !(score > 0) also turns a NaN score into a leaf.
        if (!best || growth_.table.is_canary_binned_feature(best->feature_index) || !(best->score > 0.0)) {
            return append_leaf(majority, rows.size(), std::move(counts));
        }

        // `ends` holds cumulative offsets, so branch i covers [ends[i-1], ends[i]) with an
        // implicit 0 before the first.
        const std::vector<std::size_t> ends = place_rows_by_branch(rows, *best);
        std::vector<TreeNode::Branch> branches;
        branches.reserve(ends.size());
        std::size_t start = 0;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            // Children are grown one after another, so a child may reuse placed_ once this node
            // has copied its placement back.
            const std::size_t child = build_multiway_node_in_place(rows.subspan(start, ends[i] - start), depth + 1);
            branches.push_back({best->branch_bins[i], child});
            start = ends[i];
        }
        // The parent is pushed after all of its subtrees, so the root ends up as the last node.
        nodes_.push_back(TreeNode{TreeNode::MultiwaySplit{best->feature_index, std::move(branches), majority,
                                                          rows.size(), node_impurity, best->score,
                                                          std::move(counts)}});
        return nodes_.size() - 1;
    }

    // Moves the nodes out, which leaves the grower empty.
    std::vector<TreeNode> take_nodes() { return std::move(nodes_); }

private:
    static bool uses_gain_ratio(TreeType tree_type) {
        assert(tree_type == TreeType::Id3 || tree_type == TreeType::C45);
        // Only C45 divides by split information; Id3 ranks by raw gain.
        return tree_type == TreeType::C45;
    }

    std::size_t append_leaf(std::size_t class_index, std::size_t n_rows, ClassCounts counts) {
        nodes_.push_back(TreeNode{TreeNode::Leaf{class_index, n_rows, std::move(counts)}});
        return nodes_.size() - 1;
    }

    // Stable counting sort of the segment by branch, branches in ascending bin
    // order; returns the end offset of every branch's run. Stability keeps the
    // row order the children's node seeds hash.
    std::vector<std::size_t> place_rows_by_branch(std::span<RowIndex> rows, const MultiwaySplitChoice& choice) {
        const std::vector<std::uint16_t>& bins = choice.branch_bins;
        std::vector<std::size_t> ends(bins.size(), 0);
        visit_column_reader(growth_.table.binned_column_view(choice.feature_index), [&](auto read, auto map) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                // The first pass records each row's branch by position in the segment, found by
                // binary search over the ascending branch bins.
                const auto bin = static_cast<std::uint16_t>(read(map(rows[i])));
                const auto found = std::lower_bound(bins.begin(), bins.end(), bin);
                // Branches are the bins observed among these very rows.
                assert(found != bins.end() && *found == bin);
                const auto branch = static_cast<std::uint32_t>(found - bins.begin());
                branch_of_row_[i] = branch;
                ++ends[branch];
            }
        });
        std::vector<std::size_t> next(bins.size());
        std::size_t offset = 0;
        // Turns counts into start offsets and cumulative ends, for example counts {3,2,4} give
        // next {0,3,5} and ends {3,5,9}.
        for (std::size_t b = 0; b < bins.size(); ++b) {
            next[b] = offset;
            offset += ends[b];
            ends[b] = offset;
        }
        // Rows are scattered in segment order, so rows within one branch keep their order, and
        // then copied back over the segment.
        for (std::size_t i = 0; i < rows.size(); ++i) placed_[next[branch_of_row_[i]]++] = rows[i];
        std::copy_n(placed_.begin(), rows.size(), rows.begin());
        return ends;
    }

    const ClassificationGrowth& growth_;
    bool use_gain_ratio_;
    std::vector<TreeNode> nodes_;
    // Scratch for placement, sized for the root; a node finishes placing its
    // rows before any child runs, so one buffer serves the whole recursion.
    std::vector<RowIndex> placed_;
    // Indexed by position within the current segment, not by row index.
    std::vector<std::uint32_t> branch_of_row_;
};

}  // namespace

TreeStructure grow_multiway_classification_tree(const ClassificationGrowth& growth, std::vector<RowIndex>& rows) {
    MultiwayGrower grower(growth, rows.size());
    const std::size_t root = grower.build_multiway_node_in_place(rows, 0);
    return TreeStructure{TreeStructure::Standard{grower.take_nodes(), root}};
}

}  // namespace kestrune
