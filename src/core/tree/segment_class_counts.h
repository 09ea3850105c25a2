// Class counts of one segment of the row list, overall and per bin of one
// binned feature: the scratch tables of multiway and oblivious scoring. Those
// growers keep no per-node histograms; every candidate feature is counted
// afresh over the rows of a node (multiway) or of each leaf (oblivious).
//
//   1. count_row_classes: the class counts of a segment's rows.
//   2. SegmentBinCounts::count zeroes one slot of n_classes counts per bin the
//      column can hold (TableAccess::bin_slot_count: 2 for a binary column,
//      bin 0 = false and bin 1 = true; the largest id + 1 for a numeric one)
//      and fills the
//      slots through the typed column view, with no virtual call per cell.
//   3. It then lists the observed bins (those holding at least one row) in
//      ascending order with their row totals, so callers walk occupied bins
//      only and empty bins never become branches or thresholds.
// Invariants: every bin a column holds is below its slot count. Counts are integers, so results
// do not depend on the order in which rows are added.
// Thread-safety: a SegmentBinCounts is scratch owned by one scoring task; the
// free functions are pure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tree/histogram_kernels.h"
#include "core/tree/partition.h"
#include "core/tree/tree_model.h"
#include "data/table_access.h"

namespace kestrune {

inline ClassCounts count_row_classes(std::span<const RowIndex> rows, std::span<const std::uint32_t> class_of_row,
                                     std::size_t n_classes) {
    ClassCounts counts(n_classes, 0);
    for (RowIndex r : rows) ++counts[class_of_row[r]];
    return counts;
}

// counts[k] += bin[k] for every class k.
inline void add_bin_counts(std::span<std::uint64_t> counts, std::span<const HistogramCount> bin) {
    for (std::size_t k = 0; k < counts.size(); ++k) counts[k] += bin[k];
}

class SegmentBinCounts {
public:
    SegmentBinCounts(std::size_t slot_count, std::size_t n_classes)
        : n_classes_(n_classes), cells_(slot_count * n_classes), totals_(slot_count) {
        observed_.reserve(slot_count);
    }

    // Replaces the contents with the per-bin class counts of `rows`.
    void count(const BinnedColumnView& view, std::span<const RowIndex> rows,
               std::span<const std::uint32_t> class_of_row) {
        std::fill(cells_.begin(), cells_.end(), HistogramCount{0});
        accumulate_column(ClassCountStats{n_classes_}, view, ListedRows{rows.data(), rows.size()},
                          ValuesByRow<std::uint32_t>{class_of_row.data()}, std::span<HistogramCount>(cells_));
        observed_.clear();
        for (std::size_t b = 0; b < totals_.size(); ++b) {
            std::uint64_t total = 0;
            for (HistogramCount c : bin(b)) total += c;
            totals_[b] = total;
            if (total != 0) observed_.push_back(static_cast<std::uint16_t>(b));
        }
    }

    std::span<const HistogramCount> bin(std::size_t b) const {
        return std::span<const HistogramCount>(cells_).subspan(b * n_classes_, n_classes_);
    }
    std::uint64_t total(std::size_t b) const { return totals_[b]; }
    // Ascending bins holding at least one row.
    std::span<const std::uint16_t> observed_bins() const { return observed_; }

private:
    std::size_t n_classes_;
    std::vector<HistogramCount> cells_;  // bin-major: cells_[bin * n_classes + class]
    std::vector<std::uint64_t> totals_;
    std::vector<std::uint16_t> observed_;
};

}  // namespace kestrune
