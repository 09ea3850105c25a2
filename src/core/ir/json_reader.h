// Reading the model document from JSON text, strictly.
//
//   1. The text is walked once with simdjson's On-Demand parser; each record
//      is read through its description (ir_schema.h), so the writer and the
//      reader share one list of member names.
//   2. Per object: members may come in any order; unknown members are
//      skipped (but must still be valid JSON); a known member seen twice, a
//      missing required member, a value of the wrong JSON type or a number
//      outside its member's range (u8, u16, u64) fails. Float members accept
//      any JSON number, integers included.
//   3. A variant record is read in two passes over its object: the first
//      finds its tag member (which must be present, once, with a known text),
//      the second reads the chosen alternative's members.
//   4. Optional members may be missing or null; both read as absent.
//   5. The writer spells every non-finite float as null, so null in a
//      required float member reads as NaN instead of failing: a document this
//      system wrote stays readable. Null bin boundaries are then restored to
//      the non-finite values they stood for from their place in the
//      ascending list (non_finite_bounds.h), so a model trained on NaN or
//      infinite values predicts the same after a round trip.
//   6. Nothing may follow the top-level object.
// Failures are messages naming the member and its record (JsonReadError);
// callers add their own prefix. Writing lives in json_writer.h.
// Each call owns its parser: safe to call from several threads at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/ir/ir_document.h"

namespace kestrune::ir {

std::expected<ModelPackageIr, std::string> read_model_package(std::string_view text);

// One tree definition on its own, as write_compact(const TreeDefinition&) writes it.
std::expected<TreeDefinition, std::string> read_tree_definition(std::string_view text);

}  // namespace kestrune::ir
