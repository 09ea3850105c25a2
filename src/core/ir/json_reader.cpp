/*
 * Reads a model document from JSON text with simdjson's on-demand parser, using DocumentReader as
 * the visitor that the schema's describe() drives. describe returns a RecordShape whose slots
 * point at the record's fields, and each slot carries a reader for its field's type. read_members
 * walks an object once, sends each key to its slot, and checks the syntax of unknown members while
 * skipping them. It then reports any required member that did not appear. A tagged variant takes
 * two passes over its object: one finds the tag, then a reset allows a second that fills the
 * chosen alternative.
 */
#include "core/ir/json_reader.h"

#include <simdjson.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/ir/ir_schema.h"
#include "core/ir/json_number_text.h"
#include "core/ir/json_read_error.h"
#include "core/ir/non_finite_bounds.h"

namespace kestrune::ir {
namespace {

namespace od = simdjson::ondemand;

using Status = std::expected<void, JsonReadError>;

// Lets read_value tell vector members, read as JSON arrays, from records at compile time.
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// Where a value sits, as views of the schema's static names.
struct At {
    // Views only; place() copies them into owning strings when an error is built.
    std::string_view record;
    std::string_view member;
    std::optional<std::size_t> element;

    JsonPlace place() const { return {std::string(record), std::string(member), element}; }
};

// Maps the simdjson codes the reader expects to short texts. Any other code uses simdjson's own
// message with its final period dropped, because the import appends one.
std::string syntax_detail(simdjson::error_code code) {
    switch (code) {
        case simdjson::UTF8_ERROR: return "invalid UTF-8";
        case simdjson::UNESCAPED_CHARS: return "unescaped control character in a string";
        case simdjson::UNCLOSED_STRING: return "unclosed string";
        case simdjson::STRING_ERROR: return "invalid string escape";
        case simdjson::NUMBER_ERROR: return "invalid number";
        case simdjson::T_ATOM_ERROR:
        case simdjson::F_ATOM_ERROR:
        case simdjson::N_ATOM_ERROR: return "invalid literal";
        case simdjson::EMPTY: return "empty document";
        case simdjson::DEPTH_ERROR: return "nested too deeply";
        case simdjson::TAPE_ERROR:
        case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "improper structure";
        default: {
            std::string text = simdjson::error_message(code);
            if (!text.empty() && text.back() == '.') text.pop_back();
            return text;
        }
    }
}

// The auto parameter accepts any JsonReadError alternative and wraps it as the failure value.
std::unexpected<JsonReadError> fail(auto kind) { return std::unexpected(JsonReadError{std::move(kind)}); }

std::unexpected<JsonReadError> malformed_at(const At& at, std::string detail) {
    return fail(JsonReadError::Malformed{std::string(at.record), at.place(), std::move(detail)});
}
std::unexpected<JsonReadError> malformed_inside(std::string_view record, std::string detail) {
    return fail(JsonReadError::Malformed{std::string(record), std::nullopt, std::move(detail)});
}
std::unexpected<JsonReadError> wrong_type(const At& at, std::string expected) {
    return fail(JsonReadError::WrongType{at.place(), std::move(expected)});
}
std::unexpected<JsonReadError> out_of_range(const At& at) { return fail(JsonReadError::OutOfRange{at.place()}); }

// A value's JSON type; its failure means the text is broken there.
std::expected<od::json_type, JsonReadError> type_of(od::value& value, const At& at) {
    od::json_type type;
    // type() failing means the text is broken at this value, so it is reported as malformed rather
    // than as the wrong type.
    if (const auto code = value.type().get(type)) return malformed_at(at, syntax_detail(code));
    return type;
}

// A null literal that is really "null".
Status expect_null(od::value& value, const At& at) {
    bool is_null = false;
    // A null type alone does not prove the literal is exactly "null"; is_null() confirms it.
    // Either an error or a false result is reported as an invalid literal.
    if (value.is_null().get(is_null) || !is_null) return malformed_at(at, "invalid literal");
    return {};
}

// Fixes a record needs once all its members are in.
template <class Record>
void finish(Record&) {}
// The non-template overload wins for binnings and runs once their boundaries are read. Every other
// record uses the empty template.
void finish(NumericFeatureBinning& binning) { restore_non_finite_bounds(binning.boundaries); }

// What the record visitor returns: the record's name and one slot per member.
class DocumentReader;
// Type-erased member binding. field points at the member inside the output record, and read is a
// captureless lambda that casts it back to its real type. seen drives the duplicate and missing
// checks.
struct Slot {
    std::string_view name;
    bool required = true;
    bool seen = false;
    void* field = nullptr;
    Status (*read)(DocumentReader&, void* field, od::value& value, const At& at) = nullptr;
};
template <std::size_t N>
struct RecordShape {
    std::string_view name;
    std::array<Slot, N> slots;
};

// The visitor that ir_schema's describe() drives while reading.
class DocumentReader {
public:
    template <class... Members>
    RecordShape<sizeof...(Members)> record(std::string_view name, Members... members) {
        // Produces one slot per member, in the order describe lists them.
        return {name, {slot_for(members)...}};
    }

