#include "clipping/geo_complete.hpp"

namespace geo_complete {

using clipping::read_object_texts;
using commons::parse_id;

// False when the way was postponed: no mark was changed then.
bool First_pass::way(ObjectAttributes attributes, std::span<const WayChild> children, Lookup lookup) {
    const auto texts = read_object_texts(attributes);
    way_nodes_.clear();
    for (const WayChild& child : children)
        if (child.kind == WayChild::Kind::Nd) way_nodes_.push_back(parse_id(child.ref, commons::ND_REF));
    return mark_way(way_nodes_, lookup, [&texts] { return parse_id(texts.id, commons::WAY_ID); });
}

template <class NodeMarks>
int First_pass::nodes_inside(NodeMarks& node_marks, std::span<const commons::ElementId> nodes, Lookup lookup) {
    // Complete mode, real ids, border: 3.04 -> 2.89 s (simple mode, which
    // would have to read the ids twice, lost 6% with it).
    for (const commons::ElementId node : nodes) node_marks.prefetch_entry(node);
    for (const commons::ElementId node : nodes) node_marks.prefetch_runs(node);
    int inside = 0;
    for (const commons::ElementId node : nodes) {
        const int node_mark = node_marks.find_mark(node);
        if (node_mark == mem::NO_MARK) {
            if (lookup == Lookup::postpone) return mem::NO_MARK;
            continue;
        }
        inside |= node_mark & INSIDE;
    }
    return inside;
}

// The NEEDED marks are set while workers may read the INSIDE ones in the
// same bytes: a mark's byte is stored whole (mem::CompactIdTable).
void First_pass::mark_decided_way(std::span<const commons::ElementId> nodes, bool wanted, commons::ElementId id) {
    if (wanted) {
        for (const commons::ElementId node : nodes) {
            const int node_mark = marks_.node_marks.find_mark(node);
            if (node_mark != mem::NO_MARK) marks_.node_marks.set_mark(node, node_mark | NEEDED);
        }
    }
    marks_.way_marks.set_mark(id, wanted ? WANTED : 0);
}

template <class WayId>
bool First_pass::mark_way(std::span<const commons::ElementId> nodes, Lookup lookup, WayId way_id) {
    const int inside = nodes_inside(marks_.node_marks, nodes, lookup);
    if (inside == mem::NO_MARK) return false;
    mark_decided_way(nodes, inside != 0, way_id());
    return true;
}

// The first way freezes the node marks for the workers.
bool First_pass::on_located_way(const clipping::LocatedWay& way) {
    using Verdict = clipping::WayJudgement::Verdict;
    ids_first_and_only_ &= way.id_first_and_only;
    node_freeze_.freeze(marks_.node_marks);
    if (!node_freeze_.in_epoch(way.judged.epoch))
        return mark_way(way.nodes, Lookup::postpone, [&way] { return way.id; });
    if (way.judged.verdict == Verdict::read_again) return false;
    mark_decided_way(way.nodes, way.judged.verdict == Verdict::kept, way.id);
    return true;
}

clipping::WayJudgement First_pass::WayJudge::judge_again(std::span<const commons::ElementId> nodes) {
    using Verdict = clipping::WayJudgement::Verdict;
    if (!frozen()) return {};
    const int inside = nodes_inside(marks(), nodes, Lookup::postpone);
    const Verdict verdict = inside == mem::NO_MARK ? Verdict::read_again
                            : inside != 0          ? Verdict::kept
                                                   : Verdict::left_out;
    return {verdict, epoch()};
}

// False when the relation was postponed: no mark was changed then.
bool First_pass::relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
    const commons::ElementId id = parse_id(read_object_texts(attributes).id, commons::RELATION_ID);
    int mark = 0;
    for (const RelationChild& child : children) {
        if (child.kind == RelationChild::Kind::Other) continue;
        const clipping::MemberMark member = clipping::member_mark(child.member, id, marks_);
        if (member.mark == mem::NO_MARK) return false;
        if (keeps_member(member.kind, member.mark)) {
            mark = WANTED;
            break;
        }
    }
    marks_.relation_marks.set_mark(id, mark);
    return true;
}

// As relation() decides: wanted at the first wanted member, postponed at a
// member without a mark before it.
bool First_pass::on_located_relation(const clipping::LocatedRelation& relation) {
    ids_first_and_only_ &= relation.id_first_and_only;
    int mark = 0;
    for (const clipping::LocatedMember& member : relation.members) {
        const int member_mark = clipping::located_member_mark(member, relation.id, marks_);
        if (member_mark == mem::NO_MARK) {
            pending_.postpone_relation_at(relation.start);
            return true;
        }
        if (keeps_member(member.kind, member_mark)) {
            mark = WANTED;
            break;
        }
    }
    marks_.relation_marks.set_mark(relation.id, mark);
    return true;
}

void Second_pass::on_node(ObjectAttributes attributes, std::span<const EmptyElement> tags) {
    const auto texts = read_object_texts(attributes);
    if (wanted(ObjectKind::Node, parse_id(texts.id, commons::NODE_ID)))
        geo_base::write_node(output_, texts.id, texts.lat, texts.lon, attributes, tags);
}

void Second_pass::on_way(ObjectAttributes attributes, std::span<const WayChild> children) {
    const auto texts = read_object_texts(attributes);
    if (wanted(ObjectKind::Way, parse_id(texts.id, commons::WAY_ID))) geo_base::write_way(output_, texts.id, attributes, children);
}

// Members without a mark name objects missing from the input: dropped like
// unwanted ones, the relation itself still written.
void Second_pass::on_relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
    const auto texts = read_object_texts(attributes);
    const commons::ElementId id = parse_id(texts.id, commons::RELATION_ID);
    if (!wanted(ObjectKind::Relation, id)) return;
    kept_children_.clear();
    for (const RelationChild& child : children) {
        if (child.kind == RelationChild::Kind::Member) {
            const clipping::MemberMark member = clipping::member_mark(child.member, id, marks_);
            if (!wants(member.kind, member.mark)) continue;
        }
        kept_children_.push_back(child);
    }
    geo_base::write_relation(output_, texts.id, attributes, kept_children_);
}

}  // namespace geo_complete
