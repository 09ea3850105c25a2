// Out-of-bag scoring of a forest: every training row is judged only by the
// members whose bootstrap sample never drew it.
//
// out_of_bag_score(task, trees, out_of_bag, visible, threads):
//   1. Walk the trees a block of 4 x threads at a time; within a block each
//      tree predicts its own out-of-bag rows (a SampledTable over `visible`)
//      in parallel, then the block's results are added to per-row
//      accumulators in tree order.
//   2. Regression: a row's prediction is the mean of its trees' values; the
//      score is 1 - SS_res / SS_tot over the rows some tree left out.
//      Absent without such rows, or when SS_tot is exactly 0.
//   3. Classification: a row's trees add their leaf probability rows; the
//      score is the share of rows some tree left out whose winning class
//      label has the row's own bit pattern (0.0 and -0.0 differ). Absent
//      without such rows.
// Invariants: trees and out_of_bag run in parallel (one row set per tree);
// the rows are rows of `visible`, the table the trees trained on; the class
// list is the first tree's, shared by every member.
// The score does not depend on the thread count: every float sum walks trees
// in index order. Pure: reads its arguments only, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/model/model.h"
#include "core/train_config.h"
#include "data/table_access.h"

namespace kestrune {

// The rows a tree's sample missed, one bit per table row: a twelfth of the
// memory of a row list, and they are kept for every tree until the
// out-of-bag score is computed.
class RowSet {
public:
    RowSet() = default;
    RowSet(std::span<const std::uint32_t> rows, std::size_t n_rows);

    // The rows, ascending, each once.
    std::vector<std::uint32_t> rows() const;

private:
    std::vector<std::uint64_t> words_;
};

std::optional<double> out_of_bag_score(Task task, const std::vector<Model>& trees,
                                       const std::vector<RowSet>& out_of_bag, const TableAccess& visible,
                                       std::size_t threads);

}  // namespace kestrune