    template <class T>
    Status read_value(od::value& value, T& out, const At& at) {
        auto type = type_of(value, at);
        if (!type) return std::unexpected(std::move(type.error()));
        if constexpr (std::same_as<T, std::string>) {
            if (*type != od::json_type::string) return wrong_type(at, "a string");
            std::string_view text;
            if (const auto code = value.get_string().get(text)) return malformed_at(at, syntax_detail(code));
            // Copies the view into the string, since the view points into the parser's buffer.
            out.assign(text);
        } else if constexpr (std::same_as<T, bool>) {
            if (*type != od::json_type::boolean) return wrong_type(at, "a boolean");
            if (value.get_bool().get(out)) return malformed_at(at, "invalid literal");
        } else if constexpr (std::unsigned_integral<T>) {
            if (*type != od::json_type::number) return wrong_type(at, "an unsigned integer");
            // A number type is not enough; read_unsigned also rejects fractions, exponents and
            // values out of range.
            return read_unsigned(value, out, at);
        } else if constexpr (std::same_as<T, double>) {
            // Non-finite floats are written as null; see the header.
            if (*type == od::json_type::null) {
                // Null decodes to NaN, the reverse of the emitter writing non-finite numbers as
                // null. The literal is still checked afterwards.
                out = std::numeric_limits<double>::quiet_NaN();
                return expect_null(value, at);
            }
            if (*type != od::json_type::number) return wrong_type(at, "a number");
            return read_double(value, out, at);
        } else if constexpr (kIsVector<T>) {
            if (*type != od::json_type::array) return wrong_type(at, "an array");
            return read_array(value, out, at);
        } else {
            // Any other T is treated as a record or tagged variant and must arrive as an object.
            if (*type != od::json_type::object) return wrong_type(at, "an object");
            od::object object;
            if (const auto code = value.get_object().get(object)) return malformed_at(at, syntax_detail(code));
            return read_object(object, out);
        }
        return {};
    }

    template <class T>
    Status read_object(od::object& object, T& out) {
        if constexpr (TaggedVariant<T>) {
            return read_variant(object, out);
        } else {
            auto shape = describe(*this, out);
            auto status = read_members(object, shape.name, shape.slots, nullptr, {});
            // finish runs only after every member was read without error.
            if (status) finish(out);
            return status;
        }
    }

private:
    template <class Field, Presence P>
    static Slot slot_for(const Member<Field, P>& member) {
        // The slot holds the address of the record's field, so it is valid only while that record
        // lives. Here it is used within the same read_object or read_variant call.
        Slot slot{.name = member.name, .required = P == Presence::Required, .field = &member.field};
        slot.read = [](DocumentReader& self, void* field, od::value& value, const At& at) -> Status {
            auto& target = *static_cast<Field*>(field);
            // For optional members, null resets the optional once the literal is confirmed. Any
            // other value is read into a freshly emplaced value.
            if constexpr (P == Presence::Required) {
                return self.read_value(value, target, at);
            } else {
                auto type = type_of(value, at);
                if (!type) return std::unexpected(std::move(type.error()));
                if (*type == od::json_type::null) {
                    target.reset();
                    return expect_null(value, at);
                }
                return self.read_value(value, target.emplace(), at);
            }
        };
        return slot;
    }

