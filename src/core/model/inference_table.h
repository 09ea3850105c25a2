// InferenceTable: one batch of prediction input, validated and binned with the
// per-feature preprocessing a model captured from its training table, so that
// trees read exactly the kind of bin ids they were grown on.
//
// Construction (n = number of preprocessing entries, the model's features):
//   1. from_rows checks every row's length, transposes into n columns and
//      continues with from_columns.
//   2. from_named_columns resolves names f0..f<n-1> to columns (the name rules
//      are at the function) and continues with from_columns.
//   3. from_sparse_binary_columns densifies per-feature lists of rows holding 1
//      into byte columns; it builds the table itself rather than through
//      doubles, but reports exactly what from_columns would.
//   4. from_columns checks the column count, then per column j in order: its
//      length against column 0, then its cells: a Binary feature accepts only
//      the bit patterns of +0.0 and 1.0 (the first bad cell of the column is
//      reported), a Numeric feature keeps its values and bins them by the rule
//      of bin_for_value (first boundary with value <= upper_bound, else the
//      last; NaN takes the last), applied a column at a time by a branch-free
//      search. Columns are validated one after another, so a bad cell in
//      column 0 is reported before any problem of column 1.
// The first failure ends construction and nothing partial survives.
//
// Invariants: every column holds n_rows entries; feature column j and binned
// column j are both Numeric or both binary; a binary feature's raw bytes and
// boolean bin bytes are one shared buffer (0 or 1 per row). With no columns
// the table has 0 rows, whatever the input said.
//
// The table has no target (0.0), no canaries and Auto binning, and is never
// modified after construction: any number of threads may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/model/predict_error.h"
#include "data/binning.h"
#include "data/buffer.h"
#include "data/table_access.h"

namespace kestrune {

// Features carry no names of their own: feature j is "f" followed by j.
std::string default_feature_name(std::size_t feature);

struct InferenceFeatureColumn {
    struct Numeric {
        SharedArray<double> values;  // the input, unchanged
    };
    struct Binary {
        SharedArray<std::uint8_t> values;  // 0 or 1
    };
    std::variant<Numeric, Binary> storage;

    bool is_binary() const { return std::holds_alternative<Binary>(storage); }
};

struct InferenceBinnedColumn {
    struct Numeric {
        SharedArray<std::uint16_t> bins;
    };
    struct Boolean {
        SharedArray<std::uint8_t> values;  // 0 or 1
    };
    std::variant<Numeric, Boolean> storage;

    bool is_boolean() const { return std::holds_alternative<Boolean>(storage); }
};

class InferenceTable final : public TableAccess {
public:
    using Rows = std::vector<std::vector<double>>;
    using Columns = std::vector<std::vector<double>>;
    // std::map orders std::string keys byte by byte, the order the name checks
    // walk in.
    using NamedColumns = std::map<std::string, std::vector<double>>;
    using SparseColumns = std::vector<std::vector<std::size_t>>;
    using Result = std::expected<InferenceTable, PredictError>;

    static Result from_rows(const Rows& rows, std::span<const FeaturePreprocessing> preprocessing);
    static Result from_columns(Columns columns, std::span<const FeaturePreprocessing> preprocessing);

    // When the map's size differs from n, every default name must be present
    // (else MissingFeature for the smallest absent index) and every name must
    // read as "f", an optional single '+', and decimal digits with a value
    // below n and within 64 bits (else UnexpectedFeature for the first such
    // name); leading zeros therefore alias default names ("f01" passes). Then,
    // always, column j is the entry named exactly f<j> (else MissingFeature) and
    // must have the length of the map's first entry (else ColumnLengthMismatch).
    static Result from_named_columns(NamedColumns columns, std::span<const FeaturePreprocessing> preprocessing);

    // columns[j] lists the rows where feature j is 1 (any order, repeats
    // allowed). n_features must equal n. More columns than n_features is a
    // caller error reported as FeatureCountMismatch(n, columns.size()) before
    // any column is read; fewer is reported after the given columns were
    // checked, as from_columns would. A row index r >= n_rows is reported as
    // ColumnLengthMismatch with actual = r + 1 (saturating).
    static Result from_sparse_binary_columns(std::size_t n_rows, std::size_t n_features, SparseColumns columns,
                                             std::span<const FeaturePreprocessing> preprocessing);

    const std::vector<InferenceFeatureColumn>& feature_columns() const { return feature_columns_; }
    const std::vector<InferenceBinnedColumn>& binned_columns() const { return binned_columns_; }

    std::size_t n_rows() const override { return n_rows_; }
    std::size_t n_features() const override { return feature_columns_.size(); }
    std::size_t canaries() const override { return 0; }
    std::size_t binned_feature_count() const override { return binned_columns_.size(); }
    double feature_value(std::size_t feature, std::size_t row) const override;
    bool is_binary_feature(std::size_t feature) const override { return feature_columns_[feature].is_binary(); }
    std::uint16_t binned_value(std::size_t binned_feature, std::size_t row) const override;
    std::optional<bool> binned_boolean_value(std::size_t binned_feature, std::size_t row) const override;
    BinnedColumnKind binned_column_kind(std::size_t binned_feature) const override {
        return BinnedColumnKind{BinnedColumnKind::Real{binned_feature}};
    }
    bool is_binary_binned_feature(std::size_t binned_feature) const override {
        return binned_columns_[binned_feature].is_boolean();
    }
    double target_value(std::size_t /*row*/) const override { return 0.0; }
    bool is_canary_binned_feature(std::size_t /*binned_feature*/) const override { return false; }

    // Auto, hence a numeric_bin_cap of 128.
    NumericBins numeric_bins() const override { return NumericBins::automatic(); }
    BinnedColumnView binned_column_view(std::size_t binned_feature) const override;

private:
    InferenceTable() = default;

    // Appends a binary feature whose raw and binned views share one buffer.
    void push_binary(std::vector<std::uint8_t> values);

    std::vector<InferenceFeatureColumn> feature_columns_;
    std::vector<InferenceBinnedColumn> binned_columns_;
    std::size_t n_rows_ = 0;
};

}  // namespace kestrune
