#include "clipping/geo_simple.hpp"

#include "support/commons.hpp"

namespace geo_simple {

using clipping::read_object_texts;
using commons::parse_id;

void Simple_pass::on_node(ObjectAttributes attributes, std::span<const EmptyElement> tags) {
    if (!mark_node(clipping::locate_node(polygon_, attributes))) return;
    const auto texts = read_object_texts(attributes);
    geo_base::write_node(output_, texts.id, texts.lat, texts.lon, attributes, tags);
}

// A way none of whose nodes is written is marked as way() would mark it.
// The first way freezes the node marks for the workers.
bool Simple_pass::on_located_way(const clipping::LocatedWay& way) {
    using Verdict = clipping::WayJudgement::Verdict;
    node_freeze_.freeze(marks_.node_marks);
    const Verdict verdict = node_freeze_.in_epoch(way.judged.epoch) ? way.judged.verdict
                                                                    : verdict_from_ids(marks_.node_marks, way.nodes);
    switch (verdict) {
        case Verdict::left_out: marks_.way_marks.set_mark(way.id, 0); return true;
        case Verdict::written:
            marks_.way_marks.set_mark(way.id, WRITTEN);
            output_.output(way.text);
            return true;
        default: return false;
    }
}

// As relation() decides: postponed at a member without a mark, even after
// a written one; a written relation is read again to be written.
bool Simple_pass::on_located_relation(const clipping::LocatedRelation& relation) {
    bool written = false;
    for (const clipping::LocatedMember& member : relation.members) {
        const int mark = clipping::located_member_mark(member, relation.id, marks_);
        if (mark == mem::NO_MARK) {
            pending_.postpone_relation_at(relation.start);
            return true;
        }
        written |= keeps_member(member.kind, mark);
    }
    if (written) return false;
    marks_.relation_marks.set_mark(relation.id, 0);
    return true;
}

// The way's text needs its children; the ids of its nodes come converted
// (converting them again here: border, real ids, simple 1.04 of the time).
clipping::WayJudgement Simple_pass::WayJudge::judge(ObjectAttributes attributes, std::span<const WayChild> children,
                                                    std::span<const commons::ElementId> nodes, geo_base::Output& texts) {
    using Verdict = clipping::WayJudgement::Verdict;
    if (!frozen()) return {};
    std::size_t next_node = 0;
    const int mark = way_mark(marks(), children, Lookup::postpone, kept_children_,
                              [&nodes, &next_node](const WayChild&) { return nodes[next_node++]; });
    if (mark == mem::NO_MARK) return {Verdict::read_again, epoch()};
    if (mark != WRITTEN) return {Verdict::left_out, epoch()};
    geo_base::write_way(texts, read_object_texts(attributes).id, attributes, kept_children_);
    return {Verdict::written, epoch()};
}

clipping::WayJudgement Simple_pass::WayJudge::judge_again(std::span<const commons::ElementId> nodes) {
    if (!frozen()) return {};
    return {verdict_from_ids(marks(), nodes), epoch()};
}

template <class NodeMarks, class NodeId>
int Simple_pass::way_mark(NodeMarks& node_marks, std::span<const WayChild> children, Lookup lookup,
                          std::vector<WayChild>& kept, NodeId node_id) {
    kept.clear();
    int mark = 0;
    for (const WayChild& child : children) {
        if (child.kind == WayChild::Kind::Other) {
            kept.push_back(child);
            continue;
        }
        int node_mark = node_marks.find_mark(node_id(child));
        if (node_mark == mem::NO_MARK) {
            if (lookup == Lookup::postpone) return mem::NO_MARK;
            node_mark = 0;
        }
        mark |= node_mark;
        if (node_mark == WRITTEN) kept.push_back(child);
    }
    return mark;
}

// False when the way was postponed: nothing was marked or written then.
bool Simple_pass::way(ObjectAttributes attributes, std::span<const WayChild> children, Lookup lookup) {
    const int mark = way_mark(marks_.node_marks, children, lookup, kept_way_children_,
                              [](const WayChild& child) { return parse_id(child.ref, commons::ND_REF); });
    if (mark == mem::NO_MARK) return false;
    const auto texts = read_object_texts(attributes);
    marks_.way_marks.set_mark(parse_id(texts.id, commons::WAY_ID), mark);
    if (mark == WRITTEN) geo_base::write_way(output_, texts.id, attributes, kept_way_children_);
    return true;
}

int Simple_pass::relation_mark(commons::ElementId id, std::span<const RelationChild> children, Lookup lookup) {
    kept_relation_children_.clear();
    int mark = 0;
    for (const RelationChild& child : children) {
        if (child.kind == RelationChild::Kind::Other) {
            kept_relation_children_.push_back(child);
            continue;
        }
        const clipping::MemberMark member = clipping::member_mark(child.member, id, marks_);
        if (member.mark == mem::NO_MARK && lookup == Lookup::postpone) return mem::NO_MARK;
        if (keeps_member(member.kind, member.mark)) {
            mark = WRITTEN;
            kept_relation_children_.push_back(child);
        }
    }
    return mark;
}

// False when the relation was postponed: nothing was marked or written then.
bool Simple_pass::relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
    const auto texts = read_object_texts(attributes);
    const commons::ElementId id = parse_id(texts.id, commons::RELATION_ID);
    const int mark = relation_mark(id, children, Lookup::postpone);
    if (mark == mem::NO_MARK) return false;
    marks_.relation_marks.set_mark(id, mark);
    if (mark == WRITTEN) geo_base::write_relation(output_, texts.id, attributes, kept_relation_children_);
    return true;
}

// Its mark was set with those of the other postponed relations.
void Simple_pass::write_postponed_relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
    const auto texts = read_object_texts(attributes);
    if (relation_mark(parse_id(texts.id, commons::RELATION_ID), children, Lookup::missing_is_absent) == WRITTEN)
        geo_base::write_relation(output_, texts.id, attributes, kept_relation_children_);
}

}  // namespace geo_simple
