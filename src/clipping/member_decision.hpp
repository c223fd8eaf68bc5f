#pragma once
// How a way or a relation is decided from the marks of what it names: one
// walk over its nodes or members, whether they come parsed from the element
// or converted ahead by a worker. What a mark means is the pass's own rule.

#include <cstdint>
#include <optional>

#include "clipping/element_reading.hpp"
#include "clipping/marks.hpp"
#include "support/mem.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// A node or member without a mark postpones the element while marks may
// still come; else one the pass's rule keeps keeps the element, or none does.
enum class Decision : std::uint8_t { postponed, kept, left_out };

// Where the walk stops: at the first member that keeps the element, or past
// the last, to hand on every member kept and to postpone at one without a
// mark even after one that keeps it.
enum class Walk : std::uint8_t { to_first_kept, every_member };

// Walks `members` in order. mark_of(member) converts what the member needs
// and gives its MemberMark, or std::nullopt for a child that is no member,
// which stays with the element. keeps(kind, mark) is the pass's rule;
// keep(member) is handed the children that stay and each member kept.
// Under Lookup::missing_is_absent a member without a mark keeps nothing.
template <class Members, class MarkOf, class Keeps, class Keep>
Decision decide_by_members(const Members& members, Lookup lookup, Walk walk, MarkOf&& mark_of, Keeps&& keeps,
                           Keep&& keep) {
    bool kept = false;
    for (const auto& member : members) {
        const std::optional<MemberMark> marked = mark_of(member);
        if (!marked) {
            keep(member);
            continue;
        }
        if (marked->mark == support::NO_MARK) {
            if (lookup == Lookup::postpone) return Decision::postponed;
            continue;
        }
        if (!keeps(marked->kind, marked->mark)) continue;
        kept = true;
        keep(member);
        if (walk == Walk::to_first_kept) break;
    }
    return kept ? Decision::kept : Decision::left_out;
}

// A way from its nodes' marks: node_of(node) is the node's id, or
// std::nullopt for a child that is no node; keeps(kind, mark) as above.
template <class Nodes, class NodeMarks, class NodeOf, class Keeps, class Keep>
Decision decide_way(const Nodes& nodes, NodeMarks& node_marks, Lookup lookup, Walk walk, NodeOf&& node_of,
                    Keeps&& keeps, Keep&& keep) {
    const auto mark_of = [&node_marks, &node_of](const auto& node) -> std::optional<MemberMark> {
        const std::optional<support::ElementId> id = node_of(node);
        if (!id) return std::nullopt;
        return MemberMark{support::ObjectKind::Node, *id, node_marks.find_mark(*id)};
    };
    return decide_by_members(nodes, lookup, walk, mark_of, keeps, keep);
}

// For a relation's children: member_mark of a member, nothing for another child.
template <class Marks>
std::optional<MemberMark> relation_member_mark(const support::RelationChild& child,
                                               support::ElementId own_relation, Marks& marks) {
    if (child.kind != support::RelationChild::Kind::Member) return std::nullopt;
    return member_mark(child.member, own_relation, marks);
}

// For the members of a relation read ahead.
template <class Marks>
std::optional<MemberMark> relation_member_mark(const LocatedMember& member, support::ElementId own_relation,
                                               Marks& marks) {
    return MemberMark{member.kind, member.id, located_member_mark(member, own_relation, marks)};
}

// A relation from its members' marks, in `marks`, given as its children or
// as its members read ahead (relation_member_mark).
template <class Members, class Marks, class Keeps, class Keep>
Decision decide_relation(const Members& members, support::ElementId id, Marks& marks, Lookup lookup, Walk walk,
                         Keeps&& keeps, Keep&& keep) {
    const auto mark_of = [id, &marks](const auto& member) { return relation_member_mark(member, id, marks); };
    return decide_by_members(members, lookup, walk, mark_of, keeps, keep);
}

// For a member kept that nothing is gathered for.
inline constexpr auto KEEP_NOTHING = [](const auto&) {};

}  // namespace clipping
