/*
 * Draws n row indices with replacement from a generator seeded per call, then lists in ascending
 * order every row that was never drawn.
 */
#include "core/ensemble/bootstrap.h"

#include <cassert>
#include <limits>

#include "data/seeded_rng.h"

namespace kestrune {

BootstrapSampler::BootstrapSampler(std::size_t n_rows) : n_rows_(n_rows) {
    assert(n_rows <= std::numeric_limits<std::uint32_t>::max() && "rows are 32-bit");
}

BootstrapSampler::Sample BootstrapSampler::sample_with_oob(std::uint64_t seed) const {
    Sample sample;
    sample.rows.resize(n_rows_);
    // With no rows, both vectors come back empty and no generator is seeded, so bounded_u64 never
    // sees a bound of 0.
    if (n_rows_ == 0) return sample;
    SeededRng rng = SeededRng::from_seed(seed);
    std::vector<std::uint8_t> drawn(n_rows_, 0);
    for (std::uint32_t& row : sample.rows) {
        row = static_cast<std::uint32_t>(rng.bounded_u64(n_rows_));
        // A row drawn twice is only marked again.
        drawn[row] = 1;
    }
    // About 37% of the rows are never drawn.
    sample.out_of_bag.reserve(n_rows_ / 2);
    for (std::size_t r = 0; r < n_rows_; ++r) {
        if (drawn[r] == 0) sample.out_of_bag.push_back(static_cast<std::uint32_t>(r));
    }
    return sample;
}

}  // namespace kestrune