    // The members of one object into their slots. `known_keys` holds the keys
    // already unescaped by a first pass (simdjson must not unescape a string
    // twice); that pass also consumed `skipped_key`, the variant's tag.
    template <std::size_t N>
    Status read_members(od::object& object, std::string_view record, std::array<Slot, N>& slots,
                        const std::vector<std::string_view>* known_keys, std::string_view skipped_key) {
        // Fields come in the same order as in read_variant's first pass, so known_keys[index] is
        // this field's key.
        std::size_t index = 0;
        for (auto field_result : object) {
            od::field field;
            if (const auto code = std::move(field_result).get(field)) {
                return malformed_inside(record, syntax_detail(code));
            }
            std::string_view key;
            if (known_keys) {
                key = (*known_keys)[index++];
                // The tag's value was read in the first pass; skipping it here keeps that string
                // from being read twice.
                if (key == skipped_key) continue;
            } else if (const auto code = field.unescaped_key().get(key)) {
                return malformed_inside(record, syntax_detail(code));
            }
            Slot* slot = nullptr;
            // Linear scan over the record's slots. A key with no slot is an unknown member.
            for (Slot& candidate : slots) {
                if (candidate.name == key) slot = &candidate;
            }
            if (slot == nullptr) {
                // Unknown members are ignored, but a syntax error inside one still fails the read,
                // reported inside this record.
                if (auto skipped = skip_value(field.value(), record); !skipped) return skipped;
                continue;
            }
            // Only known keys are checked for duplicates; a repeated unknown key passes.
            if (slot->seen) return fail(JsonReadError::DuplicateMember{std::string(record), std::string(key)});
            slot->seen = true;
            // At takes the slot's static name rather than the key view from the document.
            if (auto read = slot->read(*this, slot->field, field.value(), At{record, slot->name}); !read) return read;
        }
        // Missing members are checked only after the whole object, so a later syntax error or
        // duplicate is reported first.
        for (const Slot& slot : slots) {
            if (slot.required && !slot.seen) {
                return fail(JsonReadError::MissingMember{std::string(record), std::string(slot.name)});
            }
        }
        return {};
    }

