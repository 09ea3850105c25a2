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
    std::vector<std::uint32_t> order(candidates.begin(), candidates.end());
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::uint64_t ka = total_order_key(std::fabs(gradients[a]));
        const std::uint64_t kb = total_order_key(std::fabs(gradients[b]));
        if (ka != kb) return ka > kb;
        return a < b;
    });
    const std::size_t m = order.size();
    const std::size_t top = std::min(std::max<std::size_t>(share_of(top_fraction, m), 1), m);

    GradientSample sample;
    sample.rows.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top));
    for (std::uint32_t r : sample.rows) {
        sample.gradients.push_back(gradients[r]);
        sample.hessians.push_back(hessians[r]);
    }
    if (other_fraction > 0 && top < m) {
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
