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

}  // namespace kestrune
