// One post-order grower for the binary trees (Cart, Randomized) of every
// learner. What differs between learners is a Learner policy, and how a node
// looks for its split is a Search (histogram_search.h, median_split.h).
//
// A node (rows = a segment of the row list, depth, a summary handed down by
// its parent or none, a search hand such as a histogram block or none):
//   1. summary = learner.enter(rows, handed): class counts, target moments...
//   2. Leaf when learner.leaf_before_search says so (no rows, depth, too few
//      rows to split, nothing left to separate, ...).
//   3. search.prepare: the handed histograms, else built from the rows.
//   4. Node seed (the learner's salt) from depth, seed and the rows in list
//      order when max_features samples candidates; candidate features.
//   5. Score every candidate (in parallel with threads > 1, one task per
//      candidate); the best has the largest score in the total order, ties to
//      the later candidate.
//   6. Leaf when there is no candidate or the best score is not above the
//      learner's minimum gain. Otherwise a winning canary means chance
//      explains the best split: leaf too, and at the root the growth reports
//      root_canary_stop.
//   7. The children's summaries the learner can read off the search, the
//      split record (impurity, ...), then partition_rows_by_bin in place.
//   8. search.children hands histograms to the children that will search.
//   9. Left subtree, right subtree, then the split: post-order, root last.
// The recursion runs on an explicit stack, so a deep tree cannot exhaust the
// thread's stack.
//
// Learner policy (see classification_learner.h, regression_learner.h):
//   Node, Summary, SplitRecord, kNodeSalt, kThresholdSalt;
//   enter(rows, optional<Summary>) -> Summary; gathered() -> the node's values
//   in list order, or empty; leaf_before_search(n, depth, summary);
//   child_needs_search(n, depth, optional<Summary>); scorer(summary);
//   min_gain(); leaf(summary); child_summaries(summary, search, best);
//   split_record(summary, search); split(record, best, left, right, n).
// The tree is identical for every thread count: scoring fans out per
// candidate and is reduced in candidate order, histogram builds per feature.
// A growth owns its frames; the learner and search are used by it alone.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/train_config.h"
#include "core/tree/candidates.h"
#include "core/tree/partition.h"
#include "core/tree/threshold_scan.h"
#include "data/table_access.h"
#include "parallel/parallel.h"

namespace kestrune {

template <class Node>
struct BinaryGrowthResult {
    std::vector<Node> nodes;
    std::size_t root = 0;
    bool root_canary_stop = false;
};

template <class Learner, class Search>
class BinaryGrower {
public:
    using Node = typename Learner::Node;
    using Summary = typename Learner::Summary;
    using SplitRecord = typename Learner::SplitRecord;
    using Hand = typename Search::Hand;

    // `rows` is the full row list 0..n-1; growth partitions it in place.
    BinaryGrower(const TableAccess& table, TreeType tree_type, std::size_t threads, const LearnerOptions& options,
                 Learner& learner, Search& search, std::vector<RowIndex>& rows)
        : table_(table),
          tree_type_(tree_type),
          threads_(threads),
          options_(options),
          learner_(learner),
          search_(search),
          rows_(rows) {}

    BinaryGrowthResult<Node> grow() {
        std::vector<Frame> stack;
        stack.push_back(Frame::enter(0, rows_.size(), 0, std::nullopt, Hand{}));
        while (!stack.empty()) {
            if (std::optional<std::size_t> leaf = expand(stack)) finish(stack, *leaf);
        }
        return std::move(result_);
    }

private:
    // A node on the path from the root to the node being grown.
    struct Frame {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t depth = 0;
        std::optional<Summary> handed;  // read off the parent's search, if the learner can
        Hand hand;                      // handed down by the parent, or none
        // Set once the node has split; the right child waits here while the
        // left subtree grows.
        std::optional<SplitRecord> record;
        SplitCandidate choice{};
        std::size_t mid = 0;
        std::optional<Summary> right_handed;
        Hand right_hand;
        std::optional<std::size_t> left_child;

        static Frame enter(std::size_t begin, std::size_t end, std::size_t depth, std::optional<Summary> handed,
                           Hand hand) {
            Frame frame;
            frame.begin = begin;
            frame.end = end;
            frame.depth = depth;
            frame.handed = std::move(handed);
            frame.hand = std::move(hand);
            return frame;
        }
    };

