// JsonEmitter: a streaming JSON text builder (no DOM) with the layout as a
// policy, so the compact and the pretty document come from one mechanism.
//
// Algorithm:
//   1. Each open object or array keeps one flag: whether it has an item yet.
//   2. Before an item (a member name, or a value inside an array) the emitter
//      writes "," when the container already has one, then the layout's line
//      break at the container's depth.
//   3. A member name is written with the layout's separator (":" or ": ");
//      the value that follows goes on the same line.
//   4. A closer goes on its own line at the parent's depth when the container
//      has items; an empty container closes at once ("{}", "[]").
// Scalars: strings escaped (quote, backslash, control characters as \u00xx;
// other bytes pass through, so UTF-8 stays as it is); unsigned integers in
// plain decimal; floats through format_document_float, non-finite as null.
// Invariant: the caller nests begin/end calls properly and writes exactly one
// value after each name; the emitter does not check this.
// The record layout (which members, in which order) lives in ir_schema.h.
// One emitter per text being built; not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::ir {

// No whitespace at all.
struct CompactLayout {
    static constexpr std::string_view kNameSeparator = ":";
    static void line_break(std::string&, std::size_t) {}
};

// One item per line, two spaces per nesting level.
struct PrettyLayout {
    static constexpr std::string_view kNameSeparator = ": ";
    static void line_break(std::string& out, std::size_t depth) {
        out.push_back('\n');
        out.append(2 * depth, ' ');
    }
};

template <class Layout>
class JsonEmitter {
public:
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    void name(std::string_view member_name);

    void string(std::string_view text);
    void unsigned_integer(std::uint64_t value);
    void number(double value);  // null when not finite
    void boolean(bool value);
    void null();

    std::string take() && { return std::move(out_); }

private:
    void open(char opener);
    void close(char closer);
    void before_value();
    void next_item();
    void append_escaped(std::string_view text);

    std::string out_;
    std::vector<bool> has_items_;  // one entry per open container
    bool after_name_ = false;
};

extern template class JsonEmitter<CompactLayout>;
extern template class JsonEmitter<PrettyLayout>;

}  // namespace kestrune::ir
