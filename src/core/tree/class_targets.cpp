/*
 * Maps a table's targets to class indices through their total-order keys, so labels sort and
 * compare as keys (-0.0 and +0.0 differ), and each row gets the position of its key in the
 * ascending label list. One overload derives the labels from the table itself; the other looks
 * each target up in a caller's ascending list. distinct_finite_class_labels builds such a list,
 * skipping non-finite targets. Each overload of prepare_class_targets stops at an empty table or
 * at the first non-finite target in row order.
 */
#include "core/tree/class_targets.h"

#include <algorithm>
#include <cassert>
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
        // Keys are kept per row so the index pass below needs no second read of the table.
        keys[r] = total_order_key(y);
    }
    // Sorting and deduplicating a copy yields the distinct keys ascending: targets 2, 1, 2 give
    // labels {1, 2}.
    std::vector<std::uint64_t> labels = keys;
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());

    ClassTargets out;
    out.class_labels.reserve(labels.size());
    for (std::uint64_t key : labels) out.class_labels.push_back(from_total_order_key(key));
    out.class_of_row.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        // Every row's key is in labels, so lower_bound lands on it exactly: target 2 with labels
        // {1, 2} gets index 1.
        out.class_of_row[r] =
            static_cast<std::uint32_t>(std::lower_bound(labels.begin(), labels.end(), keys[r]) - labels.begin());
    }
    return out;
}

std::expected<ClassTargets, ClassificationTreeError> prepare_class_targets(const TableAccess& table,
                                                                           std::span<const double> class_labels) {
    const std::size_t n = table.n_rows();
    if (n == 0) return std::unexpected(ClassificationTreeError{ClassificationTreeError::EmptyTarget{}});
    std::vector<std::uint64_t> labels(class_labels.size());
    for (std::size_t k = 0; k < labels.size(); ++k) labels[k] = total_order_key(class_labels[k]);
    // lower_bound below is only valid on this ascending order.
    assert(std::is_sorted(labels.begin(), labels.end()));

    ClassTargets out;
    out.class_of_row.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        const double y = table.target_value(r);
        if (!std::isfinite(y)) {
            return std::unexpected(ClassificationTreeError{ClassificationTreeError::InvalidTargetValue{r, y}});
        }
        const auto found = std::lower_bound(labels.begin(), labels.end(), total_order_key(y));
        assert(found != labels.end() && *found == total_order_key(y) && "every target is in the given class list");
        out.class_of_row[r] = static_cast<std::uint32_t>(found - labels.begin());
    }
    // The given list is kept whole, so a class with no rows here still has an index.
    out.class_labels.assign(class_labels.begin(), class_labels.end());
    return out;
}

std::vector<double> distinct_finite_class_labels(const TableAccess& table) {
    std::vector<std::uint64_t> keys;
    keys.reserve(table.n_rows());
    for (std::size_t r = 0; r < table.n_rows(); ++r) {
        const double y = table.target_value(r);
        // Non-finite targets are left out here; the overloads above report them.
        if (std::isfinite(y)) keys.push_back(total_order_key(y));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<double> labels;
    labels.reserve(keys.size());
    for (std::uint64_t key : keys) labels.push_back(from_total_order_key(key));
    return labels;
}

}  // namespace kestrune
