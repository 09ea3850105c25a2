// Class votes of forest members: how one member's leaf adds to a row's summed
// probabilities, and how the summed row picks a class. Forest prediction and
// out-of-bag scoring both vote this way, so they agree on every tie.
//
//   1. add_leaf_probabilities(counts, out): out[k] += count_k / total, the
//      member's probability row added in class-index order without building
//      it; a leaf without rows (total 0) adds nothing.
//   2. winning_class(values): the index of the largest value, the lowest
//      among equal values.
// Invariant: counts and out have one entry per class of the shared class
// list (a debug build asserts it); a mismatch never writes past `out`.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrune {

void add_leaf_probabilities(std::span<const std::uint64_t> counts, std::span<double> out);

std::size_t winning_class(std::span<const double> values);

}  // namespace kestrune
