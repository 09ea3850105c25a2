/*
 * Builds JSON text into one string as calls arrive, with no tree in between. begin/end calls push
 * and pop one flag per open container that records whether it has an item yet. Each member name or
 * array value first passes through next_item, which writes the comma and the layout's line break
 * at the current depth. A value written right after name() skips that step so it stays on the
 * name's line. Both layouts are instantiated here, which matches the extern declarations.
 */
#include "core/ir/json_emitter.h"

#include <charconv>
#include <cmath>

#include "data/number_format.h"

namespace kestrune::ir {

template <class Layout>
void JsonEmitter<Layout>::name(std::string_view member_name) {
    // A member name is the object's item, so the comma and line break go before it rather than
    // before its value.
    next_item();
    append_escaped(member_name);
    out_.append(Layout::kNameSeparator);
    // Consumed by the next before_value so that value gets no separator.
    after_name_ = true;
}

template <class Layout>
void JsonEmitter<Layout>::string(std::string_view text) {
    before_value();
    append_escaped(text);
}

template <class Layout>
void JsonEmitter<Layout>::unsigned_integer(std::uint64_t value) {
    before_value();
    // 24 bytes exceed the 20 digits of the largest uint64, so to_chars cannot fail and result.ptr
    // marks the end of the digits.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

template <class Layout>
void JsonEmitter<Layout>::number(double value) {
    // JSON has no spelling for NaN or the infinities.
    if (!std::isfinite(value)) return null();
    before_value();
    out_.append(format_document_float(value));
}

template <class Layout>
void JsonEmitter<Layout>::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
}

template <class Layout>
void JsonEmitter<Layout>::null() {
    before_value();
    out_.append("null");
}

template <class Layout>
void JsonEmitter<Layout>::open(char opener) {
    before_value();
    out_.push_back(opener);
    has_items_.push_back(false);
}

template <class Layout>
void JsonEmitter<Layout>::close(char closer) {
    // The break uses the depth after the pop. For example, a top-level object with one member
    // closes as "\n}" under the pretty layout, while an empty one closes as "{}".
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    if (had_items) Layout::line_break(out_, has_items_.size());
    out_.push_back(closer);
}

// A value right after its member name stays on the name's line; any other
// value is an array item (or the document itself).
template <class Layout>
void JsonEmitter<Layout>::before_value() {
    if (after_name_) {
        after_name_ = false;
        return;
    }
    // A bare top-level value has no open container, so it gets no comma or break.
    if (!has_items_.empty()) next_item();
}

template <class Layout>
void JsonEmitter<Layout>::next_item() {
    // The first item only sets the flag; every later one is preceded by a comma.
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    Layout::line_break(out_, has_items_.size());
}

template <class Layout>
void JsonEmitter<Layout>::append_escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out_.push_back('\\');
            out_.push_back(c);
        } else if (byte < 0x20) {
            out_.append("\\u00");
            out_.push_back(kHex[byte >> 4]);
            out_.push_back(kHex[byte & 0xF]);
        } else {
            out_.push_back(c);
        }
    }
    out_.push_back('"');
}

template class JsonEmitter<CompactLayout>;
template class JsonEmitter<PrettyLayout>;

}  // namespace kestrune::ir