    template <class... Alternatives>
    Status read_variant(od::object& object, std::variant<Alternatives...>& out) {
        using Schema = VariantSchema<std::variant<Alternatives...>>;
        // Holds every key in document order, the tag included, for the second pass.
        std::vector<std::string_view> keys;
        std::string_view tag;  // a view of the chosen alternative's kTag
        for (auto field_result : object) {
            od::field field;
            if (const auto code = std::move(field_result).get(field)) {
                return malformed_inside(Schema::kName, syntax_detail(code));
            }
            std::string_view key;
            if (const auto code = field.unescaped_key().get(key)) {
                return malformed_inside(Schema::kName, syntax_detail(code));
            }
            keys.push_back(key);
            if (key != Schema::kTagMember) continue;
            // tag is non-empty only after an earlier tag member, so a second one is a duplicate.
            if (!tag.empty()) return fail(JsonReadError::DuplicateMember{std::string(Schema::kName), std::string(key)});
            std::string text;
            if (auto read = read_value(field.value(), text, At{Schema::kName, Schema::kTagMember}); !read) return read;
            // tag_view returns a view of the static kTag, which outlives the local text.
            tag = tag_view<Alternatives...>(text);
            if (tag.empty()) {
                return fail(JsonReadError::UnknownTag{std::string(Schema::kName), std::string(Schema::kTagMember),
                                                      std::move(text)});
            }
        }
        if (tag.empty()) {
            return fail(JsonReadError::MissingMember{std::string(Schema::kName), std::string(Schema::kTagMember)});
        }
        bool rewound = false;
        // Rewinds the object to its first field so read_members can iterate it again.
        if (const auto code = object.reset().get(rewound)) return malformed_inside(Schema::kName, syntax_detail(code));
        Status status;
        // The null pointer only carries the alternative's type. emplace replaces whatever out held
        // with a default alternative before it is filled.
        const auto try_alternative = [&]<class Alternative>(Alternative*) {
            if (tag != Alternative::kTag) return false;
            auto& alternative = out.template emplace<Alternative>();
            auto shape = describe(*this, alternative);
            status = read_members(object, shape.name, shape.slots, &keys, Schema::kTagMember);
            if (status) finish(alternative);
            return true;
        };
        (try_alternative(static_cast<Alternatives*>(nullptr)) || ...);
        return status;
    }

    // The alternative tag equal to `text`, as a view of the static tag; empty
    // when no alternative has it.
    template <class... Alternatives>
    static std::string_view tag_view(std::string_view text) {
        std::string_view found;
        ((text == Alternatives::kTag ? (found = Alternatives::kTag, true) : false) || ...);
        return found;
    }

    template <class T>
    Status read_array(od::value& value, std::vector<T>& out, const At& at) {
        od::array array;
        if (const auto code = value.get_array().get(array)) return malformed_at(at, syntax_detail(code));
        // Clearing makes the read replace, not append. Each element is default-constructed by
        // emplace_back and then filled.
        out.clear();
        std::size_t index = 0;
        for (auto element_result : array) {
            // Indices start at 0, so an error in the third element reads "element 2 of member
            // ...".
            const At element_at{at.record, at.member, index++};
            od::value element;
            if (const auto code = std::move(element_result).get(element)) {
                return malformed_at(element_at, syntax_detail(code));
            }
            if (auto read = read_value(element, out.emplace_back(), element_at); !read) return read;
        }
        return {};
    }

    template <class T>
    static Status read_unsigned(od::value& value, T& out, const At& at) {
        // The raw token may carry trailing whitespace, which shape_of accepts.
        const JsonUnsignedParse parsed = parse_json_unsigned(value.raw_json_token());
        switch (parsed.status) {
            case JsonUnsignedParse::Status::Malformed: return malformed_at(at, "invalid number");
            case JsonUnsignedParse::Status::NotAnInteger: return wrong_type(at, "an unsigned integer");
            case JsonUnsignedParse::Status::OutOfRange: return out_of_range(at);
            case JsonUnsignedParse::Status::Value: break;
        }
        // The value is also checked against a narrower T. For example, with T = uint32_t,
        // 5000000000 is out of range.
        if (parsed.value > std::numeric_limits<T>::max()) return out_of_range(at);
        out = static_cast<T>(parsed.value);
        return {};
    }

    static Status read_double(od::value& value, double& out, const At& at) {
        const std::string_view token = value.raw_json_token();
        // The grammar check comes first, so a malformed token and a well-formed overflow get
        // different errors.
        if (!is_json_number(token)) return malformed_at(at, "invalid number");
        // A well-formed number that still fails overflows a double (1e400).
        if (value.get_double().get(out)) return out_of_range(at);
        return {};
    }

