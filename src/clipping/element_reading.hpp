#pragma once
// What both clipping modes read off an element before deciding it.

#include <cstddef>
#include <span>
#include <string_view>

#include "support/osm_records.hpp"
#include "support/commons.hpp"
#include "support/mem.hpp"

namespace clipping {

// The raw id, lon and lat texts; a later attribute of a kind replaces an
// earlier one, a missing kind leaves the empty text.
struct ObjectTexts {
    std::string_view id;
    std::string_view lon;
    std::string_view lat;
};

inline ObjectTexts read_object_texts(osm_parser::ObjectAttributes attributes) {
    using Kind = osm_parser::ObjectAttribute::Kind;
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

// Whether an object's first attribute is its id and no other is one; way and
// relation attributes arrive last first (`last_first`). There is always one.
inline bool id_first_and_only(osm_parser::ObjectAttributes attributes, bool last_first) {
    using Kind = osm_parser::ObjectAttribute::Kind;
    if ((last_first ? attributes.back() : attributes.front()).kind != Kind::Id) return false;
    int ids = 0;
    for (const auto& attribute : attributes) ids += attribute.kind == Kind::Id;
    return ids == 1;
}

// While the document is read, an id without a mark postpones the element that
// names it; once the document has been read whole, such an id names an object
// missing from the input, which counts as neither kept nor wanted.
enum class Lookup { postpone, missing_is_absent };

// Starting room of the mark tables, in ids (3859 and 39 blocks of 256 ids):
// a hint only, the tables grow as needed.
inline constexpr std::size_t NODE_OR_WAY_TABLE_IDS = 3859 * 256;
inline constexpr std::size_t RELATION_TABLE_IDS = 39 * 256;

// Ways and relations are marked 0 or 1 in both modes.
using ObjectMarks = mem::CompactIdTable<2>;

template <class NodeMarks>
struct MarkTables {
    NodeMarks& nodes;
    ObjectMarks& ways;
    ObjectMarks& relations;
};

// The raw ref and type texts of a member; a missing one is the empty text.
struct MemberTexts {
    std::string_view ref;
    std::string_view type;
};
MemberTexts read_member_texts(std::span<const osm_parser::MemberAttribute> member);

// What a member's type names.
enum class MemberKind { node, way, relation };
// Fails with "bad member type: " and the raw type text for a type other than
// node, way or relation, whichever quotes enclose it.
MemberKind member_kind(std::string_view raw_type);

// The mark of the object a member names, or mem::NO_MARK. A member naming its
// own relation counts as mark 0 and is not looked up.
template <class NodeMarks>
int member_mark(std::span<const osm_parser::MemberAttribute> member, commons::ElementId own_relation,
                const MarkTables<NodeMarks>& marks) {
    const MemberTexts texts = read_member_texts(member);
    const commons::ElementId id = commons::parse_id(texts.ref);
    switch (member_kind(texts.type)) {
        case MemberKind::node: return marks.nodes.find_mark(id);
        case MemberKind::way: return marks.ways.find_mark(id);
        case MemberKind::relation: return id == own_relation ? 0 : marks.relations.find_mark(id);
    }
    return mem::NO_MARK;
}

}  // namespace clipping
