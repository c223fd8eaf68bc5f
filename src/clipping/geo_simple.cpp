#include "clipping/geo_simple.hpp"

#include "support/commons.hpp"

namespace clipping {

using support::parse_id;

void Simple_pass::on_node(ObjectAttributes attributes, std::span<const EmptyElement> tags) {
    if (!mark_node(clipping::locate_node(polygon_, attributes))) return;
    const auto texts = read_object_texts(attributes);
    streams::write_node(output_, texts.id, texts.lat, texts.lon, attributes, tags);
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

// Decided as relation() decides it; a written relation is read again to be
// written.
bool Simple_pass::on_located_relation(const clipping::LocatedRelation& relation) {
    switch (relation_decision(relation.members, relation.id, Lookup::postpone, clipping::KEEP_NOTHING)) {
        case clipping::Decision::postponed: return pending_.postpone_relation_at(relation.start);
        case clipping::Decision::kept: return false;
        case clipping::Decision::left_out: break;
    }
    marks_.relation_marks.set_mark(relation.id, 0);
    return true;
}

// The way's text needs its children; the ids of its nodes come converted
// (converting them again here: border, real ids, simple 1.04 of the time).
clipping::WayJudgement Simple_pass::WayJudge::judge(ObjectAttributes attributes, std::span<const WayChild> children,
                                                    std::span<const support::ElementId> nodes, streams::Output& texts) {
    using Verdict = clipping::WayJudgement::Verdict;
    if (!frozen()) return {};
    std::size_t next_node = 0;
    const clipping::Decision decision =
        decide_way_children(marks(), children, Lookup::postpone, kept_children_,
                            [&nodes, &next_node](const WayChild&) { return nodes[next_node++]; });
    if (decision == clipping::Decision::postponed) return {Verdict::read_again, epoch()};
    if (decision == clipping::Decision::left_out) return {Verdict::left_out, epoch()};
    streams::write_way(texts, read_object_texts(attributes).id, attributes, kept_children_);
    return {Verdict::written, epoch()};
}

clipping::WayJudgement Simple_pass::WayJudge::judge_again(std::span<const support::ElementId> nodes) {
    if (!frozen()) return {};
    return {verdict_from_ids(marks(), nodes), epoch()};
}

// False when the way was postponed: nothing was marked or written then.
bool Simple_pass::way(ObjectAttributes attributes, std::span<const WayChild> children, Lookup lookup) {
    const clipping::Decision decision =
        decide_way_children(marks_.node_marks, children, lookup, kept_way_children_,
                            [](const WayChild& child) { return parse_id(child.ref, support::ND_REF); });
    if (decision == clipping::Decision::postponed) return false;
    const auto texts = read_object_texts(attributes);
    const bool written = decision == clipping::Decision::kept;
    marks_.way_marks.set_mark(parse_id(texts.id, support::WAY_ID), written ? WRITTEN : 0);
    if (written) streams::write_way(output_, texts.id, attributes, kept_way_children_);
    return true;
}

// False when the relation was postponed: nothing was marked or written then.
bool Simple_pass::relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
    const auto texts = read_object_texts(attributes);
    const support::ElementId id = parse_id(texts.id, support::RELATION_ID);
    const clipping::Decision decision = decide_relation_children(id, children, Lookup::postpone);
    if (decision == clipping::Decision::postponed) return false;
    const bool written = decision == clipping::Decision::kept;
    marks_.relation_marks.set_mark(id, written ? WRITTEN : 0);
    if (written) streams::write_relation(output_, texts.id, attributes, kept_relation_children_);
    return true;
}

// Its mark was set with those of the other postponed relations.
void Simple_pass::write_postponed_relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
    const auto texts = read_object_texts(attributes);
    const support::ElementId id = parse_id(texts.id, support::RELATION_ID);
    if (decide_relation_children(id, children, Lookup::missing_is_absent) == clipping::Decision::kept)
        streams::write_relation(output_, texts.id, attributes, kept_relation_children_);
}

}  // namespace clipping
