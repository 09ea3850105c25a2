#include "core/model/inference_table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <charconv>
#include <limits>
#include <string_view>

namespace kestrune {
namespace {

using Unexpected = std::unexpected<PredictError>;

constexpr std::uint64_t kOneBits = std::bit_cast<std::uint64_t>(1.0);

// Exact bit patterns, not ==: -0.0 == 0.0 would let a negative zero through,
// and a value the model would silently read as false must be refused instead.
// Returns the row of the first refused cell, or values.size() when all pass.
std::size_t convert_binary(std::span<const double> values, std::vector<std::uint8_t>& out) {
    for (std::size_t r = 0; r < values.size(); ++r) {
        const auto bits = std::bit_cast<std::uint64_t>(values[r]);
        if (bits == kOneBits) out[r] = 1;
        else if (bits != 0) return r;
    }
    return values.size();
}

// A name aliases feature k when it reads "f", at most one '+', then decimal
// digits whose value k fits 64 bits; it is acceptable when k < n.
bool is_acceptable_name(std::string_view name, std::size_t n) {
    if (name.empty() || name.front() != 'f') return false;
    std::string_view digits = name.substr(1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // from_chars would take neither a sign nor an empty string, but check the
    // leading character so that a second '+' or '-' can never slip through.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return false;
    return value < n;
}

// bin_for_value over a whole column. One lookup per cell dominates building a
// large batch, and a branching binary search over up to 128 bounds
// mispredicts at nearly every step on real data; this one compares without
// branches (conditional moves), so consecutive cells' searches overlap in the
// pipeline. Same rule: NaN bounds (only ever at the ends of an ascending list)
// never match, a NaN value or one above every bound takes the last entry's
// bin. Agreement with bin_for_value is checked cell by cell in the tests.
class ColumnBinner {
public:
    explicit ColumnBinner(std::span<const NumericBinBoundary> boundaries) {
        auto first = boundaries.begin();
        auto last = boundaries.end();
        while (first != last && std::isnan(first->upper_bound)) ++first;
        while (last != first && std::isnan((last - 1)->upper_bound)) --last;
        for (auto it = first; it != last; ++it) {
            bounds_.push_back(it->upper_bound);
            bins_.push_back(it->bin);
        }
        last_bin_ = boundaries.empty() ? 0 : boundaries.back().bin;
        bins_.push_back(last_bin_);  // "above every bound" is position bounds_.size()
    }

    void bin(std::span<const double> values, std::span<std::uint16_t> out) const {
        if (bounds_.empty()) {
            std::fill(out.begin(), out.end(), last_bin_);
            return;
        }
        // Cells go in groups of kLanes searched in lockstep: every search takes
        // the same number of halving steps, and independent chains let the
        // processor overlap their compare-and-move latencies.
        constexpr std::size_t kLanes = 4;
        std::size_t r = 0;
        for (; r + kLanes <= values.size(); r += kLanes) {
            const double* base[kLanes];
            for (std::size_t k = 0; k < kLanes; ++k) base[k] = bounds_.data();
            for (std::size_t n = bounds_.size(); n > 1;) {
                const std::size_t half = n / 2;
                for (std::size_t k = 0; k < kLanes; ++k) {
                    base[k] = base[k][half] < values[r + k] ? base[k] + half : base[k];
                }
                n -= half;
            }
            for (std::size_t k = 0; k < kLanes; ++k) out[r + k] = finish(base[k], values[r + k]);
        }
        for (; r < values.size(); ++r) {
            const double* base = bounds_.data();
            for (std::size_t n = bounds_.size(); n > 1;) {
                const std::size_t half = n / 2;
                base = base[half] < values[r] ? base + half : base;
                n -= half;
            }
            out[r] = finish(base, values[r]);
        }
    }

private:
    // The search keeps the first bound >= v within [base, base + 1]; settle it.
    std::uint16_t finish(const double* base, double v) const {
        if (std::isnan(v)) return last_bin_;
        const std::size_t position = static_cast<std::size_t>(base - bounds_.data()) + (*base < v ? 1 : 0);
        return bins_[position];
    }

    std::vector<double> bounds_;
    std::vector<std::uint16_t> bins_;
    std::uint16_t last_bin_ = 0;
};

}  // namespace

std::string default_feature_name(std::size_t feature) {
    // Appending (rather than "f" + to_string) sidesteps a spurious -Wrestrict of GCC 12.
    std::string name = "f";
    name += std::to_string(feature);
    return name;
}

void InferenceTable::push_binary(std::vector<std::uint8_t> values) {
    SharedArray<std::uint8_t> shared(std::move(values));
    feature_columns_.push_back(InferenceFeatureColumn{InferenceFeatureColumn::Binary{shared}});
    binned_columns_.push_back(InferenceBinnedColumn{InferenceBinnedColumn::Boolean{std::move(shared)}});
}

InferenceTable::Result InferenceTable::from_rows(const Rows& rows, std::span<const FeaturePreprocessing> preprocessing) {
    const std::size_t n = preprocessing.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() != n) return Unexpected(PredictError{PredictError::RaggedRows{r, n, rows[r].size()}});
    }
    // Row by row, so each input row is read once while every column is written
    // sequentially; the columns then move into the table without another copy.
    Columns columns(n, std::vector<double>(rows.size()));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double* row = rows[r].data();
        for (std::size_t j = 0; j < n; ++j) columns[j][r] = row[j];
    }
    auto table = from_columns(std::move(columns), preprocessing);
    // Without feature columns the row count would read as 0 and the rows
    // would be dropped from the predictions; the rows themselves say how many.
    if (table && n == 0) table->n_rows_ = rows.size();
    return table;
}

