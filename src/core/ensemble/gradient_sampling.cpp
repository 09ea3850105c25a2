#include "core/ensemble/gradient_sampling.h"

#include <algorithm>
#include <cmath>

#include "data/seeded_rng.h"
#include "data/total_order.h"
#include "data/value_sort.h"

namespace kestrune {

namespace {

constexpr std::uint64_t kOtherShuffleSalt = 0x5D1781ED3ECB4F0Full;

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

// The candidates ranked: a stable radix sort of rank keys over rows in
// ascending order, so equal gradients stay in row order.
std::vector<std::uint32_t> ranked_rows(std::span<const std::uint32_t> candidates, std::span<const double> gradients) {
    std::vector<std::uint32_t> rows = ascending_rows(candidates);
    std::vector<std::uint64_t> keys(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = rank_key(gradients[rows[i]]);
    radix_sort_by_key(keys, rows);
    return rows;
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
                                  std::uint64_t seed) {
    const std::size_t m = candidates.size();
    const std::size_t top = std::min(std::max<std::size_t>(share_of(top_fraction, m), 1), m);
    const bool sample_others = other_fraction > 0 && top < m;
    // The shuffle of the other rows starts from their ranked order, so every
    // candidate is ranked; without it, selecting the top share is enough.
    std::vector<std::uint32_t> order =
        sample_others ? ranked_rows(candidates, gradients) : top_rows(candidates, gradients, top);

    GradientSample sample;
    sample.rows.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top));
    for (std::uint32_t r : sample.rows) {
        sample.gradients.push_back(gradients[r]);
        sample.hessians.push_back(hessians[r]);
    }
    if (sample_others) {
        const std::span<std::uint32_t> rest(order.data() + top, m - top);
        SeededRng rng = SeededRng::from_seed(seed ^ kOtherShuffleSalt);
        rng.shuffle(rest);
        const std::size_t kept = std::min(share_of(other_fraction, rest.size()), rest.size());
        const double weight = (1.0 - top_fraction) / other_fraction;
        for (std::size_t i = 0; i < kept; ++i) {
            sample.rows.push_back(rest[i]);
            sample.gradients.push_back(gradients[rest[i]] * weight);
            sample.hessians.push_back(hessians[rest[i]] * weight);
        }
    }
    return sample;
}

}  // namespace kestrune
