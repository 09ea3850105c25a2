/*
 * Turns each DenseTableError variant into its user-facing message: message() passes the stored
 * variant to std::visit with Render, which formats that alternative's fields into one fixed
 * sentence.
 */
#include "data/table_error.h"

#include "data/binning.h"

namespace kestrune {
namespace {

// Render needs an overload for every alternative of kind; std::visit will not compile if a new
// variant has none.
struct Render {
    std::string operator()(const DenseTableError::MismatchedLengths& e) const {
        return "Mismatched lengths: X has " + std::to_string(e.x_rows) + " rows while y has " +
               std::to_string(e.y_values) + " values.";
    }
    std::string operator()(const DenseTableError::RaggedRow& e) const {
        return "Ragged row at index " + std::to_string(e.row) + ": expected " + std::to_string(e.expected) +
               " columns, found " + std::to_string(e.found) + ".";
    }
    std::string operator()(const DenseTableError::NonBinarySparseColumn& e) const {
        return "SparseTable requires binary features, but column " + std::to_string(e.column) +
               " contains non-binary values.";
    }
    // The upper bound is read from MAX_NUMERIC_BINS, so the message follows that constant.
    std::string operator()(const DenseTableError::InvalidBins& e) const {
        return "Invalid bins value " + std::to_string(e.value) +
               ". Expected 'auto' or an integer between 1 and " + std::to_string(MAX_NUMERIC_BINS) + ".";
    }
};

}  // namespace

std::string DenseTableError::message() const { return std::visit(Render{}, kind); }

}  // namespace kestrune