InferenceTable::Result InferenceTable::from_columns(Columns columns,
                                                    std::span<const FeaturePreprocessing> preprocessing) {
    const std::size_t n = preprocessing.size();
    if (columns.size() != n) return Unexpected(PredictError{PredictError::FeatureCountMismatch{n, columns.size()}});

    InferenceTable table;
    table.n_rows_ = columns.empty() ? 0 : columns.front().size();
    table.feature_columns_.reserve(n);
    table.binned_columns_.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        std::vector<double>& values = columns[j];
        if (values.size() != table.n_rows_) {
            return Unexpected(
                PredictError{PredictError::ColumnLengthMismatch{default_feature_name(j), table.n_rows_, values.size()}});
        }
        if (preprocessing[j].is_binary()) {
            std::vector<std::uint8_t> bytes(values.size(), 0);
            if (const std::size_t bad = convert_binary(values, bytes); bad != values.size()) {
                return Unexpected(PredictError{PredictError::InvalidBinaryValue{j, bad, values[bad]}});
            }
            table.push_binary(std::move(bytes));
        } else {
            const auto& boundaries = std::get<FeaturePreprocessing::Numeric>(preprocessing[j].kind).bin_boundaries;
            std::vector<std::uint16_t> bins(values.size());
            ColumnBinner(boundaries).bin(values, bins);
            table.feature_columns_.push_back(
                InferenceFeatureColumn{InferenceFeatureColumn::Numeric{SharedArray<double>(std::move(values))}});
            table.binned_columns_.push_back(
                InferenceBinnedColumn{InferenceBinnedColumn::Numeric{SharedArray<std::uint16_t>(std::move(bins))}});
        }
        values = {};  // the table holds what it needs; free the input as early as possible
    }
    return table;
}

