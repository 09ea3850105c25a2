// The one grower of oblivious trees, for every learner: every node of a level
// applies the same (feature, threshold) test, so a tree of d levels is d tests
// and 2^d leaves indexed by the tests' outcome bits, most significant first.
// A learner plugs in as a policy (ObliviousLearnerPolicy below): its leaf
// state and statistics, how it scores one feature over all leaves, how it
// makes a leaf, its level impurity and its tree structure. The level loop
// lives here only.
//
// grow_oblivious_tree(policy, context, rows):
//   1. One leaf over all rows (policy.leaf).
//   2. For level = 0, 1, ... while level < max_depth:
//      a. stop when no leaf holds min_samples_split rows;
//      b. policy.prepare_level: what every feature's scoring shares this level
//         (gathered targets, ranked leaves);
//      c. candidates: every binned feature, or a subset drawn with the level
//         seed and the policy's level salt;
//      d. score every candidate over all leaves (policy.score), on the training
//         pool when the level carries enough work; best = largest score, ties
//         to the later candidate;
//      e. stop when there is no candidate or its score is not above the
//         policy's min_score_to_split; otherwise stop when its feature is a
//         canary, noting whether that happened at the root level;
//      f. refuse the level when its 2 * leaves would pass the memory bound;
//      g. split every leaf, small ones included (the test is shared by the
//         whole level): partition its segment in place with
//         partition_rows_by_bin; leaf i yields leaves 2i (left) and 2i+1
//         (right). A child without rows is policy.empty_leaf of its parent:
//         its rows' statistics say nothing, so the policy decides what it
//         predicts (classification and regression keep the parent's answer
//         for a row that reaches it at prediction time);
//      h. record the level: its split, the row count and
//         policy.level_impurity of the new leaves.
//   3. policy.structure builds the tree from the level records and the final
//      leaves, in leaf order.
// Invariants: leaf segments tile the row list in leaf order; every level
// multiplies the leaf count by two, so it is always a power of two; a policy's
// score is const and reads only the leaves, the rows and what prepare_level
// left, so tasks may run it concurrently and the winner never depends on the
// thread count (best_candidate walks the results in candidate order).
// Thread-safety: one grower per training call; only scoring fans out.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/train_config.h"
#include "core/tree/candidates.h"
#include "core/tree/learner_error.h"
#include "core/tree/partition.h"
#include "data/table_access.h"
#include "parallel/parallel.h"

