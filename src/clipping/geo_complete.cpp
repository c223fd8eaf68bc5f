#include "clipping/geo_complete.hpp"

namespace clipping {

using support::parse_id;

// False when the way was postponed: no mark was changed then.
bool First_pass::way(ObjectAttributes attributes, std::span<const WayChild> children, Lookup lookup) {
    const auto texts = read_object_texts(attributes);
    way_nodes_.clear();
    for (const WayChild& child : children)
        if (child.kind == WayChild::Kind::Nd) way_nodes_.push_back(parse_id(child.ref, support::ND_REF));
    return mark_way(way_nodes_, lookup, [&texts] { return parse_id(texts.id, support::WAY_ID); });
}

template <class NodeMarks>
clipping::Decision First_pass::way_decision(NodeMarks& node_marks, std::span<const support::ElementId> nodes,
                                            Lookup lookup) {
    // Complete mode, real ids, border: 3.04 -> 2.89 s (simple mode, which
    // would have to read the ids twice, lost 6% with it).
    for (const support::ElementId node : nodes) node_marks.prefetch_entry(node);
    for (const support::ElementId node : nodes) node_marks.prefetch_runs(node);
    return clipping::decide_way(
        nodes, node_marks, lookup, clipping::Walk::every_member,
        [](support::ElementId id) { return std::optional(id); },
        [](ObjectKind, int mark) { return (mark & INSIDE) != 0; }, clipping::KEEP_NOTHING);
}

// The NEEDED marks are set while workers may read the INSIDE ones in the
// same bytes: a mark's byte is stored whole (support::CompactIdTable).
void First_pass::mark_decided_way(std::span<const support::ElementId> nodes, bool wanted, support::ElementId id) {
    if (wanted) {
        for (const support::ElementId node : nodes) {
            const int node_mark = marks_.node_marks.find_mark(node);
            if (node_mark != support::NO_MARK) marks_.node_marks.set_mark(node, node_mark | NEEDED);
        }
    }
    marks_.way_marks.set_mark(id, wanted ? WANTED : 0);
}

template <class WayId>
bool First_pass::mark_way(std::span<const support::ElementId> nodes, Lookup lookup, WayId way_id) {
    const clipping::Decision decision = way_decision(marks_.node_marks, nodes, lookup);
    if (decision == clipping::Decision::postponed) return false;
    mark_decided_way(nodes, decision == clipping::Decision::kept, way_id());
    return true;
}

// The first way freezes the node marks for the workers.
bool First_pass::on_located_way(const clipping::LocatedWay& way) {
    using Verdict = clipping::WayJudgement::Verdict;
    ids_first_and_only_ &= way.id_first_and_only;
    node_freeze_.freeze(marks_.node_marks);
    // A judgement from another epoch, or none at all, is not used: the way is then decided from
    // the marks as they are now.
    if (!node_freeze_.in_epoch(way.judged.epoch))
        return mark_way(way.nodes, Lookup::postpone, [&way] { return way.id; });
    // Returns before any mark is changed, so the pass can read the way again from its start.
    if (way.judged.verdict == Verdict::read_again) return false;
    mark_decided_way(way.nodes, way.judged.verdict == Verdict::kept, way.id);
    return true;
}

clipping::WayJudgement First_pass::WayJudge::judge_again(std::span<const support::ElementId> nodes) {
    using Verdict = clipping::WayJudgement::Verdict;
    if (!frozen()) return {};
    const clipping::Decision decision = way_decision(marks(), nodes, Lookup::postpone);
    const Verdict verdict = decision == clipping::Decision::postponed ? Verdict::read_again
                            : decision == clipping::Decision::kept    ? Verdict::kept
                                                                      : Verdict::left_out;
    return {verdict, epoch()};
}

// False when the relation was postponed: no mark was changed then.
bool First_pass::relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
    return decide_relation(children, parse_id(read_object_texts(attributes).id, support::RELATION_ID));
}

bool First_pass::on_located_relation(const clipping::LocatedRelation& relation) {
    ids_first_and_only_ &= relation.id_first_and_only;
    return decide_relation(relation.members, relation.id) || pending_.postpone_relation_at(relation.start);
}

void Second_pass::on_node(ObjectAttributes attributes, std::span<const EmptyElement> tags) {
    const auto texts = read_object_texts(attributes);
    if (wanted(ObjectKind::Node, parse_id(texts.id, support::NODE_ID)))
        streams::write_node(output_, texts.id, texts.lat, texts.lon, attributes, tags);
}

void Second_pass::on_way(ObjectAttributes attributes, std::span<const WayChild> children) {
    const auto texts = read_object_texts(attributes);
    if (wanted(ObjectKind::Way, parse_id(texts.id, support::WAY_ID))) streams::write_way(output_, texts.id, attributes, children);
}

// Members without a mark name objects missing from the input: dropped like
// unwanted ones, the relation itself still written.
void Second_pass::on_relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
    const auto texts = read_object_texts(attributes);
    const support::ElementId id = parse_id(texts.id, support::RELATION_ID);
    if (!wanted(ObjectKind::Relation, id)) return;
    kept_children_.clear();
    clipping::decide_relation(children, id, marks_, clipping::Lookup::missing_is_absent, clipping::Walk::every_member,
                              wants, [this](const RelationChild& child) { kept_children_.push_back(child); });
    streams::write_relation(output_, texts.id, attributes, kept_children_);
}

}  // namespace clipping
