#include "core/tree/class_targets.h"

#include <algorithm>
#include <cmath>

#include "data/total_order.h"

namespace kestrune {

std::expected<ClassTargets, ClassificationTreeError> prepare_class_targets(const TableAccess& table) {
    const std::size_t n = table.n_rows();
    if (n == 0) return std::unexpected(ClassificationTreeError{ClassificationTreeError::EmptyTarget{}});
    std::vector<std::uint64_t> keys(n);
    for (std::size_t r = 0; r < n; ++r) {
        const double y = table.target_value(r);
        if (!std::isfinite(y)) {
            return std::unexpected(ClassificationTreeError{ClassificationTreeError::InvalidTargetValue{r, y}});
        }
        keys[r] = total_order_key(y);
    }
    std::vector<std::uint64_t> labels = keys;
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());

    ClassTargets out;
    out.class_labels.reserve(labels.size());
    for (std::uint64_t key : labels) out.class_labels.push_back(from_total_order_key(key));
    out.class_of_row.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        out.class_of_row[r] =
            static_cast<std::uint32_t>(std::lower_bound(labels.begin(), labels.end(), keys[r]) - labels.begin());
    }
    return out;
}

}  // namespace kestrune
