#include "core/ensemble/gradient_sampling.h"

#include <algorithm>
#include <cmath>

#include "data/seeded_rng.h"
#include "data/total_order.h"

namespace kestrune {

namespace {

constexpr std::uint64_t kOtherShuffleSalt = 0x5D1781ED3ECB4F0Full;

std::size_t share_of(double fraction, std::size_t count) {
    return static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(count)));
}

}  // namespace

GradientSample sample_by_gradient(std::span<const std::uint32_t> candidates, std::span<const double> gradients,
                                  std::span<const double> hessians, double top_fraction, double other_fraction,
                                  std::uint64_t seed) {
    // (|gradient| key, row) pairs: larger keys first, then ascending rows. Two
    // equal pairs are the same row drawn twice, so any order of them is the
    // stable one.
    struct Ranked {
        std::uint64_t key;
        std::uint32_t row;
    };
    const std::size_t m = candidates.size();
    std::vector<Ranked> ranked(m);
    for (std::size_t i = 0; i < m; ++i) {
        ranked[i] = Ranked{total_order_key(std::fabs(gradients[candidates[i]])), candidates[i]};
    }
    const auto first = [](const Ranked& a, const Ranked& b) { return a.key != b.key ? a.key > b.key : a.row < b.row; };
    const std::size_t top = std::min(std::max<std::size_t>(share_of(top_fraction, m), 1), m);
    const bool sample_others = other_fraction > 0 && top < m;
    // The shuffle of the other rows starts from their ranked order, so they
    // need a full sort; without it, selecting the top share is enough.
    if (sample_others) {
        std::sort(ranked.begin(), ranked.end(), first);
    } else {
        std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(top), ranked.end(), first);
    }
    std::vector<std::uint32_t> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = ranked[i].row;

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
