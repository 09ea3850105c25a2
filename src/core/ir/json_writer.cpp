/*
 * Turns a model document, or any single piece of a tree, into JSON text. ir_schema's describe()
 * walks each record and hands its members to a RecordWriter, which streams them into a
 * JsonEmitter. write_text builds one emitter per call with the chosen layout, writes the root
 * value and takes the finished text out. write_value picks the output by C++ type: strings, bools,
 * unsigned integers, doubles and vectors become JSON scalars and arrays, a tagged variant becomes
 * an object with its tag member first, and any other type is written as a described record object.
 */
#include "core/ir/json_writer.h"

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/ir/ir_schema.h"
#include "core/ir/json_emitter.h"

namespace kestrune::ir {
namespace {

// Compile-time test that lets write_value recognise std::vector members, which become JSON arrays;
// only the partial specialisation below is true.
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// The visitor that ir_schema's describe() drives while writing.
template <class Layout>
class RecordWriter {
public:
    explicit RecordWriter(JsonEmitter<Layout>& out) : out_(out) {}

    // describe() calls this with the record's members in declared order. The comma fold writes
    // them left to right, so member order in the text follows the description. The record name
    // itself is never written.
    template <class... Members>
    void record(std::string_view /*name*/, const Members&... members) {
        (write_member(members), ...);
    }

    template <class T>
    void write_value(const T& value) {
        // The bool branch must stay ahead of the unsigned-integer branch: bool satisfies
        // std::unsigned_integral, so swapping them would write true as 1.
        if constexpr (std::same_as<T, std::string>) {
            out_.string(value);
        } else if constexpr (std::same_as<T, bool>) {
            out_.boolean(value);
        } else if constexpr (std::unsigned_integral<T>) {
            out_.unsigned_integer(value);
        } else if constexpr (std::same_as<T, double>) {
            out_.number(value);
        } else if constexpr (kIsVector<T>) {
            out_.begin_array();
            for (const auto& element : value) write_value(element);
            out_.end_array();
        } else if constexpr (TaggedVariant<T>) {
            std::visit(
                [&](const auto& alternative) {
                    out_.begin_object();
                    out_.name(VariantSchema<T>::kTagMember);
                    out_.string(alternative.kTag);
                    describe(*this, alternative);
                    out_.end_object();
                },
                value);
        } else {
            // Every remaining type needs a describe() overload visible here, otherwise this line
            // does not compile.
            out_.begin_object();
            describe(*this, value);
            out_.end_object();
        }
    }

private:
    template <class Field, Presence P>
    void write_member(const Member<Field, P>& member) {
        // Required members are always written. An absent optional member is left out entirely only
        // under OmittedWhenAbsent; under any other presence its name is written followed by null.
        if constexpr (P == Presence::Required) {
            out_.name(member.name);
            write_value(member.field);
        } else {
            if (!member.field.has_value() && P == Presence::OmittedWhenAbsent) return;
            out_.name(member.name);
            if (member.field.has_value()) write_value(*member.field);
            else out_.null();
        }
    }

    JsonEmitter<Layout>& out_;
};

template <class Layout, class T>
std::string write_text(const T& value) {
    JsonEmitter<Layout> out;
    RecordWriter<Layout>(out).write_value(value);
    return std::move(out).take();
}

}  // namespace

// Compact and pretty output hold the same members in the same order and differ only in layout.
std::string write_compact(const ModelPackageIr& document) { return write_text<CompactLayout>(document); }
std::string write_pretty(const ModelPackageIr& document) { return write_text<PrettyLayout>(document); }

std::string write_compact(const TreeDefinition& tree) { return write_text<CompactLayout>(tree); }
std::string write_compact(const NodeTreeNode& node) { return write_text<CompactLayout>(node); }
std::string write_compact(const BinarySplit& split) { return write_text<CompactLayout>(split); }
std::string write_compact(const MultiwaySplit& split) { return write_text<CompactLayout>(split); }
std::string write_compact(const ObliviousSplit& split) { return write_text<CompactLayout>(split); }
std::string write_compact(const LeafPayload& leaf) { return write_text<CompactLayout>(leaf); }
std::string write_compact(const NodeStats& stats) { return write_text<CompactLayout>(stats); }
std::string write_compact(const ObliviousLevel& level) { return write_text<CompactLayout>(level); }
std::string write_compact(const IndexedLeaf& leaf) { return write_text<CompactLayout>(leaf); }

}  // namespace kestrune::ir
