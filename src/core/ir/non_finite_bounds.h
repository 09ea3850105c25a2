// Restoring the non-finite upper bounds of a feature's bin boundaries after
// reading a model document.
//
// Training values may be NaN or infinite, so a boundary's upper bound may be
// too; JSON cannot spell those, the writer puts null there and the reader
// first reads each null as NaN. Boundaries ascend in the IEEE total order
// (-NaN < -inf < finite < +inf < +NaN) and no two share an upper bound, so a
// null's position says which value it stood for:
//   1. After the last finite bound: the first null is +inf; any further ones
//      are NaN (only NaN sorts above +inf). A single trailing null that really
//      was NaN bins exactly like +inf (values above the last finite bound and
//      NaN both land in the last bin), so nothing is lost.
//   2. Before the first finite bound: the last null is -inf; any before it are
//      -NaN (only a negative NaN sorts below -inf). A single leading null is
//      read as -inf; a bin holding only negative NaNs is the rare other case.
//   3. No finite bound at all: one null is NaN (a single bin takes every value
//      anyway); two are -inf, +inf; three are -inf, +inf, NaN; more add -NaN in
//      front. A column whose every training value is non-finite is therefore
//      restored only up to this ambiguity: with two bins, [-inf, NaN] reads as
//      [-inf, +inf], which bins every value the same way, but [+inf, NaN] or
//      [-NaN, -inf] would not.
//   4. A NaN between finite bounds cannot come from an ascending list and is
//      left as it is.
// Pure function on its argument; thread-safe.
#pragma once

#include <span>

#include "data/binning.h"

namespace kestrune::ir {

// `boundaries` as read, with NaN where the document had null.
void restore_non_finite_bounds(std::span<NumericBinBoundary> boundaries);

}  // namespace kestrune::ir