    // An unknown member's value: ignored, but it must still be valid JSON.
    Status skip_value(od::value& value, std::string_view record) {
        // Recurses through nested objects and arrays so the whole value is consumed and its syntax
        // checked. Keys are unescaped only to validate them.
        od::json_type type;
        if (const auto code = value.type().get(type)) return malformed_inside(record, syntax_detail(code));
        switch (type) {
            case od::json_type::object: {
                od::object object;
                if (const auto code = value.get_object().get(object)) {
                    return malformed_inside(record, syntax_detail(code));
                }
                for (auto field_result : object) {
                    od::field field;
                    std::string_view key;
                    if (const auto code = std::move(field_result).get(field)) {
                        return malformed_inside(record, syntax_detail(code));
                    }
                    if (const auto code = field.unescaped_key().get(key)) {
                        return malformed_inside(record, syntax_detail(code));
                    }
                    if (auto skipped = skip_value(field.value(), record); !skipped) return skipped;
                }
                return {};
            }
            case od::json_type::array: {
                od::array array;
                if (const auto code = value.get_array().get(array)) {
                    return malformed_inside(record, syntax_detail(code));
                }
                for (auto element_result : array) {
                    od::value element;
                    if (const auto code = std::move(element_result).get(element)) {
                        return malformed_inside(record, syntax_detail(code));
                    }
                    if (auto skipped = skip_value(element, record); !skipped) return skipped;
                }
                return {};
            }
            case od::json_type::string: {
                std::string_view text;
                if (const auto code = value.get_string().get(text)) {
                    return malformed_inside(record, syntax_detail(code));
                }
                return {};
            }
            case od::json_type::number:
                // Numbers here are only grammar-checked, never converted, so an unknown member
                // holding 1e400 is accepted.
                if (!is_json_number(value.raw_json_token())) return malformed_inside(record, "invalid number");
                return {};
            case od::json_type::boolean: {
                bool flag = false;
                if (value.get_bool().get(flag)) return malformed_inside(record, "invalid literal");
                return {};
            }
            case od::json_type::null: {
                bool is_null = false;
                if (value.is_null().get(is_null) || !is_null) return malformed_inside(record, "invalid literal");
                return {};
            }
        }
        return {};
    }
};

template <class T>
std::expected<T, std::string> read_document(std::string_view text) {
    // The public API exposes only the message text, not the structured error.
    const auto failed = [](JsonReadError error) { return std::unexpected(error.message()); };
    const auto syntax = [&](simdjson::error_code code) {
        return failed(JsonReadError{JsonReadError::Malformed{{}, std::nullopt, syntax_detail(code)}});
    };
    // The copy gives simdjson its required padding. The document and every view taken from it live
    // only within this call.
    const simdjson::padded_string padded(text);
    od::parser parser;
    od::document document;
    // Top-level syntax errors have no record, so they render as "malformed JSON: detail".
    if (const auto code = parser.iterate(padded).get(document)) return syntax(code);
    od::json_type type;
    if (const auto code = document.type().get(type)) return syntax(code);
    if (type != od::json_type::object) return failed(JsonReadError{JsonReadError::NotAnObject{}});
    od::object object;
    if (const auto code = document.get_object().get(object)) return syntax(code);
    T out;
    DocumentReader reader;
    if (auto read = reader.read_object(object, out); !read) return failed(std::move(read.error()));
    // Reading stops at the object's end; anything after it is not one JSON value.
    const char* rest = nullptr;
    // current_location succeeds only when another token remains after the object. For example, "{}
    // []" fails here.
    if (!document.current_location().get(rest)) {
        return failed(JsonReadError{JsonReadError::Malformed{{}, std::nullopt, "content after the top-level object"}});
    }
    return out;
}

}  // namespace

// Instantiates the shared reader for the package document type.
std::expected<ModelPackageIr, std::string> read_model_package(std::string_view text) {
    return read_document<ModelPackageIr>(text);
}

// Same reader, for a standalone tree definition.
std::expected<TreeDefinition, std::string> read_tree_definition(std::string_view text) {
    return read_document<TreeDefinition>(text);
}

}  // namespace kestrune::ir
