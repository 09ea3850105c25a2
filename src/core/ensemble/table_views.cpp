#include "core/ensemble/table_views.h"

#include <cassert>

namespace kestrune {

SampledTable::SampledTable(const TableAccess& base, std::vector<std::uint32_t> rows)
    : ForwardingTable(base), rows_(std::move(rows)) {
    if (base_.binned_feature_count() == 0) return;
    base_map_ = base_.binned_column_view(0).row_map;
    if (base_map_.empty()) return;
    composed_.resize(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) composed_[i] = base_map_[rows_[i]];
}

BinnedColumnView SampledTable::binned_column_view(std::size_t binned_feature) const {
    BinnedColumnView view = base_.binned_column_view(binned_feature);
    assert(view.row_map.data() == base_map_.data() && view.row_map.size() == base_map_.size() &&
           "every column of a base view shares one row map");
    // An empty list (a view of no rows) reads as the identity map, which is
    // harmless: no row is ever read.
    view.row_map = base_map_.empty() ? std::span<const std::uint32_t>(rows_) : std::span<const std::uint32_t>(composed_);
    return view;
}

}  // namespace kestrune
