#include "core/ensemble/gradient_sampling.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "data/seeded_rng.h"
#include "data/total_order.h"
#include "data/value_sort.h"
#include "parallel/parallel.h"

namespace kestrune {

namespace {

constexpr std::uint64_t kOtherShuffleSalt = 0x5D1781ED3ECB4F0Full;
constexpr std::size_t kSortRunsPerThread = 4;

std::size_t share_of(double fraction, std::size_t count) {
    return static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(count)));
}

// The candidates in ascending row order. Repeats are the same row, so the
// order among them does not matter; a bootstrap sample (draw order) is
// counted into place.
std::vector<std::uint32_t> ascending_rows(std::span<const std::uint32_t> candidates) {
    if (std::is_sorted(candidates.begin(), candidates.end())) return {candidates.begin(), candidates.end()};
    const std::uint32_t largest = *std::max_element(candidates.begin(), candidates.end());
    std::vector<std::uint32_t> count(static_cast<std::size_t>(largest) + 1, 0);
    for (std::uint32_t r : candidates) ++count[r];
    std::vector<std::uint32_t> rows;
    rows.reserve(candidates.size());
    for (std::uint32_t r = 0; r <= largest; ++r) rows.insert(rows.end(), count[r], r);
    return rows;
}

// Larger |gradient| first: the complement of its total-order key.
std::uint64_t rank_key(double gradient) { return ~total_order_key(std::fabs(gradient)); }

// Every candidate ranked, and which of the rows after the top share the
// shuffle keeps. The ranking is a stable radix sort of rank keys over rows in
// ascending order, so equal gradients stay in row order. The shuffle moves
// positions by the seeded stream alone, so it runs on the positions 0, 1, ...
// of the rest while the sort's first digit is scattered on the other thread;
// the sort's buckets then finish in parallel, and the kept rest rows are
// ranked[top + position[i]].
struct RankedWithShuffle {
    std::vector<std::uint32_t> ranked;
    std::vector<std::uint32_t> rest_positions;
};

RankedWithShuffle rank_and_shuffle(std::span<const std::uint32_t> candidates, std::span<const double> gradients,
                                   std::size_t top, std::uint64_t seed, std::size_t threads) {
    RankedWithShuffle result{ascending_rows(candidates), std::vector<std::uint32_t>(candidates.size() - top)};
    std::vector<std::uint64_t> keys(result.ranked.size());
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = rank_key(gradients[result.ranked[i]]);
    std::vector<std::uint64_t> scratch_keys(keys.size());
    std::vector<std::uint32_t> scratch_rows(keys.size());
    std::iota(result.rest_positions.begin(), result.rest_positions.end(), std::uint32_t{0});
    RadixSortRun sort(keys, result.ranked, scratch_keys, scratch_rows);
    parallel_for(threads, 2, [&](std::size_t task) {
        if (task == 0) {
            sort.scatter_first_digit();
        } else {
            SeededRng rng = SeededRng::from_seed(seed ^ kOtherShuffleSalt);
            rng.shuffle(std::span<std::uint32_t>(result.rest_positions));
        }
    });
    // Runs of whole buckets of about equal size, a few per thread so that a
    // late thread is not waited for.
    const std::size_t buckets = sort.bucket_count();
    const std::size_t runs = std::min(buckets, std::max<std::size_t>(threads, 1) * kSortRunsPerThread);
    std::vector<std::size_t> run_start(runs + 1, buckets);
    for (std::size_t b = 0, run = 0; b < buckets && run < runs; ++b) {
        if (sort.bucket_start(b) >= keys.size() * run / runs) run_start[run++] = b;
    }
    parallel_for(threads, runs, [&](std::size_t run) {
        for (std::size_t b = run_start[run]; b < run_start[run + 1]; ++b) sort.finish(b);
    });
    return result;
}

// Only the first `top` in ranked order: a selection, then a sort of the
// selected few.
std::vector<std::uint32_t> top_rows(std::span<const std::uint32_t> candidates, std::span<const double> gradients,
                                    std::size_t top) {
    struct Ranked {
        std::uint64_t key;
        std::uint32_t row;
    };
    std::vector<Ranked> ranked(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        ranked[i] = Ranked{rank_key(gradients[candidates[i]]), candidates[i]};
    }
    const auto first = [](const Ranked& a, const Ranked& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; };
    const auto end = ranked.begin() + static_cast<std::ptrdiff_t>(top);
    if (end != ranked.end()) std::nth_element(ranked.begin(), end, ranked.end(), first);
    std::sort(ranked.begin(), end, first);
    std::vector<std::uint32_t> rows(top);
    for (std::size_t i = 0; i < top; ++i) rows[i] = ranked[i].row;
    return rows;
}

}  // namespace

GradientSample sample_by_gradient(std::span<const std::uint32_t> candidates, std::span<const double> gradients,
                                  std::span<const double> hessians, double top_fraction, double other_fraction,
                                  std::uint64_t seed, std::size_t threads) {
    const std::size_t m = candidates.size();
    const std::size_t top = std::min(std::max<std::size_t>(share_of(top_fraction, m), 1), m);
    const bool sample_others = other_fraction > 0 && top < m;
    GradientSample sample;
    if (!sample_others) {
        // Only the top share is kept: selecting it is enough.
        sample.rows = top_rows(candidates, gradients, top);
    } else {
        // The other rows are drawn from their ranked order, so every
        // candidate is ranked.
        const RankedWithShuffle order =
        rank_and_shuffle(candidates, gradients, top, seed, threads_for_work(threads, m));
        const std::size_t kept = std::min(share_of(other_fraction, m - top), m - top);
        sample.rows.resize(top + kept);
        std::copy(order.ranked.begin(), order.ranked.begin() + static_cast<std::ptrdiff_t>(top), sample.rows.begin());
        for (std::size_t i = 0; i < kept; ++i) sample.rows[top + i] = order.ranked[top + order.rest_positions[i]];
    }
    // Scattered reads, a row's gradient and hessian prefetched a few rows
    // ahead.
    constexpr std::size_t kPrefetchRows = 16;
    const std::size_t count = sample.rows.size();
    const double weight = sample_others ? (1.0 - top_fraction) / other_fraction : 1.0;
    sample.gradients.resize(count);
    sample.hessians.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kPrefetchRows < count) {
            __builtin_prefetch(gradients.data() + sample.rows[i + kPrefetchRows]);
            __builtin_prefetch(hessians.data() + sample.rows[i + kPrefetchRows]);
        }
        const std::uint32_t row = sample.rows[i];
        const double w = i < top ? 1.0 : weight;
        sample.gradients[i] = gradients[row] * w;
        sample.hessians[i] = hessians[row] * w;
    }
    return sample;
}

}  // namespace kestrune
