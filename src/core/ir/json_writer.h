// Writing the model document as JSON text.
//
//   1. A record is walked through its description (ir_schema.h) and streamed
//      into a JsonEmitter: members in declared order, a variant's tag member
//      first, optional members omitted or written as null as described.
//   2. Compact output has no whitespace; pretty output puts each member and
//      array element on its own line, indented two spaces per level.
//   3. Floats are shortest round-trip texts with a fraction or an exponent;
//      NaN and the infinities are written as null (readers restore what they
//      can: see json_reader.h).
// Writing a record cannot fail. Reading lives in json_reader.h. Pure
// functions, safe to call from several threads at once.
#pragma once

#include <string>

#include "core/ir/ir_document.h"

namespace kestrune::ir {

std::string write_compact(const ModelPackageIr& document);
std::string write_pretty(const ModelPackageIr& document);

// Single pieces of a tree, compact, as they appear inside the document.
std::string write_compact(const TreeDefinition& tree);
std::string write_compact(const NodeTreeNode& node);
std::string write_compact(const BinarySplit& split);
std::string write_compact(const MultiwaySplit& split);
std::string write_compact(const ObliviousSplit& split);
std::string write_compact(const LeafPayload& leaf);
std::string write_compact(const NodeStats& stats);
std::string write_compact(const ObliviousLevel& level);
std::string write_compact(const IndexedLeaf& leaf);

}  // namespace kestrune::ir
