// One-side gradient sampling: which candidate rows a boosting iteration's
// tree is grown on, and with what weight.
//
//   1. Order the candidates by absolute gradient, largest first (totally
//      ordered), equal values by ascending row index (a stable sort, so a
//      row drawn twice keeps its draw order).
//   2. Keep the first top = min(max(ceil(top_fraction * m), 1), m) as they
//      are.
//   3. When other_fraction > 0 and rows remain: shuffle the rest (in the
//      order of step 1) with SeededRng(seed ^ 0x5D1781ED3ECB4F0F) and keep the
//      first min(ceil(other_fraction * (m - top)), m - top), their gradient and
//      hessian multiplied by (1 - top_fraction) / other_fraction, so the
//      small-gradient rows still weigh what all of them weighed.
// Kept rows come top rows first, then the sampled ones in shuffled order.
// With threads > 1 the ranking and the shuffle run side by side (the result
// does not depend on it). Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrune {

struct GradientSample {
    std::vector<std::uint32_t> rows;  // table rows
    std::vector<double> gradients;    // of the kept rows, in the same order
    std::vector<double> hessians;
};

// `candidates` are table rows (repeats allowed); gradients and hessians are
// indexed by table row.
GradientSample sample_by_gradient(std::span<const std::uint32_t> candidates, std::span<const double> gradients,
                                  std::span<const double> hessians, double top_fraction, double other_fraction,
                                  std::uint64_t seed, std::size_t threads = 1);

}  // namespace kestrune
