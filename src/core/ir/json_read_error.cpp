/*
 * Turns each JsonReadError kind into its message through a visitor with one overload per
 * alternative. render() formats the JsonPlace used by Malformed, WrongType and OutOfRange.
 */
#include "core/ir/json_read_error.h"

namespace kestrune::ir {
namespace {

std::string render(const JsonPlace& place) {
    std::string text;
    // For example, record NodeStats, member counts and element 2 renders as "element 2 of member
    // 'counts' in NodeStats".
    if (place.element) text = "element " + std::to_string(*place.element) + " of ";
    return text + "member '" + place.member + "' in " + place.record;
}

struct Render {
    std::string operator()(const JsonReadError::Malformed& e) const {
        // Uses the most precise location known: the member's place first, then the enclosing
        // record, then none for top-level syntax errors.
        if (e.place) return "malformed JSON at " + render(*e.place) + ": " + e.detail;
        if (!e.record.empty()) return "malformed JSON inside " + e.record + ": " + e.detail;
        return "malformed JSON: " + e.detail;
    }
    std::string operator()(const JsonReadError::NotAnObject&) const { return "expected a JSON object"; }
    std::string operator()(const JsonReadError::MissingMember& e) const {
        return "missing member '" + e.member + "' in " + e.record;
    }
    std::string operator()(const JsonReadError::DuplicateMember& e) const {
        return "duplicate member '" + e.member + "' in " + e.record;
    }
    std::string operator()(const JsonReadError::WrongType& e) const {
        return render(e.place) + " must be " + e.expected;
    }
    std::string operator()(const JsonReadError::OutOfRange& e) const { return render(e.place) + " is out of range"; }
    std::string operator()(const JsonReadError::UnknownTag& e) const {
        return "unknown " + e.tag_member + " '" + e.text + "' in " + e.variant;
    }
};

}  // namespace

// std::visit calls the overload for whichever alternative kind currently holds.
std::string JsonReadError::message() const { return std::visit(Render{}, kind); }

}  // namespace kestrune::ir