    std::size_t append(Node node) {
        result_.nodes.push_back(std::move(node));
        return result_.nodes.size() - 1;
    }

    // Grows the node on top of the stack: returns its index when it is a
    // leaf, otherwise records its split and pushes its left child.
    std::optional<std::size_t> expand(std::vector<Frame>& stack) {
        Frame& node = stack.back();
        assert(!node.record && "a split node waits in finish() for its children");
        const std::span<RowIndex> rows(rows_.data() + node.begin, node.end - node.begin);
        const std::size_t n = rows.size();
        Summary summary = learner_.enter(rows, std::move(node.handed));
        const auto leaf = [&] {
            const std::size_t index = append(learner_.leaf(std::move(summary)));
            stack.pop_back();
            return index;
        };
        if (learner_.leaf_before_search(n, node.depth, summary)) return leaf();

        search_.prepare(node.hand, rows, learner_.gathered());
        SplitSearchRules rules{tree_type_, Learner::kThresholdSalt, {}};
        if (tree_type_ == TreeType::Randomized) rules.row_hash = threshold_row_hash(rows);
        // Without max_features every feature is a candidate whatever the
        // seed, so the node seed (a pass over the node's rows) is only
        // computed when it picks the candidates.
        const std::uint64_t seed =
            options_.max_features ? node_seed(node.depth, options_.seed, Learner::kNodeSalt, rows) : 0;
        const std::vector<std::size_t> candidates =
            candidate_features(table_.binned_feature_count(), options_.max_features, seed);
        const auto scorer = learner_.scorer(summary);
        const std::optional<SplitCandidate> best = best_candidate(
            parallel_map(threads_for_work(threads_, search_.scoring_work(n, candidates.size())), candidates.size(),
                         [&](std::size_t i) { return search_.score(candidates[i], scorer, rules); }));

        if (!best || !(best->score > learner_.min_gain())) return leaf();
        if (table_.is_canary_binned_feature(best->feature_index)) {
            if (node.depth == 0) result_.root_canary_stop = true;
            return leaf();
        }

        auto [left_handed, right_handed] = learner_.child_summaries(summary, search_, *best);
        SplitRecord record = learner_.split_record(std::move(summary), search_);
        const std::size_t k = partition_rows_by_bin(rows, search_.view(best->feature_index), best->threshold_bin);

        const std::size_t child_depth = node.depth + 1;
        const bool left_needs = learner_.child_needs_search(k, child_depth, left_handed);
        const bool right_needs = learner_.child_needs_search(n - k, child_depth, right_handed);
        auto [left_hand, right_hand] = search_.children(node.hand, rows, k, left_needs, right_needs);

        node.record = std::move(record);
        node.choice = *best;
        node.mid = node.begin + k;
        node.right_handed = std::move(right_handed);
        node.right_hand = std::move(right_hand);
        const std::size_t begin = node.begin;
        const std::size_t mid = node.mid;
        // Pushing invalidates `node`.
        stack.push_back(Frame::enter(begin, mid, child_depth, std::move(left_handed), std::move(left_hand)));
        return std::nullopt;
    }

    // A subtree rooted at a child of stack.back() has been appended at
    // `index`: start the right sibling, or append the finished split and go up.
    void finish(std::vector<Frame>& stack, std::size_t index) {
        while (!stack.empty()) {
            Frame& parent = stack.back();
            if (!parent.left_child) {
                parent.left_child = index;
                const std::size_t mid = parent.mid;
                const std::size_t end = parent.end;
                const std::size_t depth = parent.depth + 1;
                std::optional<Summary> handed = std::move(parent.right_handed);
                Hand hand = std::move(parent.right_hand);
                // Pushing invalidates `parent`.
                stack.push_back(Frame::enter(mid, end, depth, std::move(handed), std::move(hand)));
                return;
            }
            index = append(learner_.split(std::move(*parent.record), parent.choice, *parent.left_child, index,
                                          parent.end - parent.begin));
            stack.pop_back();
        }
        result_.root = index;
    }

    const TableAccess& table_;
    TreeType tree_type_;
    std::size_t threads_;
    const LearnerOptions& options_;
    Learner& learner_;
    Search& search_;
    std::vector<RowIndex>& rows_;
    BinaryGrowthResult<Node> result_;
};

}  // namespace kestrune