InferenceTable::Result InferenceTable::from_named_columns(NamedColumns columns,
                                                          std::span<const FeaturePreprocessing> preprocessing) {
    const std::size_t n = preprocessing.size();
    if (columns.size() != n) {
        for (std::size_t j = 0; j < n; ++j) {
            std::string name = default_feature_name(j);
            if (!columns.contains(name)) return Unexpected(PredictError{PredictError::MissingFeature{std::move(name)}});
        }
        for (const auto& [name, values] : columns) {
            if (!is_acceptable_name(name, n)) return Unexpected(PredictError{PredictError::UnexpectedFeature{name}});
        }
        // Only aliases such as "f01" get here; the exact names below win.
    }

    // The reference length is the first entry's, which may be an alias (a
    // '+' sorts before every digit) rather than f0.
    const std::size_t expected_length = columns.empty() ? 0 : columns.begin()->second.size();
    Columns ordered;
    ordered.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        std::string name = default_feature_name(j);
        const auto entry = columns.find(name);
        if (entry == columns.end()) return Unexpected(PredictError{PredictError::MissingFeature{std::move(name)}});
        if (entry->second.size() != expected_length) {
            return Unexpected(PredictError{
                PredictError::ColumnLengthMismatch{std::move(name), expected_length, entry->second.size()}});
        }
        // Each exact name is visited once, so its values can move rather than copy.
        ordered.push_back(std::move(entry->second));
    }
    return from_columns(std::move(ordered), preprocessing);
}

InferenceTable::Result InferenceTable::from_sparse_binary_columns(std::size_t n_rows, std::size_t n_features,
                                                                  SparseColumns columns,
                                                                  std::span<const FeaturePreprocessing> preprocessing) {
    const std::size_t n = preprocessing.size();
    if (n_features != n) return Unexpected(PredictError{PredictError::FeatureCountMismatch{n, n_features}});
    if (columns.size() > n) return Unexpected(PredictError{PredictError::FeatureCountMismatch{n, columns.size()}});

    InferenceTable table;
    table.feature_columns_.reserve(n);
    table.binned_columns_.reserve(n);
    for (std::size_t j = 0; j < columns.size(); ++j) {
        // A listed row means the value 1, which only a binary feature can take.
        if (!preprocessing[j].is_binary()) {
            return Unexpected(PredictError{PredictError::InvalidBinaryValue{j, 0, 1.0}});
        }
        std::vector<std::uint8_t> bytes(n_rows, 0);
        for (const std::size_t r : columns[j]) {
            if (r >= n_rows) {
                const std::size_t actual = r == std::numeric_limits<std::size_t>::max() ? r : r + 1;
                return Unexpected(
                    PredictError{PredictError::ColumnLengthMismatch{default_feature_name(j), n_rows, actual}});
            }
            bytes[r] = 1;
        }
        columns[j] = {};
        table.push_binary(std::move(bytes));
    }
    if (columns.size() != n) return Unexpected(PredictError{PredictError::FeatureCountMismatch{n, columns.size()}});
    // Densified columns are valid binary columns of equal length, so the
    // column checks cannot fail; like any table, one without columns has 0 rows.
    table.n_rows_ = n == 0 ? 0 : n_rows;
    return table;
}

double InferenceTable::feature_value(std::size_t feature, std::size_t row) const {
    const auto& storage = feature_columns_[feature].storage;
    if (const auto* numeric = std::get_if<InferenceFeatureColumn::Numeric>(&storage)) return numeric->values[row];
    return std::get<InferenceFeatureColumn::Binary>(storage).values[row] ? 1.0 : 0.0;
}

std::uint16_t InferenceTable::binned_value(std::size_t binned_feature, std::size_t row) const {
    const auto& storage = binned_columns_[binned_feature].storage;
    if (const auto* numeric = std::get_if<InferenceBinnedColumn::Numeric>(&storage)) return numeric->bins[row];
    return std::get<InferenceBinnedColumn::Boolean>(storage).values[row];
}

std::optional<bool> InferenceTable::binned_boolean_value(std::size_t binned_feature, std::size_t row) const {
    const auto& storage = binned_columns_[binned_feature].storage;
    if (const auto* boolean = std::get_if<InferenceBinnedColumn::Boolean>(&storage)) return boolean->values[row] != 0;
    return std::nullopt;
}

BinnedColumnView InferenceTable::binned_column_view(std::size_t binned_feature) const {
    const auto& storage = binned_columns_[binned_feature].storage;
    if (const auto* numeric = std::get_if<InferenceBinnedColumn::Numeric>(&storage)) {
        return {BinnedColumnView::U16{numeric->bins.data()}, {}};
    }
    return {BinnedColumnView::U8{std::get<InferenceBinnedColumn::Boolean>(storage).values.data()}, {}};
}

}  // namespace kestrune
