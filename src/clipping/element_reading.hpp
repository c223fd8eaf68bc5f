#pragma once
// What both clipping modes read off an element before deciding it.

#include <cstdint>
#include <span>
#include <string_view>

#include "clipping/marks.hpp"
#include "polygon/poly.hpp"
#include "support/commons.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// The parser's records, as clipping reads them.
using support::EmptyElement;
using support::ObjectAttributes;
using support::ObjectKind;
using support::RelationChild;
using support::WayChild;

// The raw id, lon and lat texts; a later attribute of a kind replaces an
// earlier one, a missing kind leaves the empty text.
struct ObjectTexts {
    std::string_view id;
    std::string_view lon;
    std::string_view lat;
};

inline ObjectTexts read_object_texts(support::ObjectAttributes attributes) {
    using Kind = support::ObjectAttribute::Kind;
    // Kept in registers: stores to a slot picked by kind would make the loads
    // after them wait for every store's address (many cycles an object).
    ObjectTexts texts;
    for (const auto& attribute : attributes) {
        const Kind kind = attribute.kind;
        const std::string_view value = attribute.value;
        texts.id = kind == Kind::Id ? value : texts.id;
        texts.lon = kind == Kind::Lon ? value : texts.lon;
        texts.lat = kind == Kind::Lat ? value : texts.lat;
    }
    return texts;
}

// What both passes work out for a node before they mark it.
struct NodePlace {
    support::ElementId id;
    bool inside;  // the polygon contains the node
};

// Whether an object's first attribute is its id and no other is one; way and
// relation attributes arrive last first (`last_first`). There is always one.
inline bool id_first_and_only(support::ObjectAttributes attributes, bool last_first) {
    using Kind = support::ObjectAttribute::Kind;
    if ((last_first ? attributes.back() : attributes.front()).kind != Kind::Id) return false;
    int ids = 0;
    for (const auto& attribute : attributes) ids += attribute.kind == Kind::Id;
    return ids == 1;
}

// A node's converted id and position.
struct NodePoint {
    support::ElementId id;
    double lon;
    double lat;
};

// Converts lon, lat and id, in that order, which is also the order their
// failures come in.
inline NodePoint read_node_point(support::ObjectAttributes attributes) {
    const ObjectTexts texts = read_object_texts(attributes);
    const double lon = support::parse_coordinate(texts.lon, support::NODE_LON);
    const double lat = support::parse_coordinate(texts.lat, support::NODE_LAT);
    return {support::parse_id(texts.id, support::NODE_ID), lon, lat};
}

inline NodePlace locate_node(const polygon::BandIndex& polygon, support::ObjectAttributes attributes) {
    const NodePoint point = read_node_point(attributes);
    return {point.id, polygon::contains(polygon, point.lon, point.lat)};
}

// The id attribute of an object of that kind, as a failure names it.
inline support::ValueName id_name(support::ObjectKind kind) {
    switch (kind) {
        case support::ObjectKind::Node: return support::NODE_ID;
        case support::ObjectKind::Way: return support::WAY_ID;
        default: return support::RELATION_ID;
    }
}

// The raw ref and type texts of a member; a missing one is the empty text.
struct MemberTexts {
    std::string_view ref;
    std::string_view type;
};
MemberTexts read_member_texts(std::span<const support::MemberAttribute> member);

// Fails with "bad member type: " and the raw type text for a type other than
// node, way or relation, whichever quotes enclose it, where the type stands.
support::ObjectKind member_kind(std::string_view raw_type);

// A member of a relation whose ref and type converted, with its mark when
// that was looked up ahead.
inline constexpr std::int8_t NOT_LOOKED_UP = -2;
struct LocatedMember {
    support::ObjectKind kind;
    std::int8_t mark;  // or NOT_LOOKED_UP
    support::ElementId id;
};

// Converts a relation's id and all its members' refs and types, handing
// each member to add(LocatedMember); fails as the passes fail on them.
template <class AddMember>
support::ElementId locate_relation(support::ObjectAttributes attributes,
                                   std::span<const support::RelationChild> children, AddMember&& add) {
    const support::ElementId id = support::parse_id(read_object_texts(attributes).id, support::RELATION_ID);
    for (const support::RelationChild& child : children) {
        if (child.kind != support::RelationChild::Kind::Member) continue;
        const MemberTexts texts = read_member_texts(child.member);
        const support::ElementId member = support::parse_id(texts.ref, support::MEMBER_REF);
        add(LocatedMember{member_kind(texts.type), NOT_LOOKED_UP, member});
    }
    return id;
}

// What a member names, and its mark or support::NO_MARK. A member naming its own
// relation counts as mark 0 and is not looked up.
struct MemberMark {
    support::ObjectKind kind;
    support::ElementId id;
    int mark;
};

// The mark of a member read ahead, as member_mark gives it.
template <class Marks>
int located_member_mark(const LocatedMember& member, support::ElementId own_relation, Marks& marks) {
    if (member.mark != NOT_LOOKED_UP) return member.mark;
    if (member.kind == support::ObjectKind::Relation && member.id == own_relation) return 0;
    return marks.find_mark(member.kind, member.id);
}

// Marks is the pass's MarkTables or MarkCursors.
template <class Marks>
MemberMark member_mark(std::span<const support::MemberAttribute> member, support::ElementId own_relation,
                       Marks& marks) {
    const MemberTexts texts = read_member_texts(member);
    const support::ElementId id = support::parse_id(texts.ref, support::MEMBER_REF);
    const LocatedMember located{member_kind(texts.type), NOT_LOOKED_UP, id};
    return {located.kind, id, located_member_mark(located, own_relation, marks)};
}

}  // namespace clipping
