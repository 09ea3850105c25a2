/*
 * Tests regression tree learning. The core check compares the library's growers with
 * NaiveRegressionTree, a plain reimplementation of the same rules. That comparison covers CART,
 * Randomized and Oblivious trees under Mean and Median criteria, on dense, fixed-bin, sparse and
 * row-resampled tables, and requires equal structures and equal final row orders. Further groups
 * test the median-search machinery (scaled exact sums against naive sorting, a long double
 * reference, and the double fallback) and histogram-based mean scoring. The rest covers small
 * hand-traced trees, identical trees across thread counts, rejection of non-finite targets, and
 * the regression model's prediction and metadata API.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "bin_table.h"
#include "core/ensemble/table_views.h"
#include "core/model/model.h"
#include "core/train.h"
#include "core/tree/candidates.h"
#include "core/tree/histogram.h"
#include "core/tree/median_search.h"
#include "core/tree/median_split.h"
#include "core/tree/random_threshold.h"
#include "core/tree/regression_learner.h"
#include "core/tree/regression_stats.h"
#include "core/tree/regressor.h"
#include "core/tree/threshold_scan.h"
#include "data/seeded_rng.h"
#include "data/table.h"
#include "data/total_order.h"
#include "random_tables.h"

namespace kestrune {
namespace {

// ---------------------------------------------------------------------------
// Tables

using test_fixtures::make_table;

// Numeric features with few and many distinct values, binary features, and a
// target that depends on several of them. Integral targets keep every sum
// exact, so an independent computation must agree bit for bit.
Table random_table(std::size_t n_rows, std::uint64_t seed, std::size_t canaries, bool integral_targets,
                   NumericBins bins = NumericBins::automatic()) {
    // Integral targets make every sum exact, which the bit-for-bit comparisons rely on. Real
    // targets exercise rounding.
    return test_fixtures::random_mixed_table(n_rows, seed, canaries,
                                             integral_targets ? test_fixtures::Targets::Integral
                                                              : test_fixtures::Targets::Real,
                                             bins);
}

// Sparse table with one canary feature and real-valued targets.
Table random_sparse_table(std::size_t n_rows, std::uint64_t seed) {
    return test_fixtures::random_sparse_table(n_rows, seed, 1, test_fixtures::Targets::Real);
}

using test_fixtures::BinTable;

// Trains a standalone regressor with the given tree type, criterion, options and thread count, and
// returns it by value.
DecisionTreeRegressor grow(const TableAccess& table, TreeType type, Criterion criterion,
                           const LearnerOptions& options = {}, std::size_t threads = 1) {
    auto model = train_regressor(table, type, criterion, threads, options);
    EXPECT_TRUE(model.has_value());
    return std::move(*model);
}

// `std::get` throws `bad_variant_access` when the structure holds the other kind, so callers pick
// the accessor that matches the tree type they grew.
const RegressionTreeStructure::Standard& standard(const DecisionTreeRegressor& model) {
    return std::get<RegressionTreeStructure::Standard>(model.structure.kind);
}
const RegressionTreeStructure::Oblivious& oblivious(const DecisionTreeRegressor& model) {
    return std::get<RegressionTreeStructure::Oblivious>(model.structure.kind);
}

// An oblivious tree counts one split per level, because every leaf at a level shares the same
// feature and threshold. A standard tree counts its BinarySplit nodes. A single-leaf tree gives 0.
std::size_t split_count(const DecisionTreeRegressor& model) {
    if (const auto* levels = std::get_if<RegressionTreeStructure::Oblivious>(&model.structure.kind)) {
        return levels->levels.size();
    }
    const auto& nodes = standard(model).nodes;
    return static_cast<std::size_t>(std::count_if(nodes.begin(), nodes.end(), [](const RegressionTreeNode& node) {
        return std::holds_alternative<RegressionTreeNode::BinarySplit>(node.kind);
    }));
}

// ---------------------------------------------------------------------------
// Naive references: the rules written out plainly, with per-cell table reads,
// fresh statistics at every node, sorts per candidate and row-by-row hashes.

double naive_median(std::vector<double> y) {
    // `y` is taken by value, so sorting leaves the caller's vector untouched.
    std::sort(y.begin(), y.end());
    return median_of_sorted(y);
}

// Sum |y - median| in the given order, in long double when asked.
template <class Float>
Float naive_absolute_loss(const std::vector<double>& y) {
    const double m = naive_median(y);
    Float loss = 0;
    // Each operand is converted to `Float` before subtracting. With `long double` both the
    // difference and the running sum carry extra precision.
    for (double v : y) loss += std::fabs(static_cast<Float>(v) - static_cast<Float>(m));
    return loss;
}

// Median scoring uses the sum of absolute deviations from the median. Every other criterion uses
// squared error.
double naive_loss(const std::vector<double>& y, Criterion criterion) {
    return criterion == Criterion::Median ? naive_absolute_loss<double>(y) : squared_error_loss(y);
}

struct NaiveSplit {
    std::vector<double> left;
    std::vector<double> right;
};

// Rows whose bin is at most `threshold` go left. Targets keep the order of `rows`, so the naive
// losses sum in a fixed order.
NaiveSplit naive_split(const TableAccess& table, std::size_t f, std::span<const RowIndex> rows,
                       std::uint16_t threshold) {
    NaiveSplit split;
    for (RowIndex r : rows) {
        (table.binned_value(f, r) <= threshold ? split.left : split.right).push_back(table.target_value(r));
    }
    return split;
}

// Sorted, deduplicated bins seen in these rows. These are the only thresholds the naive grower
// tries, and they come out in ascending order.
std::vector<std::uint16_t> naive_distinct_bins(const TableAccess& table, std::size_t f,
                                               std::span<const RowIndex> rows) {
    std::vector<std::uint16_t> bins;
    for (RowIndex r : rows) bins.push_back(table.binned_value(f, r));
    std::sort(bins.begin(), bins.end());
    bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
    return bins;
}

RegressionBinStats naive_stats(const std::vector<double>& y) { return accumulate_stats(y); }

// Regrows a tree with fresh per-cell reads and fresh statistics at each node. Nodes are pushed in
// post-order: a split is appended after both its subtrees, so the root gets the last index. For a
// depth-1 tree that means left leaf 0, right leaf 1, split 2, which is the layout
// MaxDepthOneSplitsOnce expects. Partitioning reorders `rows` in place the same way the library
// does.
class NaiveRegressionTree {
public:
    NaiveRegressionTree(const TableAccess& table, TreeType type, Criterion criterion, const LearnerOptions& options)
        : t_(table), type_(type), criterion_(criterion), o_(options) {}

    // `rows` is left partitioned as the final tree divides it, and the equality test compares this
    // order with the library's.
    RegressionTreeStructure grow(std::vector<RowIndex>& rows) {
        if (type_ == TreeType::Oblivious) return grow_oblivious(rows);
        const std::size_t root = build(rows, 0);
        return RegressionTreeStructure{RegressionTreeStructure::Standard{std::move(nodes_), root}};
    }

private:
    std::vector<double> targets_of(std::span<const RowIndex> rows) const {
        std::vector<double> y;
        for (RowIndex r : rows) y.push_back(t_.target_value(r));
        return y;
    }

    // An empty row set gets value 0.0. Otherwise Median takes the median, and Mean takes the value
    // from `node_value_and_variance`.
    double value_of(const std::vector<double>& y) const {
        if (y.empty()) return 0.0;
        return criterion_ == Criterion::Median ? naive_median(y) : node_value_and_variance(naive_stats(y)).value;
    }

    std::optional<double> variance_of(const std::vector<double>& y) const {
        return node_value_and_variance(naive_stats(y)).variance;
    }

    bool sides_ok(std::size_t left, std::size_t right) const {
        return left >= o_.min_samples_leaf && right >= o_.min_samples_leaf;
    }

    // The seed mixes the row count and the feature index, then folds in each row id in order. The
    // same rows in a different order give a different draw. `bounded_u64` then picks one of the
    // observed bins. The MeanScoring test checks that the library's `random_threshold_seed` yields
    // this same hash.
    std::uint16_t random_threshold(std::size_t f, std::span<const RowIndex> rows,
                                   const std::vector<std::uint16_t>& candidates) const {
        std::uint64_t h = rows.size() ^ ((static_cast<std::uint64_t>(f) << 32) | 0xA11CE551ull);
        for (RowIndex r : rows) h = h * 0x5851F42D4C957F2Dull + r + 1;
        SeededRng rng = SeededRng::from_seed(h);
        return candidates[rng.bounded_u64(candidates.size())];
    }

    // Binary features are tested first and only use threshold 0, so they never draw a random
    // threshold. Randomized trees score the single drawn bin, and that may fail the leaf-size
    // rule, giving no candidate. Other trees scan every observed bin in ascending order.
    std::optional<SplitCandidate> score(std::size_t f, std::span<const RowIndex> rows) const {
        const std::vector<double> all = targets_of(rows);
        const bool binary = t_.is_binary_binned_feature(f);
        const std::vector<std::uint16_t> observed = naive_distinct_bins(t_, f, rows);
        auto loss_gain = [&](std::uint16_t threshold) -> std::optional<SplitCandidate> {
            const NaiveSplit s = naive_split(t_, f, rows, threshold);
            if (!sides_ok(s.left.size(), s.right.size())) return std::nullopt;
            // Gain is the parent loss minus the two child losses, each computed from scratch.
            return SplitCandidate{
                f, naive_loss(all, criterion_) - (naive_loss(s.left, criterion_) + naive_loss(s.right, criterion_)),
                threshold};
        };
        auto mean_gain = [&](std::uint16_t threshold) -> std::optional<SplitCandidate> {
            const NaiveSplit s = naive_split(t_, f, rows, threshold);
            if (!sides_ok(s.left.size(), s.right.size())) return std::nullopt;
            const RegressionBinStats left = naive_stats(s.left);
            const RegressionBinStats right = naive_stats(s.right);
            // Mean gain comes from moment statistics, with the parent taken as `left + right`.
            return SplitCandidate{f, squared_error_decrease(left + right, left, right), threshold};
        };
        const auto gain = [&](std::uint16_t threshold) {
            return criterion_ == Criterion::Mean ? mean_gain(threshold) : loss_gain(threshold);
        };
        if (binary) return gain(0);
        if (type_ == TreeType::Randomized) {
            if (observed.empty()) return std::nullopt;
            return gain(random_threshold(f, rows, observed));
        }
        // With fewer than two observed bins every threshold leaves one side empty, so Mean gives
        // up early. Median still tries the thresholds, and `sides_ok` decides.
        if (criterion_ == Criterion::Mean && observed.size() < 2) return std::nullopt;
        std::optional<SplitCandidate> best;
        for (std::uint16_t b : observed) {
            const auto candidate = gain(b);
            if (!candidate) continue;
            // Mean keeps the first strictly largest, Median the last largest.
            const bool wins = !best || (criterion_ == Criterion::Mean ? candidate->score > best->score
                                                                      : candidate->score >= best->score);
            if (wins) best = candidate;
        }
        return best;
    }

    // Every feature is a candidate unless `max_features` is set, in which case a subset is sampled
    // with the node's seed.
    std::vector<std::size_t> candidates(std::uint64_t seed) const {
        std::vector<std::size_t> all(t_.binned_feature_count());
        std::iota(all.begin(), all.end(), std::size_t{0});
        if (!o_.max_features) return all;
        return sample_feature_subset(t_.binned_feature_count(), *o_.max_features, seed);
    }

    std::size_t leaf(const std::vector<double>& y) {
        // The leaf stores its value, its row count and its variance, and its index is returned to
        // the parent.
        nodes_.push_back(RegressionTreeNode{RegressionTreeNode::Leaf{value_of(y), y.size(), variance_of(y)}});
        return nodes_.size() - 1;
    }

    std::size_t build(std::span<RowIndex> rows, std::size_t depth) {
        const std::vector<double> y = targets_of(rows);
        const std::size_t n = rows.size();
        // A node becomes a leaf when it is empty, at `max_depth`, below `min_samples_split`, or
        // when all its targets are equal (next line).
        if (n == 0 || depth >= o_.max_depth || n < o_.min_samples_split) return leaf(y);
        if (std::all_of(y.begin(), y.end(), [&](double v) { return v == y[0]; })) return leaf(y);
        // The per-node seed mixes depth, `o_.seed` and every row id in order, so sibling nodes at
        // one depth get different feature subsets.
        std::uint64_t h = std::rotl(static_cast<std::uint64_t>(depth) * 0x9E3779B97F4A7C15ull, 11) ^ o_.seed ^
                          0xA11CE5E1ull;
        for (RowIndex r : rows) h = (h * 0xA0761D6478BD642Full) ^ (static_cast<std::uint64_t>(r) + 0xE7037ED1A0B428DBull);
        std::optional<SplitCandidate> best;
        for (std::size_t f : candidates(h)) {
            const auto candidate = score(f, rows);
            // Scores are compared through `total_order_key`. The `>=` lets a later candidate in
            // the list replace an equal-scoring earlier one.
            if (candidate && (!best || total_order_key(candidate->score) >= total_order_key(best->score))) {
                best = candidate;
            }
        }
        // A canary winner stops the node outright; the next-best feature is not tried. `!(score >
        // 0)` also rejects a NaN score.
        if (!best || t_.is_canary_binned_feature(best->feature_index) || !(best->score > 0)) return leaf(y);
        const double impurity = naive_loss(y, criterion_);
        const std::size_t f = best->feature_index;
        // `partition_rows` moves the left rows to the front and returns their count k. The left
        // subtree is built from `rows[0, k)` before the right subtree is built from the rest.
        const std::size_t k = partition_rows(
            rows, [&](RowIndex r) { return t_.binned_value(f, r) <= best->threshold_bin; });
        const std::size_t left = build(rows.first(k), depth + 1);
        const std::size_t right = build(rows.subspan(k), depth + 1);
        nodes_.push_back(RegressionTreeNode{RegressionTreeNode::BinarySplit{
            f, best->threshold_bin, left, right, n, impurity, best->score, variance_of(y)}});
        return nodes_.size() - 1;
    }

    // A range `[start, end)` of the shared row list, plus the value it would predict.
    struct Leaf {
        std::size_t start;
        std::size_t end;
        double value;
    };

    // An oblivious level uses one threshold for all leaves, so its gain is the sum of per-leaf
    // gains. A leaf counts only when it is non-empty and both of its sides meet
    // `min_samples_leaf`.
    std::optional<SplitCandidate> score_level(std::size_t f, const std::vector<Leaf>& leaves,
                                                        std::span<const RowIndex> rows) const {
        const bool binary = t_.is_binary_binned_feature(f);
        const std::vector<std::uint16_t> thresholds = naive_distinct_bins(t_, f, rows);
        // Sum over contributing leaves of the loss decrease at threshold t.
        auto summed = [&](std::uint16_t t, bool accumulators) {
            double sum = 0.0;
            bool any = false;
            for (const Leaf& leaf : leaves) {
                const std::span<const RowIndex> own = rows.subspan(leaf.start, leaf.end - leaf.start);
                if (own.empty()) continue;
                const NaiveSplit s = naive_split(t_, f, own, t);
                if (!sides_ok(s.left.size(), s.right.size())) continue;
                any = true;
                const std::vector<double> y = targets_of(own);
                if (accumulators) {
                    sum += squared_error_decrease(naive_stats(y), naive_stats(s.left), naive_stats(s.right));
                } else {
                    sum += naive_loss(y, criterion_) -
                           (naive_loss(s.left, criterion_) + naive_loss(s.right, criterion_));
                }
            }
            return std::pair{sum, any};
        };
        // Keeps only positive gains, and `>=` lets the highest tied threshold win.
        auto best_threshold = [&](auto&& gain_at) -> std::optional<SplitCandidate> {
            std::optional<SplitCandidate> best;
            for (std::uint16_t t : thresholds) {
                const double g = gain_at(t);
                if (g > 0 && (!best || g >= best->score)) best = SplitCandidate{f, g, t};
            }
            return best;
        };
        // For a binary feature under Mean, the moment-based sum is tried first. If cancellation
        // leaves it at zero or below, the gain is recomputed from the losses;
        // ObliviousFallbackRecomputesCancelledGains exercises exactly this path.
        if (criterion_ == Criterion::Mean && binary) {
            const auto [sum, any] = summed(0, true);
            if (any && sum > 0) return SplitCandidate{f, sum, 0};
            const double recomputed = summed(0, false).first;
            if (recomputed > 0) return SplitCandidate{f, recomputed, 0};
            return std::nullopt;
        }
        // Gains accumulate per bin across leaves. The largest positive bin wins, with ties going
        // to the higher bin. If no bin is positive, control falls through to the loss-based scan
        // below.
        if (criterion_ == Criterion::Mean) {
            // Per-bin accumulators: a leaf with two or more observed bins adds
            // its decrease at each of them (empty sides add nothing).
            std::vector<double> acc(t_.numeric_bin_cap(), 0.0);
            for (const Leaf& leaf : leaves) {
                const std::span<const RowIndex> own = rows.subspan(leaf.start, leaf.end - leaf.start);
                const std::vector<std::uint16_t> observed = naive_distinct_bins(t_, f, own);
                if (observed.size() < 2) continue;
                const RegressionBinStats total = naive_stats(targets_of(own));
                for (std::uint16_t b : observed) {
                    const NaiveSplit s = naive_split(t_, f, own, b);
                    if (s.left.empty() || s.right.empty() || !sides_ok(s.left.size(), s.right.size())) continue;
                    acc[b] += squared_error_decrease(total, naive_stats(s.left), naive_stats(s.right));
                }
            }
            std::optional<SplitCandidate> best;
            for (std::size_t b = 0; b < acc.size(); ++b) {
                if (acc[b] > 0 && (!best || acc[b] >= best->score)) {
                    best = SplitCandidate{f, acc[b], static_cast<std::uint16_t>(b)};
                }
            }
            if (best) return best;
        }
        return best_threshold([&](std::uint16_t t) { return summed(t, false).first; });
    }

    // Starts with one leaf spanning all n rows. Each level first stops when no leaf has
    // `min_samples_split` rows. It then picks one shared split, and partitions every leaf range in
    // place into a left and a right child. Empty children are kept, so the leaf count doubles at
    // each level. Two levels give four leaves, for example the counts {0, 4, 2, 2} in the impurity
    // test.
    RegressionTreeStructure grow_oblivious(std::vector<RowIndex>& rows) {
        const std::size_t n = rows.size();
        std::vector<Leaf> leaves{{0, n, value_of(targets_of(rows))}};
        RegressionTreeStructure::Oblivious tree;
        for (std::uint64_t level = 0; level < o_.max_depth; ++level) {
            if (std::none_of(leaves.begin(), leaves.end(),
                             [&](const Leaf& l) { return l.end - l.start >= o_.min_samples_split; })) {
                break;
            }
            // Unlike `build`, the level seed leaves out row ids: it depends only on the level and
            // `o_.seed`.
            const std::uint64_t seed =
                std::rotl(level * 0x9E3779B97F4A7C15ull, 11) ^ o_.seed ^ 0x0B11A10Cull;
            std::optional<SplitCandidate> best;
            for (std::size_t f : candidates(seed)) {
                const auto candidate = score_level(f, leaves, rows);
                if (candidate && (!best || total_order_key(candidate->score) >= total_order_key(best->score))) {
                    best = candidate;
                }
            }
            if (!best || !(best->score > 0) || t_.is_canary_binned_feature(best->feature_index)) break;
            std::vector<Leaf> next;
            double impurity = 0.0;
            for (const Leaf& leaf : leaves) {
                const std::span<RowIndex> own(rows.data() + leaf.start, leaf.end - leaf.start);
                const std::size_t k = partition_rows(own, [&](RowIndex r) {
                    return t_.binned_value(best->feature_index, r) <= best->threshold_bin;
                });
                for (auto [s, e] : {std::pair{leaf.start, leaf.start + k}, std::pair{leaf.start + k, leaf.end}}) {
                    const std::vector<double> y = targets_of(std::span<const RowIndex>(rows).subspan(s, e - s));
                    // An empty child inherits its parent's value, so a row that reaches it at
                    // prediction time gets the parent's prediction.
                    next.push_back({s, e, y.empty() ? leaf.value : value_of(y)});
                    if (!y.empty()) {
                        // Impurity sums the losses of the new non-empty leaves, not the losses of
                        // their parents.
                        impurity += criterion_ == Criterion::Median ? naive_absolute_loss<double>(y)
                                                                    : sse(naive_stats(y));
                    }
                }
            }
            leaves = std::move(next);
            // Each level records the total row count n, because every row passes through every
            // level.
            tree.levels.push_back(
                RegressionLevel{best->feature_index, best->threshold_bin, n, impurity, best->score});
        }
        for (const Leaf& leaf : leaves) {
            const std::vector<double> y =
                targets_of(std::span<const RowIndex>(rows).subspan(leaf.start, leaf.end - leaf.start));
            tree.leaf_values.push_back(leaf.value);
            tree.leaf_sample_counts.push_back(y.size());
            tree.leaf_variances.push_back(variance_of(y));
        }
        return RegressionTreeStructure{std::move(tree)};
    }

    const TableAccess& t_;
    TreeType type_;
    Criterion criterion_;
    LearnerOptions o_;
    std::vector<RegressionTreeNode> nodes_;
};

// ---------------------------------------------------------------------------
// Median search

TEST(MedianSearch, ExactScaleCoversRealisticTargetsOnly) {
    struct Case {
        std::vector<double> targets;
        std::optional<int> exponent;
    } cases[] = {
        {{0.0, -0.0}, 0},
        {{3.0, -5.0, 12.0}, 0},
        {{0.5, 0.25, -1.75}, -2},
        {{std::ldexp(1.0, -1074), std::ldexp(3.0, -1000)}, -1074},  // subnormals are exact too
        {{std::ldexp(1.0, 100), std::ldexp(1.0, -10)}, -10},
        {{std::ldexp(1.0, 120), std::ldexp(1.0, -10)}, std::nullopt},  // too wide for 127 bits
        {{1e-300, 1e300}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(exact_sum_exponent(c.targets), c.exponent) << c.targets[0];
    // Scaled values are the targets exactly.
    const std::vector<double> targets = {0.1, -3.75, 1e6 + 0.5, 0.0};
    const MedianTargets scaled = scale_targets_for_median_search(targets);
    const auto& exact = std::get<ScaledTargets<ExactSum>>(scaled);
    for (std::size_t r = 0; r < targets.size(); ++r) EXPECT_EQ(exact.to_double(exact.values[r]), targets[r]);
}

struct MedianNode {
    std::vector<double> targets;
    std::vector<std::uint16_t> bins;
};

// Draws 1 to 60 rows spread over 1 to 8 distinct bins. Bins are even numbers, so odd bins never
// hold rows, and thresholds must come only from observed bins.
MedianNode random_median_node(std::mt19937_64& gen, bool integral) {
    MedianNode node;
    const std::size_t n = 1 + gen() % 60;
    const std::size_t distinct_bins = 1 + gen() % 8;
    std::normal_distribution<double> normal(0.0, 40.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Few distinct integers make many exact ties between thresholds.
        node.targets.push_back(integral ? static_cast<double>(gen() % 7) : normal(gen));
        node.bins.push_back(static_cast<std::uint16_t>(2 * (gen() % distinct_bins)));
    }
    return node;
}

template <class Float>
struct NaiveThresholdGain {
    std::uint16_t bin;
    bool contributes;
    Float gain;
};

// Every distinct bin is tried as a threshold. A threshold contributes when both sides have at
// least `msl` rows. With `msl` 0 an empty side is allowed and its loss counts as 0.
template <class Float>
std::vector<NaiveThresholdGain<Float>> naive_threshold_gains(const MedianNode& node, std::uint64_t msl) {
    std::vector<std::uint16_t> distinct = node.bins;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<NaiveThresholdGain<Float>> out;
    for (std::uint16_t t : distinct) {
        std::vector<double> left;
        std::vector<double> right;
        for (std::size_t i = 0; i < node.targets.size(); ++i) {
            (node.bins[i] <= t ? left : right).push_back(node.targets[i]);
        }
        const bool contributes = left.size() >= msl && right.size() >= msl;
        Float gain = 0;
        if (contributes) {
            gain = naive_absolute_loss<Float>(node.targets) -
                   ((left.empty() ? 0 : naive_absolute_loss<Float>(left)) +
                    (right.empty() ? 0 : naive_absolute_loss<Float>(right)));
        }
        out.push_back({t, contributes, gain});
    }
    return out;
}

std::vector<RowIndex> identity_rows(std::size_t n) {
    std::vector<RowIndex> rows(n);
    std::iota(rows.begin(), rows.end(), RowIndex{0});
    return rows;
}

// Integral targets: every naive sum is exact, so gains must match exactly and
// ties between thresholds (frequent with seven target values) must be broken
// the same way.
TEST(MedianSearch, SweepMatchesNaiveSortingExactlyOnIntegralTargets) {
    // A fixed seed makes the 400 trials, and the tie count checked at the end, reproducible.
    std::mt19937_64 gen(1);
    RankedSegment<ExactSum> segment;
    MedianScratch<ExactSum> scratch;
    std::size_t ties = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const MedianNode node = random_median_node(gen, true);
        const auto scaled = std::get<ScaledTargets<ExactSum>>(scale_targets_for_median_search(node.targets));
        const std::vector<RowIndex> rows = identity_rows(node.targets.size());
        // Once assigned, the segment must report the naive loss and median exactly.
        segment.assign(rows, node.targets, scaled);
        EXPECT_EQ(scaled.to_double(segment.loss()), naive_absolute_loss<double>(node.targets));
        EXPECT_EQ(segment.median(), naive_median(node.targets));
        for (std::uint64_t msl : {0, 1, 3}) {
            const auto naive = naive_threshold_gains<double>(node, msl);
            // Grouping rows by bin with a sort (bins spread wide) must give
            // what a counting sort gives.
            scratch.sweep.run(segment, node.bins, 4096, msl, scratch.gains);
            // Copied because the next `run` overwrites `scratch.gains`.
            const std::vector<ThresholdGain<ExactSum>> wide = scratch.gains;
            scratch.sweep.run(segment, node.bins, 16, msl, scratch.gains);
            ASSERT_EQ(scratch.gains.size(), naive.size());
            ASSERT_EQ(wide.size(), naive.size());
            std::optional<std::size_t> naive_best;
            for (std::size_t j = 0; j < naive.size(); ++j) {
                EXPECT_EQ(scratch.gains[j].bin, naive[j].bin);
                EXPECT_EQ(scratch.gains[j].contributes, naive[j].contributes);
                EXPECT_EQ(wide[j].bin, naive[j].bin);
                EXPECT_EQ(wide[j].contributes, naive[j].contributes);
                if (!naive[j].contributes) continue;
                EXPECT_TRUE(wide[j].gain == scratch.gains[j].gain);
                EXPECT_EQ(scaled.to_double(scratch.gains[j].gain), naive[j].gain) << "trial " << trial;
                // Counts thresholds that tie the current best. The `>=` below makes the last tied
                // threshold the naive winner, and `score_median_split` must pick that same one.
                if (naive_best && naive[j].gain == naive[*naive_best].gain) ++ties;
                if (!naive_best || naive[j].gain >= naive[*naive_best].gain) naive_best = j;
            }
            const auto chosen =
                score_median_split(3, false, node.bins, 16, segment, scaled, msl, SplitSearchRules{}, scratch);
            ASSERT_EQ(chosen.has_value(), naive_best.has_value());
            if (chosen) {
                EXPECT_EQ(chosen->threshold_bin, naive[*naive_best].bin);
                EXPECT_EQ(chosen->score, naive[*naive_best].gain);
            }
        }
        // One given split (binary features, random thresholds).
        std::vector<std::uint8_t> left(node.targets.size());
        std::vector<double> l;
        std::vector<double> r;
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = gen() % 2;
            (left[i] ? l : r).push_back(node.targets[i]);
        }
        const double expected = (l.empty() || r.empty())
                                    ? 0.0
                                    : naive_absolute_loss<double>(node.targets) -
                                          (naive_absolute_loss<double>(l) + naive_absolute_loss<double>(r));
        EXPECT_EQ(scaled.to_double(fixed_split_gain(segment, left, scratch.by_rank)), expected);
    }
    EXPECT_GT(ties, 50u);  // the tie rule was exercised
}

// Real targets: the naive sum of |y - m| rounds differently from any other
// order, so it cannot be matched bit for bit; the exact gains must lie within
// rounding of a long double reference, and the chosen threshold must be the
// reference's whenever the reference's best is not within rounding of another.
TEST(MedianSearch, SweepMatchesLongDoubleReferenceOnRealTargets) {
    std::mt19937_64 gen(2);
    RankedSegment<ExactSum> segment;
    MedianScratch<ExactSum> scratch;
    std::size_t decided = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const MedianNode node = random_median_node(gen, false);
        const auto scaled = std::get<ScaledTargets<ExactSum>>(scale_targets_for_median_search(node.targets));
        segment.assign(identity_rows(node.targets.size()), node.targets, scaled);
        const auto naive = naive_threshold_gains<long double>(node, 1);
        scratch.sweep.run(segment, node.bins, 16, 1, scratch.gains);
        ASSERT_EQ(scratch.gains.size(), naive.size());
        // Adding 1 keeps the tolerance above zero when the loss itself is 0. For example, constant
        // targets give loss 0 and tolerance 1e-12.
        const long double scale = naive_absolute_loss<long double>(node.targets) + 1;
        std::optional<std::size_t> best;
        std::optional<std::size_t> runner_up;
        for (std::size_t j = 0; j < naive.size(); ++j) {
            if (!naive[j].contributes) continue;
            EXPECT_NEAR(static_cast<double>(scaled.to_double(scratch.gains[j].gain)),
                        static_cast<double>(naive[j].gain), static_cast<double>(1e-12L * scale));
            // Tracks the best and the runner-up naive gain. The `>=` keeps the last of tied maxima
            // as best.
            if (!best || naive[j].gain >= naive[*best].gain) {
                runner_up = best;
                best = j;
            } else if (!runner_up || naive[j].gain >= naive[*runner_up].gain) {
                runner_up = j;
            }
        }
        const auto chosen =
            score_median_split(0, false, node.bins, 16, segment, scaled, 1, SplitSearchRules{}, scratch);
        ASSERT_EQ(chosen.has_value(), best.has_value());
        // Trials whose top two gains lie within the tolerance are skipped, because rounding may
        // legitimately reorder them. At least 200 decided trials must remain.
        if (!best || (runner_up && naive[*best].gain - naive[*runner_up].gain < 1e-12L * scale)) continue;
        ++decided;
        EXPECT_EQ(chosen->threshold_bin, naive[*best].bin) << "trial " << trial;
    }
    EXPECT_GT(decided, 200u);
}

// Targets too wide for exact sums fall back to doubles with the same results
// up to rounding.
TEST(MedianSearch, FloatFallbackAgreesWithExactSums) {
    std::mt19937_64 gen(3);
    RankedSegment<ExactSum> exact_segment;
    RankedSegment<double> float_segment;
    MedianScratch<ExactSum> exact_scratch;
    MedianScratch<double> float_scratch;
    for (int trial = 0; trial < 200; ++trial) {
        const MedianNode node = random_median_node(gen, false);
        const auto exact = std::get<ScaledTargets<ExactSum>>(scale_targets_for_median_search(node.targets));
        // The double path takes the targets as given, so its gains must match the exact path to
        // within 1e-9.
        const ScaledTargets<double> floats{node.targets, 0};
        const std::vector<RowIndex> rows = identity_rows(node.targets.size());
        exact_segment.assign(rows, node.targets, exact);
        float_segment.assign(rows, node.targets, floats);
        exact_scratch.sweep.run(exact_segment, node.bins, 16, 1, exact_scratch.gains);
        float_scratch.sweep.run(float_segment, node.bins, 16, 1, float_scratch.gains);
        ASSERT_EQ(exact_scratch.gains.size(), float_scratch.gains.size());
        for (std::size_t j = 0; j < exact_scratch.gains.size(); ++j) {
            EXPECT_EQ(exact_scratch.gains[j].contributes, float_scratch.gains[j].contributes);
            if (!exact_scratch.gains[j].contributes) continue;
            EXPECT_NEAR(exact.to_double(exact_scratch.gains[j].gain), float_scratch.gains[j].gain, 1e-9);
        }
    }
    const std::vector<double> wide = {1e-300, 1e300, 5.0};
    // Targets from 1e-300 to 1e300 exceed the exact range, so scaling falls back to the double
    // variant.
    EXPECT_TRUE(std::holds_alternative<ScaledTargets<double>>(scale_targets_for_median_search(wide)));
}

// ---------------------------------------------------------------------------
// Mean scoring from moment histograms

RegressionBinStats moments(std::initializer_list<double> targets) {
    // Moment statistics built one target at a time through `add`.
    RegressionBinStats stats;
    for (double y : targets) stats.add(y);
    return stats;
}

TEST(MeanScoring, CartKeepsTheFirstBestBinAndRandomizedOneDrawnBin) {
    // Bins 0..3 holding {1, 1}, {5}, {1}, {5}: thresholds 0 and 2 both leave
    // a mixed side; 1 separates best.
    const RegressionBinStats b0 = moments({1, 1});
    const RegressionBinStats b1 = moments({5});
    const RegressionBinStats b2 = moments({1});
    const RegressionBinStats b3 = moments({5});
    // A fifth, empty bin sits beyond the observed ones and must not become a threshold.
    const std::vector<RegressionBinStats> bins = {b0, b1, b2, b3, {}};
    const FeatureHistogram<MomentStats> histogram{bins, 1, false};
    const RegressionBinStats total = b0 + b1 + b2 + b3;
    const auto at = [&](std::size_t t) {
        RegressionBinStats left;
        for (std::size_t b = 0; b <= t; ++b) left += bins[b];
        return squared_error_decrease(total, left, total - left);
    };
    // The expected threshold is recomputed from `at`, and the loop's strict `>` keeps the lowest
    // threshold among equal decreases.
    const auto cart = scan_histogram_split(4, histogram, MomentScorer{1}, SplitSearchRules{});
    ASSERT_TRUE(cart);
    std::uint16_t expected = 0;
    for (std::uint16_t t = 1; t < 4; ++t) {
        if (at(t) > at(expected)) expected = t;
    }
    EXPECT_EQ(cart->threshold_bin, expected);
    EXPECT_EQ(cart->score, at(expected));
    EXPECT_EQ(cart->feature_index, 4u);

    // Randomized draws among the observed bins 0..3 with the row hash.
    const std::vector<RowIndex> rows = {4, 0, 2, 1, 3};
    const ThresholdRowHash hash = threshold_row_hash(rows);
    // The hash is built by hand with the same formula as the naive grower, for 5 rows and feature
    // 4. It must equal the library seed computed with the regressor salt.
    std::uint64_t h = 5 ^ ((std::uint64_t{4} << 32) | 0xA11CE551ull);
    for (RowIndex r : rows) h = h * 0x5851F42D4C957F2Dull + r + 1;
    EXPECT_EQ(random_threshold_seed(4, kRegressorThresholdSalt, hash), h);
    SeededRng rng = SeededRng::from_seed(h);
    // Four observed bins (0 to 3), so the draw falls in 0..3.
    const std::uint16_t drawn = static_cast<std::uint16_t>(rng.bounded_u64(4));
    const auto randomized = scan_histogram_split(4, histogram, MomentScorer{1},
                                                 SplitSearchRules{TreeType::Randomized, kRegressorThresholdSalt, hash});
    // Threshold 3 sends every row left, leaving the right side empty.
    if (drawn == 3) {
        EXPECT_FALSE(randomized);  // nothing on the right
    } else {
        ASSERT_TRUE(randomized);
        EXPECT_EQ(randomized->threshold_bin, drawn);
        EXPECT_EQ(randomized->score, at(drawn));
    }

    // min_samples_leaf above every split, and a single observed bin.
    EXPECT_FALSE(scan_histogram_split(4, histogram, MomentScorer{3}, SplitSearchRules{}));
    // One observed bin holding every row gives no threshold with rows on both sides.
    const std::vector<RegressionBinStats> single = {{}, b0 + b1, {}};
    EXPECT_FALSE(
        scan_histogram_split(4, FeatureHistogram<MomentStats>{single, 1, false}, MomentScorer{1}, SplitSearchRules{}));
}

TEST(MeanScoring, BinaryFeatureSplitsFalseFromTrue) {
    const RegressionBinStats no = moments({2, 4});
    const RegressionBinStats yes = moments({10});
    const std::vector<RegressionBinStats> bins = {no, yes};
    const FeatureHistogram<MomentStats> histogram{bins, 1, true};
    const auto candidate = scan_histogram_split(1, histogram, MomentScorer{1}, SplitSearchRules{});
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->threshold_bin, 0);
    EXPECT_EQ(candidate->score, squared_error_decrease(no + yes, no, yes));
    // The `yes` side holds a single row, so a minimum of 2 per side rejects the only split.
    EXPECT_FALSE(scan_histogram_split(1, histogram, MomentScorer{2}, SplitSearchRules{}));
}

TEST(MeanScoring, TotalIsTheObservedBinsSummedAscending) {
    // A subtracted histogram may keep a rounding residue in a bin without
    // rows: it is neither a threshold nor part of the total.
    const RegressionBinStats low = moments({0.1, 0.7});
    const RegressionBinStats high = moments({3.3, 2.9, 4.1});
    // The first and third bins hold only rounding residue. They must not serve as thresholds or
    // enter the total, which leaves threshold 1 as the only split separating `low` from `high`.
    const std::vector<RegressionBinStats> bins = {{0, 1e-3, 1e-6}, low, {0, -2e-3, 1e-6}, high};
    const auto candidate =
        scan_histogram_split(0, FeatureHistogram<MomentStats>{bins, 1, false}, MomentScorer{1}, SplitSearchRules{});
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->threshold_bin, 1);
    RegressionBinStats total;
    total += low;
    total += high;
    EXPECT_EQ(candidate->score, squared_error_decrease(total, low, total - low));
}

// ---------------------------------------------------------------------------
// Trees

TEST(RegressionTree, MatchesTheNaiveGrowerExactly) {
    // Each table below checks the same settings. The mapped table samples 350 rows from the 400
    // with repetition, so repeated row ids must also grow identical trees.
    const Table dense = random_table(400, 9, 1, true);
    const Table dense16 = random_table(300, 10, 1, true, NumericBins::fixed(300));
    const Table sparse = random_sparse_table(300, 11);
    std::vector<std::uint32_t> map(350);
    std::mt19937_64 gen(12);
    for (auto& m : map) m = static_cast<std::uint32_t>(gen() % 400);
    const SampledTable mapped(dense.access(), map);

    struct Setting {
        TreeType type;
        Criterion criterion;
        std::optional<std::uint64_t> max_features;
        std::uint64_t max_depth;
        std::uint64_t min_samples_split;
        std::uint64_t min_samples_leaf;
    };
    const std::vector<Setting> settings = {
        {TreeType::Cart, Criterion::Mean, std::nullopt, 8, 2, 1},
        {TreeType::Cart, Criterion::Median, std::nullopt, 8, 2, 1},
        {TreeType::Cart, Criterion::Mean, 3, 12, 10, 4},
        {TreeType::Cart, Criterion::Median, 3, 12, 10, 4},
        {TreeType::Randomized, Criterion::Mean, std::nullopt, 10, 2, 1},
        {TreeType::Randomized, Criterion::Median, 2, 6, 5, 3},
        {TreeType::Oblivious, Criterion::Mean, std::nullopt, 6, 2, 1},
        {TreeType::Oblivious, Criterion::Median, std::nullopt, 6, 2, 1},
        {TreeType::Oblivious, Criterion::Mean, 3, 5, 30, 8},
        {TreeType::Oblivious, Criterion::Median, 3, 5, 30, 8},
    };
    for (const TableAccess* table : {&dense.access(), &dense16.access(), &sparse.access(),
                                     static_cast<const TableAccess*>(&mapped)}) {
        for (const Setting& s : settings) {
            LearnerOptions options;
            options.max_features = s.max_features;
            options.max_depth = s.max_depth;
            options.min_samples_split = s.min_samples_split;
            options.min_samples_leaf = s.min_samples_leaf;
            // The library grower and the naive one share this seed, so their feature sampling and
            // random thresholds must coincide.
            options.seed = 77;
            std::vector<RowIndex> naive_rows = identity_rows(table->n_rows());
            const RegressionTreeStructure expected =
                NaiveRegressionTree(*table, s.type, s.criterion, options).grow(naive_rows);
            // One thread: other thread counts are checked against this one below.
            SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(s.type) << " criterion "
                                            << static_cast<int>(s.criterion) << " depth " << s.max_depth << " rows "
                                            << table->n_rows());
            // Targets are gathered up front because `RegressionGrowth` takes them as a separate
            // vector.
            std::vector<double> targets(table->n_rows());
            for (std::size_t r = 0; r < targets.size(); ++r) targets[r] = table->target_value(r);
            const RegressionGrowth growth{*table, targets, s.type, s.criterion, 1, options};
            std::vector<RowIndex> rows = identity_rows(table->n_rows());
            const RegressionTreeStructure grown = s.type == TreeType::Oblivious
                                                      ? grow_oblivious_regression_tree(growth, rows).value()
                                                      : grow_binary_regression_tree(growth, rows);
            EXPECT_EQ(grown, expected);
            // The row list ends partitioned exactly as the naive grower left it.
            EXPECT_EQ(rows, naive_rows);
        }
    }
}

// Equal targets stop at the root: one leaf with value 2.5, 5 rows and variance 0, and an oblivious
// tree with no levels.
TEST(RegressionTree, ConstantTargetGivesOneLeafHoldingIt) {
    const Table table = make_table({{1}, {2}, {3}, {4}, {5}}, {2.5, 2.5, 2.5, 2.5, 2.5});
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        for (Criterion criterion : {Criterion::Mean, Criterion::Median}) {
            const auto model = grow(table.access(), type, criterion);
            const auto& tree = standard(model);
            ASSERT_EQ(tree.nodes.size(), 1u);
            EXPECT_EQ(tree.nodes[0], (RegressionTreeNode{RegressionTreeNode::Leaf{2.5, 5, 0.0}}));
        }
    }
    for (Criterion criterion : {Criterion::Mean, Criterion::Median}) {
        const auto model = grow(table.access(), TreeType::Oblivious, criterion);
        EXPECT_TRUE(oblivious(model).levels.empty());
        EXPECT_EQ(oblivious(model).leaf_values, (std::vector<double>{2.5}));
        EXPECT_EQ(model.predict_row(table.access(), 3), 2.5);
    }
}

TEST(RegressionTree, MaxDepthOneSplitsOnceWithMeanOrMedianLeaves) {
    // Bins of 1..6 are 0..5; targets jump after the third row, where both
    // criteria split; the left side's mean (3) and median (2) differ.
    const std::vector<double> targets = {1, 2, 6, 10, 11, 12};
    const Table table = make_table({{1}, {2}, {3}, {4}, {5}, {6}}, targets, 0, NumericBins::fixed(128));
    LearnerOptions options;
    options.max_depth = 1;
    for (Criterion criterion : {Criterion::Mean, Criterion::Median}) {
        const auto model = grow(table.access(), TreeType::Cart, criterion, options);
        const auto& tree = standard(model);
        ASSERT_EQ(tree.nodes.size(), 3u);
        EXPECT_EQ(tree.root, 2u);
        const auto& split = std::get<RegressionTreeNode::BinarySplit>(tree.nodes[2].kind);
        EXPECT_EQ(split.left_child, 0u);
        EXPECT_EQ(split.right_child, 1u);
        EXPECT_EQ(split.threshold_bin, 2);
        EXPECT_EQ(split.sample_count, 6u);
        // The variance is computed as mean square minus squared mean: the squares sum to 406 over
        // 6 rows with mean 7, so 406/6 - 49.
        EXPECT_EQ(split.variance, 406.0 / 6 - 7.0 * 7.0);
        const auto& left = std::get<RegressionTreeNode::Leaf>(tree.nodes[0].kind);
        const auto& right = std::get<RegressionTreeNode::Leaf>(tree.nodes[1].kind);
        EXPECT_EQ(left.sample_count, 3u);
        // Left rows {1, 2, 6}: the squares sum to 41, the mean is 3, so 41/3 - 9.
        EXPECT_EQ(left.variance, 41.0 / 3 - 3.0 * 3.0);
        EXPECT_EQ(right.value, 11.0);
        if (criterion == Criterion::Mean) {
            EXPECT_EQ(left.value, 3.0);
            EXPECT_EQ(split.impurity, 112.0);  // mean 7
            EXPECT_EQ(split.gain, 112.0 - (14.0 + 2.0));
        } else {
            EXPECT_EQ(left.value, 2.0);
            EXPECT_EQ(split.impurity, 24.0);  // median 8
            EXPECT_EQ(split.gain, 24.0 - (5.0 + 2.0));
        }
        EXPECT_EQ(model.predict_row(table.access(), 0), left.value);
        EXPECT_EQ(model.predict_row(table.access(), 5), right.value);
    }
}

TEST(RegressionTree, EvenCountMedianIsTheAverageOfTheMiddleTwo) {
    // Four rows in one bin with targets {1, 2, 4, 10} once sorted. The median is (2 + 4) / 2 = 3.
    const Table table = make_table({{1}, {1}, {1}, {1}}, {4, 1, 10, 2});
    const auto model = grow(table.access(), TreeType::Cart, Criterion::Median);
    const auto& tree = standard(model);
    ASSERT_EQ(tree.nodes.size(), 1u);  // one bin: nothing to split on
    EXPECT_EQ(std::get<RegressionTreeNode::Leaf>(tree.nodes[0].kind).value, 3.0);
}

TEST(RegressionTree, MinSamplesLeafAboveHalfTheRowsGivesOneLeaf) {
    const Table table = random_table(200, 4, 0, false);
    LearnerOptions options;
    // 200 rows cannot give two sides of 101 rows each, but 100 and 100 works, as the final check
    // confirms.
    options.min_samples_leaf = 101;
    for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
        for (Criterion criterion : {Criterion::Mean, Criterion::Median}) {
            EXPECT_EQ(split_count(grow(table.access(), type, criterion, options)), 0u);
        }
    }
    options.min_samples_leaf = 100;
    EXPECT_GT(split_count(grow(table.access(), TreeType::Cart, Criterion::Mean, options)), 0u);
}

// An oblivious level reports the summed loss of the leaves it creates (not
// the loss of its parents). Level 0 splits on f0 (bins 0 / 1..2) into
// {1 1 1 1} and {20 20 40 40}; level 1 splits on f1 at bin 0, which empties
// one child of the left leaf and makes every leaf pure. (The empty-leaf and
// canary rules every oblivious learner shares are tested with the grower.)
TEST(RegressionTree, ObliviousLevelImpurityIsTheSummedLossOfItsNewLeaves) {
    const std::vector<std::vector<std::uint8_t>> columns = {{0, 0, 0, 0, 2, 2, 2, 2}, {1, 1, 1, 1, 0, 0, 1, 1}};
    const std::vector<double> targets = {1, 1, 1, 1, 20, 20, 40, 40};
    // Row 6 has f0 = 2 and f1 = 1. It lands in the last leaf, whose rows all have target 40.
    const BinTable table(columns, targets, 0);
    struct Case {
        Criterion criterion;
        double level_0;  // SSE of {20 20 40 40}, or sum |y - 30|
    } cases[] = {{Criterion::Mean, 400.0}, {Criterion::Median, 40.0}};
    for (const Case& c : cases) {
        const auto model = grow(table, TreeType::Oblivious, c.criterion);
        const auto& tree = oblivious(model);
        ASSERT_EQ(tree.levels.size(), 2u);
        EXPECT_EQ(tree.levels[0].impurity, c.level_0);
        EXPECT_EQ(tree.levels[1].impurity, 0.0);
        // The left leaf's rows all have f1 = 1, so its bin-0 child is empty and inherits value 1.
        EXPECT_EQ(tree.leaf_sample_counts, (std::vector<std::uint64_t>{0, 4, 2, 2}));
        EXPECT_EQ(tree.leaf_values, (std::vector<double>{1, 1, 20, 40}));
        EXPECT_EQ(model.predict_row(table, 6), 40.0);
    }
}

// Targets far from zero make SSE from accumulators cancel to nothing: every
// oblivious accumulator is 0, and the two-pass fallback finds the split.
// Standard trees have no fallback and stay a leaf.
TEST(RegressionTree, ObliviousFallbackRecomputesCancelledGains) {
    // With c = 2^30, the moment-based decrease cancels to exactly 0, as asserted below. The true
    // decrease is 1: the parent's squared error is 4 × 0.25 around c + 0.5, and both children are
    // pure.
    const double c = std::ldexp(1.0, 30);
    const std::vector<double> targets = {c, c, c + 1, c + 1};
    RegressionBinStats left;
    left.add(c);
    left.add(c);
    RegressionBinStats right;
    right.add(c + 1);
    right.add(c + 1);
    ASSERT_EQ(squared_error_decrease(accumulate_stats(targets), left, right), 0.0);
    // The feature values are {1, 1, 2, 2} (numeric) on the first pass and {0, 0, 1, 1} (binary) on
    // the second, covering both oblivious fallback paths.
    for (double feature_value : {2.0, 1.0}) {  // numeric {1, 2}, then binary {0, 1}
        const Table table =
            make_table({{feature_value - 1.0}, {feature_value - 1.0}, {feature_value}, {feature_value}}, targets);
        ASSERT_EQ(table.access().is_binary_binned_feature(0), feature_value == 1.0);
        const auto model = grow(table.access(), TreeType::Oblivious, Criterion::Mean);
        ASSERT_EQ(oblivious(model).levels.size(), 1u);
        EXPECT_EQ(oblivious(model).levels[0].gain, 1.0);
        EXPECT_EQ(oblivious(model).leaf_values, (std::vector<double>{c, c + 1}));
        EXPECT_EQ(standard(grow(table.access(), TreeType::Cart, Criterion::Mean)).nodes.size(), 1u);
    }
}

TEST(RegressionTree, SameTreeOnOneTwoAndEightThreads) {
    // Real targets (inexact sums) over a dense table without canaries, so
    // that every tree type grows several levels, and a sparse one with them;
    // large enough that nodes near the root are built and scored in parallel.
    const Table dense = random_table(12000, 7, 0, false);
    const Table sparse = random_sparse_table(10000, 8);
    for (const TableAccess* table : {&dense.access(), &sparse.access()}) {
        // Oblivious trees are checked with the other oblivious learners.
        for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
            for (Criterion criterion : {Criterion::Mean, Criterion::Median}) {
                for (std::optional<std::uint64_t> max_features : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{4}}) {
                    LearnerOptions options;
                    options.max_features = max_features;
                    options.max_depth = 5;
                    // A seed whose tree grows (with few candidates a canary
                    // may win at the root for some seeds).
                    const std::size_t wanted = table == &dense.access() ? 3 : 1;
                    std::optional<DecisionTreeRegressor> grown;
                    // Tries seeds 1 to 19 until the single-thread tree has enough splits. Growth
                    // with 2 and 8 threads must then match it exactly.
                    for (std::uint64_t seed = 1; seed < 20 && !(grown && split_count(*grown) >= wanted); ++seed) {
                        options.seed = seed;
                        grown = grow(*table, type, criterion, options, 1);
                    }
                    const DecisionTreeRegressor& one = *grown;
                    EXPECT_GE(split_count(one), wanted);
                    for (std::size_t threads : {2, 8}) {
                        EXPECT_EQ(grow(*table, type, criterion, options, threads), one)
                            << "threads " << threads << " type " << static_cast<int>(type) << " criterion "
                            << static_cast<int>(criterion);
                    }
                }
            }
        }
    }
}

// Validation reports the first non-finite target, by its zero-based row index, before any growth.
// In the second case the -inf at row 1 comes before the NaN at row 2.
TEST(RegressionTree, InvalidTargetsFailBeforeGrowth) {
    const Table empty = make_table({}, {});
    const auto none = train_regressor(empty.access(), TreeType::Cart, Criterion::Mean, 1, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Cannot train on an empty target vector.");
    struct Case {
        std::vector<double> targets;
        std::string message;
    } cases[] = {
        {{1, 2, 3, std::nan(""), 5}, "Regression targets must be finite values. Found NaN at row 3."},
        {{1, -std::numeric_limits<double>::infinity(), std::nan("")},
         "Regression targets must be finite values. Found -inf at row 1."},
    };
    for (const Case& c : cases) {
        // Every row gets the single feature value 1.0, so only the targets differ between cases.
        std::vector<std::vector<double>> rows(c.targets.size(), std::vector<double>{1.0});
        const Table table = make_table(rows, c.targets);
        for (TreeType type : {TreeType::Cart, TreeType::Oblivious}) {
            const auto model = train_regressor(table.access(), type, Criterion::Median, 1, {});
            ASSERT_FALSE(model);
            EXPECT_EQ(model.error().message(), c.message);
        }
        const auto trained = train(table.access(), TrainConfig{.task = Task::Regression});
        ASSERT_FALSE(trained);
        EXPECT_TRUE(std::holds_alternative<TrainError::RegressionTree>(trained.error().kind));
        EXPECT_EQ(trained.error().message(), c.message);
    }
}

// ---------------------------------------------------------------------------
// Model

TEST(RegressionModel, PredictsValuesRefusesProbabilitiesAndReportsMetadata) {
    const Table table = random_table(400, 13, 2, false);
    for (auto [tree_type, criterion] : {std::pair{TreeType::Cart, Criterion::Auto},
                                        std::pair{TreeType::Oblivious, Criterion::Median},
                                        std::pair{TreeType::Randomized, Criterion::Mean}}) {
        const auto model = train(table.access(), TrainConfig{.task = Task::Regression, .tree_type = tree_type,
                                                             .criterion = criterion, .physical_cores = 2});
        ASSERT_TRUE(model) << model.error().message();
        const auto& tree = std::get<DecisionTreeRegressor>(model->kind);
        const auto predictions = model->predict_table(table.access());
        ASSERT_EQ(predictions.size(), 400u);
        // Samples every 37th row and checks that each matches the tree's own row prediction.
        for (std::size_t r = 0; r < predictions.size(); r += 37) {
            EXPECT_EQ(predictions[r], tree.predict_row(table.access(), r));
        }
        // New rows are binned with the stored preprocessing: training rows
        // given as raw values predict what the table predicts.
        InferenceTable::Rows rows;
        for (std::size_t r = 0; r < 5; ++r) {
            std::vector<double> row;
            for (std::size_t f = 0; f < table.access().n_features(); ++f) row.push_back(table.access().feature_value(f, r));
            rows.push_back(row);
        }
        const auto raw = model->predict_rows(rows);
        ASSERT_TRUE(raw);
        EXPECT_EQ(*raw, std::vector<double>(predictions.begin(), predictions.begin() + 5));

        const auto proba = model->predict_proba_rows(rows);
        ASSERT_FALSE(proba);
        EXPECT_EQ(proba.error().message(), "predict_proba is only available for classification models.");
        // An input error wins over the missing classes.
        const auto ragged = model->predict_proba_rows({{1.0}});
        ASSERT_FALSE(ragged);
        EXPECT_TRUE(std::holds_alternative<PredictError::RaggedRows>(ragged.error().kind));
        EXPECT_EQ(model->class_labels(), std::nullopt);

        TrainingMetadata expected;
        expected.algorithm = "dt";
        expected.task = "regression";
        expected.tree_type = std::string(to_text(tree_type));
        // Auto is reported as "mean", and Median as "median".
        expected.criterion = criterion == Criterion::Median ? "median" : "mean";
        expected.canaries = 2;
        // The test expects these limits as the defaults that `TrainConfig` leaves unset.
        expected.max_depth = 8;
        expected.min_samples_split = 2;
        expected.min_samples_leaf = 1;
        EXPECT_EQ(model->training_metadata(), expected);
        EXPECT_EQ(model->seed(), std::nullopt);
        EXPECT_FALSE(model->bootstrap());
    }
}

}  // namespace
}  // namespace kestrune
