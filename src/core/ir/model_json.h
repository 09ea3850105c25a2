// A model as JSON text and back: the entry points behind serialize,
// serialize_pretty, to_ir_json, to_ir_json_pretty and deserialize.
//
//   1. serialize_model / serialize_model_pretty: model_to_ir, then the compact
//      or pretty writer (both build a fresh document on every call).
//   2. deserialize_model: the strict reader, then model_from_ir; a reader
//      failure becomes IrError::InvalidJson with the reader's message.
// These are free functions rather than members of Model because the
// document sits above the model: model.h never includes the document code.
// Pure; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/ir/ir_error.h"
#include "core/model/model.h"

namespace kestrune {

std::string serialize_model(const Model& model);
std::string serialize_model_pretty(const Model& model);
std::expected<Model, IrError> deserialize_model(std::string_view text);

}  // namespace kestrune
