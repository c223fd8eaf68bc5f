/*
 * Picks a relation member's ref and type out of its attributes, then maps the still quoted type to
 * an object kind.
 */
#include "clipping/element_reading.hpp"

#include <string>

#include "support/fatal_error.hpp"

namespace clipping {

MemberTexts read_member_texts(std::span<const support::MemberAttribute> member) {
    using Kind = support::MemberAttribute::Kind;
    MemberTexts texts;
    for (const auto& attribute : member) {
        if (attribute.kind == Kind::Ref) texts.ref = attribute.value;
        else if (attribute.kind == Kind::Type) texts.type = attribute.value;
    }
    return texts;
}

support::ObjectKind member_kind(std::string_view raw_type) {
    using support::ObjectKind;
    // Guards size() - 2 against wrapping on an empty text, which goes on to the failure; a quoted
    // way has size 5, so substr(1, 3) leaves way.
    if (raw_type.size() >= 2) {
        const std::string_view content = raw_type.substr(1, raw_type.size() - 2);
        if (content == "node") return ObjectKind::Node;
        if (content == "way") return ObjectKind::Way;
        if (content == "relation") return ObjectKind::Relation;
    }
    support::fail_at(raw_type.data(), "bad member type: " + std::string(raw_type));
}

}  // namespace clipping
