/*
 * Holds the shape, targets, binning setting and recorded preprocessing that dense and sparse
 * tables share, and derives histogram slot counts from that preprocessing.
 */
#include "data/table_base.h"

#include "data/canary.h"

namespace kestrune {

TableBase::TableBase(NumericBins bins, std::vector<double> targets, std::size_t n_rows, std::size_t n_features,
                     std::size_t canaries, std::vector<FeaturePreprocessing> preprocessing)
    : bins_(bins),
      targets_(std::move(targets)),
      n_rows_(n_rows),
      n_features_(n_features),
      canaries_(canaries),
      kinds_(kestrune::binned_column_kinds(n_features, canaries)),
      preprocessing_(std::move(preprocessing)) {}

std::size_t TableBase::bin_slot_count(std::size_t binned_feature) const {
    if (is_binary_binned_feature(binned_feature)) return 2;
    // source_index leads a canary back to the real feature it copies, so both get the same slot
    // count.
    const FeaturePreprocessing& source = preprocessing_[kinds_[binned_feature].source_index()];
    const auto* numeric = std::get_if<FeaturePreprocessing::Numeric>(&source.kind);
    // Non-numeric or boundary-free preprocessing gives a single slot. Otherwise a last boundary
    // with bin 5 gives 6 slots.
    if (numeric == nullptr || numeric->bin_boundaries.empty()) return 1;
    return static_cast<std::size_t>(numeric->bin_boundaries.back().bin) + 1;
}

}  // namespace kestrune
