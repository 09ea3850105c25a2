/*
 * Converts a model to compact or pretty JSON text through model_to_ir and the document writers,
 * and reads text back through read_model_package and then model_from_ir.
 */
#include "core/ir/model_json.h"

#include <utility>

#include "core/ir/json_reader.h"
#include "core/ir/json_writer.h"
#include "core/ir/model_export.h"
#include "core/ir/model_import.h"

namespace kestrune {

std::string serialize_model(const Model& model) { return ir::write_compact(model_to_ir(model)); }

std::string serialize_model_pretty(const Model& model) { return ir::write_pretty(model_to_ir(model)); }

std::expected<Model, IrError> deserialize_model(std::string_view text) {
    auto document = ir::read_model_package(text);
    // A reader failure becomes InvalidJson carrying the reader's message, and model_from_ir is
    // never called.
    if (!document) return std::unexpected(IrError{IrError::InvalidJson{std::move(document.error())}});
    return model_from_ir(std::move(*document));
}

}  // namespace kestrune
