/*
 * Validates the inputs, pairs each row's gradient and hessian, and grows either an oblivious tree
 * through SecondOrderObliviousPolicy or a Cart or Randomized tree through SecondOrderLearner over
 * a GradientStats histogram search. Both paths yield a RegressionTreeStructure, which is wrapped
 * as a Mean-criterion regressor together with the root canary flag. The oblivious policy scores
 * one candidate feature at a time: it reads the feature's bins by position in the level's row
 * list, matches them to level_pairs_ filled by prepare_level, and borrows its buffers from the
 * scratch pool so that concurrent feature tasks never share them.
 */
#include "core/tree/second_order.h"

#include <cassert>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/tree/column_reader.h"
#include "core/tree/grow_binary.h"
#include "core/tree/grow_oblivious.h"
#include "core/tree/histogram_search.h"
#include "core/tree/oblivious_thresholds.h"
#include "core/tree/second_order_learner.h"

namespace kestrune {

namespace {

using Error = SecondOrderRegressionTreeError;

// NaN and infinities fail isfinite; -0.0 passes because it is not less than zero.
bool finite_and_not_negative(double value) { return std::isfinite(value) && !(value < 0); }

// The first failing check is returned. Every gradient is checked before any hessian, so a NaN
// gradient at row 9 is reported ahead of a NaN hessian at row 0.
std::optional<Error> validate(std::size_t n_rows, std::span<const double> gradients, std::span<const double> hessians,
                              const SecondOrderOptions& options) {
    if (n_rows == 0) return Error{Error::EmptyTable{}};
    if (gradients.size() != n_rows) return Error{Error::GradientLengthMismatch{n_rows, gradients.size()}};
    if (hessians.size() != n_rows) return Error{Error::HessianLengthMismatch{n_rows, hessians.size()}};
    if (!finite_and_not_negative(options.l2_regularization)) {
        return Error{Error::InvalidL2Regularization{options.l2_regularization}};
    }
    if (!finite_and_not_negative(options.min_sum_hessian_in_leaf)) {
        return Error{Error::InvalidMinSumHessianInLeaf{options.min_sum_hessian_in_leaf}};
    }
    if (!finite_and_not_negative(options.min_gain_to_split)) {
        return Error{Error::InvalidMinGainToSplit{options.min_gain_to_split}};
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (!std::isfinite(gradients[r])) return Error{Error::InvalidGradient{r, gradients[r]}};
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (!std::isfinite(hessians[r])) return Error{Error::InvalidHessian{r, hessians[r]}};
        // Finiteness is tested first, so a hessian of -inf reports InvalidHessian rather than
        // NegativeHessian.
        if (hessians[r] < 0) return Error{Error::NegativeHessian{r, hessians[r]}};
    }
    return std::nullopt;
}

}  // namespace

std::optional<SplitCandidate> SecondOrderObliviousPolicy::score(std::size_t feature,
                                                                std::span<const SecondOrderLeafState> leaves,
                                                                std::span<const RowIndex> rows) const {
    // The Borrowed handle returns the scratch to the pool when it leaves scope. bins is only
    // resized because the loop below overwrites every position.
    const auto s = scratch_.borrow();
    s->bins.resize(rows.size());
    // visit_column_reader supplies a reader matched to the column's layout. Each row index passes
    // through map before read, and the result is stored by list position, the same indexing
    // level_pairs_ uses.
    visit_column_reader(table_.binned_column_view(feature), [&](auto read, auto map) {
        for (std::size_t i = 0; i < rows.size(); ++i) s->bins[i] = static_cast<std::uint16_t>(read(map(rows[i])));
    });
    const std::span<const std::uint16_t> bins(s->bins);
    const std::span<const GradientPair> pairs(level_pairs_);
    const double min_gain = rules_.min_gain_to_split;

    // A binary feature's bins are 0 or 1 and index side directly; threshold bin 0 puts false on
    // the left. A leaf whose split does not qualify adds nothing but does not veto, and at least
    // one leaf must qualify for a candidate to exist.
    if (table_.is_binary_binned_feature(feature)) {
        // One split, false | true, of every leaf that can take it.
        double sum = 0.0;
        bool any = false;
        for (const SecondOrderLeafState& leaf : leaves) {
            GradientBinStats side[2];
            for (std::size_t i = leaf.start; i < leaf.end; ++i) side[bins[i]].add(pairs[i]);
            if (!rules_.qualifies(side[0], side[1])) continue;
            any = true;
            sum += rules_.gain(leaf.sums, side[0], side[1]);
        }
        if (any && sum > min_gain) return SplitCandidate{feature, sum, 0};
        return std::nullopt;
    }

    // A gain accumulator and a valid mark per bin; each leaf adds its gain at
    // every observed bin where its split qualifies.
    const std::size_t slots = table_.bin_slot_count(feature);
    // All three buffers are reset to the slot count, because the scratch may come from another
    // feature with a different width.
    s->accumulators.assign(slots, 0.0);
    s->valid.assign(slots, 0);
    s->histogram.assign(slots, GradientBinStats{});
    for (const SecondOrderLeafState& leaf : leaves) {
        // An empty leaf has no bins to walk and contributes no gain.
        if (leaf.start == leaf.end) continue;
        walk_observed_bins(bins.subspan(leaf.start, leaf.end - leaf.start),
                           pairs.subspan(leaf.start, leaf.end - leaf.start), s->histogram, s->touched,
                           [&](std::uint16_t b, const GradientBinStats& left) {
            // The right side is the leaf total minus the running left prefix, so no second pass
            // over the rows is needed.
            const GradientBinStats right = leaf.sums - left;
            if (!rules_.qualifies(left, right)) return;
            // Gains add across leaves at each bin. For example, leaf A gains 0.4 at bin 3, and
            // leaf B gains 0.2 at bin 3 and 0.5 at bin 5; bin 3 totals 0.6 and beats bin 5.
            s->accumulators[b] += rules_.gain(leaf.sums, left, right);
            s->valid[b] = 1;
        });
    }
    // The valid bin with the largest sum above min_gain_to_split, ties to the
    // larger bin.
    std::optional<std::size_t> best;
    for (std::size_t b = 0; b < slots; ++b) {
        if (s->valid[b] == 0 || !(s->accumulators[b] > min_gain)) continue;
        // Because the comparison is >= and bins ascend, a later bin with an equal sum replaces the
        // earlier one.
        if (!best || s->accumulators[b] >= s->accumulators[*best]) best = b;
    }
    if (!best) return std::nullopt;
    return SplitCandidate{feature, s->accumulators[*best], static_cast<std::uint16_t>(*best)};
}

RegressionTreeStructure SecondOrderObliviousPolicy::structure(std::vector<ObliviousLevelRecord> levels,
                                                              std::vector<SecondOrderLeafState> leaves) const {
    RegressionTreeStructure::Oblivious tree;
    tree.levels.reserve(levels.size());
    // Each level keeps its split's feature, threshold bin and score, together with the sample
    // count and impurity recorded when it was made.
    for (const ObliviousLevelRecord& level : levels) {
        tree.levels.push_back(RegressionLevel{level.split.feature_index, level.split.threshold_bin, level.sample_count,
                                              level.impurity, level.split.score});
    }
    for (const SecondOrderLeafState& leaf : leaves) {
        // Each leaf's value is the Newton step from its own sums, so an empty leaf predicts 0.
        tree.leaf_values.push_back(rules_.leaf_value(leaf.sums));
        tree.leaf_sample_counts.push_back(leaf.end - leaf.start);
        tree.leaf_variances.push_back(std::nullopt);
    }
    return RegressionTreeStructure{std::move(tree)};
}

std::expected<SecondOrderTree, SecondOrderRegressionTreeError> train_second_order_regressor(
    const TableAccess& table, std::span<const double> gradients, std::span<const double> hessians, TreeType tree_type,
    std::size_t threads, const SecondOrderOptions& options) {
    // The assert holds only in debug builds; any other tree type falls through to the binary
    // grower.
    assert(tree_type == TreeType::Cart || tree_type == TreeType::Randomized || tree_type == TreeType::Oblivious);
    const std::size_t n = table.n_rows();
    if (std::optional<Error> error = validate(n, gradients, hessians, options)) return std::unexpected(*error);

    std::vector<GradientPair> pairs(n);
    // Pairs are indexed by row, and both growers gather from them through the row list.
    for (std::size_t r = 0; r < n; ++r) pairs[r] = GradientPair{gradients[r], hessians[r]};
    const LearnerOptions learner_options{options.max_features, options.max_depth, options.min_samples_split,
                                        options.min_samples_leaf, options.seed};
    const NewtonRules rules{options.l2_regularization, options.min_samples_leaf, options.min_sum_hessian_in_leaf,
                            options.min_gain_to_split};
    std::vector<RowIndex> rows(n);
    // The identity row list is what the growers partition in place.
    std::iota(rows.begin(), rows.end(), RowIndex{0});

    RegressionTreeStructure structure;
    bool root_canary_stop = false;
    if (tree_type == TreeType::Oblivious) {
        SecondOrderObliviousPolicy policy(table, pairs, rules);
        auto grown = grow_oblivious_tree(policy, ObliviousGrowthContext{table, learner_options, threads}, rows);
        // Growth errors are wrapped into the second-order error type.
        if (!grown) return std::unexpected(Error{grown.error()});
        structure = std::move(grown->structure);
        root_canary_stop = grown->root_canary_stop;
    } else {
        SecondOrderLearner learner(pairs, rules, learner_options);
        HistogramSearch<GradientStats> search(table, GradientStats{}, pairs, threads, options.max_depth);
        BinaryGrowthResult<RegressionTreeNode> grown =
            BinaryGrower(table, tree_type, threads, learner_options, learner, search, rows).grow();
        structure = RegressionTreeStructure{RegressionTreeStructure::Standard{std::move(grown.nodes), grown.root}};
        root_canary_stop = grown.root_canary_stop;
    }
    // Criterion Mean lets the nodes be read like those of any regression tree.
    return SecondOrderTree{DecisionTreeRegressor{tree_type, Criterion::Mean, learner_options, std::move(structure),
                                                 capture_feature_preprocessing(table), table.n_features(),
                                                 table.canaries()},
                           root_canary_stop};
}

}  // namespace kestrune
