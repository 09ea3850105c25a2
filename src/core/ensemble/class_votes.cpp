/*
 * Adds one leaf's normalized class counts to a row's running sums, and picks a summed row's class
 * with a first-maximum scan.
 */
#include "core/ensemble/class_votes.h"

#include <algorithm>
#include <cassert>

namespace kestrune {

void add_leaf_probabilities(std::span<const std::uint64_t> counts, std::span<double> out) {
    assert(counts.size() == out.size() && "forest members share one class list");
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total += c;
    if (total == 0) return;
    const std::size_t n = std::min(counts.size(), out.size());  // never write past a row, even on a fault
    for (std::size_t k = 0; k < n; ++k) out[k] += static_cast<double>(counts[k]) / static_cast<double>(total);
}

std::size_t winning_class(std::span<const double> values) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < values.size(); ++k) {
        // The strict > keeps the earlier index on ties, so values (0.4, 0.4, 0.2) give 0; an empty
        // span also gives 0.
        if (values[k] > values[best]) best = k;
    }
    return best;
}

}  // namespace kestrune
