// HistogramSearch: the split search of binary growth over per-node histograms
// (threshold_scan.h), for any statistics type.
//
//   1. prepare: a node uses the block handed down by its parent, or builds
//      one from its rows (the root, or a child whose block was dropped).
//   2. score: scan_histogram_split over the node's block for one feature.
//   3. children: when either child will search for a split, the smaller
//      child (left on ties, choose_built_child) is built from its rows and
//      the larger one is the parent's block minus it, in place; a child that
//      will not search gets none, but the smaller is still built when the
//      larger needs the subtraction, so float sums never depend on which
//      children happened to be leaves.
//   4. Memory: depth-first growth keeps about depth + 2 blocks alive. Past a
//      budget, a right child waiting for its left sibling's subtree gives its
//      block back and rebuilds it from its rows when its turn comes; only
//      exact (integer) statistics do, since a rebuilt float block would round
//      differently from a subtracted one and change the tree.
// Owned by one growth; builds parallelise internally.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/tree/histogram.h"
#include "core/tree/threshold_scan.h"
#include "parallel/parallel.h"

namespace kestrune {

// What a growth's histogram work came to, for benchmarks and tests.
struct HistogramCounters {
    std::uint64_t updates = 0;  // (row, binned feature) pairs scanned by builds
    std::uint64_t builds = 0;
    std::uint64_t subtractions = 0;
    std::size_t blocks = 0;  // blocks allocated by the pool
};

template <BinStatistics S>
class HistogramSearch {
public:
    using Hand = typename HistogramPool<S>::Lease;
    using Value = typename S::Value;

    // Above this many bytes of live blocks, waiting right children drop theirs.
    static constexpr std::size_t kDefaultBudgetBytes = std::size_t{1} << 30;

    // The table and the values must outlive the search.
    HistogramSearch(const TableAccess& table, S stats, std::span<const Value> values_by_row, std::size_t threads,
                    std::uint64_t max_depth, std::size_t budget_bytes = kDefaultBudgetBytes)
        : threads_(threads),
          // Children are built only with max_depth 2 or more; only then can
          // the row-group copy (about one pass over the table) pay off.
          builder_(table, stats, values_by_row, max_depth >= 2 ? RowPacking::RowGroups : RowPacking::Columns, threads),
          pool_(builder_.layout()) {
        const std::size_t block_bytes = std::max<std::size_t>(builder_.layout().cell_count(), 1) * sizeof(typename S::Cell);
        max_live_blocks_ = std::max<std::size_t>(4, budget_bytes / block_bytes);
    }

    const BinnedColumnView& view(std::size_t feature) const { return builder_.view(feature); }
    FeatureHistogram<S> histogram(std::size_t feature) const { return current_->feature(feature); }
    HistogramCounters counters() const {
        HistogramCounters c = counters_;
        c.blocks = pool_.blocks_created();
        return c;
    }

    void prepare(Hand& hand, std::span<const RowIndex> rows, std::span<const Value> gathered) {
        if (!hand) {
            hand = pool_.acquire();
            build(*hand, rows, gathered);
        }
        current_ = &*hand;
    }

    template <class Scorer>
    std::optional<SplitCandidate> score(std::size_t feature, const Scorer& scorer,
                                        const SplitSearchRules& rules) const {
        return scan_histogram_split(feature, current_->feature(feature), scorer, rules);
    }

    // Scoring walks each feature's slots once, whatever the node's size.
    std::size_t scoring_work(std::size_t /*rows*/, std::size_t candidates) const {
        const HistogramLayout& layout = builder_.layout();
        return candidates * (layout.cell_count() / std::max<std::size_t>(layout.feature_count(), 1));
    }

    // `rows` is the parent's list, partitioned: the left child's k rows first.
    std::pair<Hand, Hand> children(Hand& parent, std::span<const RowIndex> rows, std::size_t k, bool left_needs,
                                   bool right_needs) {
        Hand left;
        Hand right;
        if (left_needs || right_needs) {
            const bool built_is_left = choose_built_child(k, rows.size() - k) == BuiltChild::Left;
            Hand built = pool_.acquire();
            build(*built, built_is_left ? rows.first(k) : rows.subspan(k), {});
            Hand larger;
            if (built_is_left ? right_needs : left_needs) {
                parent->subtract(*built);
                counters_.subtractions += 1;
                larger = std::move(parent);
            }
            if (!(built_is_left ? left_needs : right_needs)) built.reset();
            (built_is_left ? left : right) = std::move(built);
            (built_is_left ? right : left) = std::move(larger);
        }
        parent.reset();
        current_ = nullptr;
        if constexpr (S::kExact) {
            if (right && pool_.blocks_in_use() > max_live_blocks_) right.reset();
        }
        return {std::move(left), std::move(right)};
    }

private:
    void build(HistogramBlock<S>& block, std::span<const RowIndex> rows, std::span<const Value> gathered) {
        const std::size_t threads = threads_for_work(threads_, rows.size() * builder_.layout().feature_count());
        counters_.updates += builder_.build(block, rows, gathered, threads);
        counters_.builds += 1;
    }

    std::size_t threads_;
    HistogramBuilder<S> builder_;
    HistogramPool<S> pool_;
    std::size_t max_live_blocks_ = 4;
    const HistogramBlock<S>* current_ = nullptr;
    HistogramCounters counters_;
};

}  // namespace kestrune