namespace kestrune {

// The leaves of one level (their states and the tree's final leaf arrays) may
// take at most this much memory. Every level doubles the leaf count whether or
// not its leaves hold rows, so a deep max_depth over a table that keeps
// offering splits (300 rows of one feature already do) would otherwise ask for
// gigabytes and die out of memory instead of failing. A quarter GiB allows
// about a million leaves (2^20), far more than a useful oblivious tree holds.
inline constexpr std::size_t kMaxObliviousLeafBytes = std::size_t{256} << 20;

// The largest leaf count a level may hold: a power of two, since every leaf
// count is one.
inline std::uint64_t supported_oblivious_leaf_count(std::size_t bytes_per_leaf) {
    const std::uint64_t fitting = kMaxObliviousLeafBytes / std::max<std::size_t>(bytes_per_leaf, 1);
    return std::bit_floor(std::max<std::uint64_t>(fitting, 1));
}

// One level as grown, before the policy turns it into its own record.
struct ObliviousLevelRecord {
    SplitCandidate split;
    std::uint64_t sample_count;  // rows trained on: the same on every level
    double impurity;
};

template <class Structure>
struct GrownObliviousTree {
    Structure structure;
    // A canary won level 0, so the tree is a single leaf because of it (what
    // boosting reads to stop).
    bool root_canary_stop;
};

// What the grower reads besides the policy; lives for one training call.
struct ObliviousGrowthContext {
    const TableAccess& table;
    const LearnerOptions& options;  // max_depth, min_samples_split, max_features, seed
    std::size_t threads;
};

template <class P>
concept ObliviousLearnerPolicy =
    requires(P& policy, const P& scorer, const typename P::LeafState& leaf,
             std::span<const typename P::LeafState> leaves, std::vector<typename P::LeafState>&& final_leaves,
             std::vector<ObliviousLevelRecord>&& levels, std::span<const RowIndex> rows, std::size_t index) {
        typename P::Structure;
        { leaf.start } -> std::convertible_to<std::size_t>;  // the leaf's segment [start, end) of the rows
        { leaf.end } -> std::convertible_to<std::size_t>;
        { scorer.level_salt() } -> std::same_as<std::uint64_t>;
        // A split needs a score above this (a NaN score never passes).
        { scorer.min_score_to_split() } -> std::same_as<double>;
        // Memory one leaf takes in its state and the final leaf arrays.
        { scorer.bytes_per_leaf() } -> std::same_as<std::size_t>;
        { policy.prepare_level(rows, leaves) };
        { scorer.score(index, leaves, rows) } -> std::same_as<std::optional<SplitCandidate>>;
        // A leaf over rows[start, end), start < end.
        { policy.leaf(rows, index, index) } -> std::same_as<typename P::LeafState>;
        // A leaf without rows at `start`, made knowing its parent.
        { policy.empty_leaf(leaf, index) } -> std::same_as<typename P::LeafState>;
        { scorer.level_impurity(leaves) } -> std::same_as<double>;
        { policy.structure(std::move(levels), std::move(final_leaves)) } -> std::same_as<typename P::Structure>;
    };

namespace oblivious_detail {

template <class LeafState>
bool any_leaf_splittable(std::span<const LeafState> leaves, std::uint64_t min_samples_split) {
    return std::any_of(leaves.begin(), leaves.end(),
                       [&](const LeafState& leaf) { return leaf.end - leaf.start >= min_samples_split; });
}

template <class Policy, class LeafState = typename Policy::LeafState>
std::vector<LeafState> split_every_leaf(Policy& policy, std::span<const LeafState> leaves, std::vector<RowIndex>& rows,
                                        const BinnedColumnView& view, std::uint16_t threshold) {
    std::vector<LeafState> next;
    next.reserve(2 * leaves.size());
    const auto add_child = [&](const LeafState& parent, std::size_t start, std::size_t end) {
        next.push_back(start == end ? policy.empty_leaf(parent, start) : policy.leaf(rows, start, end));
    };
    for (const LeafState& leaf : leaves) {
        const std::span<RowIndex> segment = std::span<RowIndex>(rows).subspan(leaf.start, leaf.end - leaf.start);
        const std::size_t k = partition_rows_by_bin(segment, view, threshold);
        add_child(leaf, leaf.start, leaf.start + k);
        add_child(leaf, leaf.start + k, leaf.end);
    }
    return next;
}

}  // namespace oblivious_detail

// `rows` is the full row list 0..n-1 (n > 0), partitioned in place.
template <ObliviousLearnerPolicy Policy>
std::expected<GrownObliviousTree<typename Policy::Structure>, ObliviousTreeTooDeep> grow_oblivious_tree(
    Policy& policy, const ObliviousGrowthContext& context, std::vector<RowIndex>& rows) {
    using LeafState = typename Policy::LeafState;
    const TableAccess& table = context.table;
    const LearnerOptions& options = context.options;
    const std::uint64_t supported_leaves = supported_oblivious_leaf_count(policy.bytes_per_leaf());

    std::vector<LeafState> leaves;
    leaves.push_back(policy.leaf(rows, 0, rows.size()));
    std::vector<ObliviousLevelRecord> levels;
    bool root_canary_stop = false;
    for (std::uint64_t level = 0; level < options.max_depth; ++level) {
        if (!oblivious_detail::any_leaf_splittable<LeafState>(leaves, options.min_samples_split)) break;
        policy.prepare_level(rows, leaves);

        const std::vector<std::size_t> candidates = candidate_features(
            table.binned_feature_count(), options.max_features, level_seed(level, options.seed, policy.level_salt()));
        const Policy& scorer = policy;
        const std::optional<SplitCandidate> best =
            best_candidate(parallel_map(threads_for_work(context.threads, rows.size() * candidates.size()),
                                        candidates.size(), [&](std::size_t i) {
                return scorer.score(candidates[i], leaves, rows);
            }));
        if (!best || !(best->score > policy.min_score_to_split())) break;
        if (table.is_canary_binned_feature(best->feature_index)) {
            root_canary_stop = level == 0;
            break;
        }

        const std::uint64_t next_leaf_count = 2 * static_cast<std::uint64_t>(leaves.size());
        if (next_leaf_count > supported_leaves) {
            return std::unexpected(ObliviousTreeTooDeep{level + 1, next_leaf_count, supported_leaves});
        }
        leaves = oblivious_detail::split_every_leaf<Policy, LeafState>(
            policy, leaves, rows, table.binned_column_view(best->feature_index), best->threshold_bin);
        levels.push_back(ObliviousLevelRecord{*best, rows.size(), policy.level_impurity(leaves)});
    }
    return GrownObliviousTree<typename Policy::Structure>{policy.structure(std::move(levels), std::move(leaves)),
                                                          root_canary_stop};
}

// The structure alone, for learners that have no use for root_canary_stop.
template <ObliviousLearnerPolicy Policy>
std::expected<typename Policy::Structure, ObliviousTreeTooDeep> grow_oblivious_structure(
    Policy& policy, const ObliviousGrowthContext& context, std::vector<RowIndex>& rows) {
    auto grown = grow_oblivious_tree(policy, context, rows);
    if (!grown) return std::unexpected(grown.error());
    return std::move(grown->structure);
}

}  // namespace kestrune
