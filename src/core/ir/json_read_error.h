// JsonReadError: why a model document's JSON text could not be read.
//
// message() renders one text per kind, naming the record and member at fault:
//   1. a place is "member 'm' in R", or "element i of member 'm' in R" for an
//      array element, R being the record's type name (NodeTree, NodeStats, ...)
//      or a variant's name (NodeTreeNode, LeafPayload, ...) for its tag;
//   2. texts carry no final period and no "Invalid JSON" prefix: the import
//      wraps them as "Invalid JSON: {message}.".
// Plain values, safe to share between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace kestrune::ir {

// Where in a record a value sits.
struct JsonPlace {
    std::string record;
    std::string member;
    std::optional<std::size_t> element;  // index within an array member
    bool operator==(const JsonPlace&) const = default;
};

struct JsonReadError {
    // The text is not JSON. `place` is the member whose value is broken when
    // known; otherwise `record` is the record being read (empty at the top).
    struct Malformed {
        std::string record;
        std::optional<JsonPlace> place;
        std::string detail;
        bool operator==(const Malformed&) const = default;
    };
    // The top-level value is not an object.
    struct NotAnObject {
        bool operator==(const NotAnObject&) const = default;
    };
    struct MissingMember {
        std::string record;
        std::string member;
        bool operator==(const MissingMember&) const = default;
    };
    struct DuplicateMember {
        std::string record;
        std::string member;
        bool operator==(const DuplicateMember&) const = default;
    };
    // `expected` is the JSON type with its article: "a string", "an object", ...
    struct WrongType {
        JsonPlace place;
        std::string expected;
        bool operator==(const WrongType&) const = default;
    };
    struct OutOfRange {
        JsonPlace place;
        bool operator==(const OutOfRange&) const = default;
    };
    struct UnknownTag {
        std::string variant;
        std::string tag_member;
        std::string text;
        bool operator==(const UnknownTag&) const = default;
    };

    std::variant<Malformed, NotAnObject, MissingMember, DuplicateMember, WrongType, OutOfRange, UnknownTag> kind;

    std::string message() const;
    bool operator==(const JsonReadError&) const = default;
};

}  // namespace kestrune::ir
