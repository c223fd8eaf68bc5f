#include "clipping/many_simple.hpp"

#include <algorithm>

#include "clipping/geo_simple.hpp"
#include "clipping/member_decision.hpp"
#include "support/commons.hpp"
#include "support/input_place.hpp"

namespace geo_simple {

using clipping::Decision;
using clipping::Lookup;
using clipping::MemberMark;
using clipping::Walk;
using commons::parse_id;
using osm_parser::ObjectKind;
using osm_parser::RelationChild;
using osm_parser::WayChild;

void Many_simple_pass::on_node(osm_parser::ObjectAttributes attributes,
                               std::span<const osm_parser::EmptyElement> tags) {
    const clipping::NodePoint point = clipping::read_node_point(attributes);
    kept_.clear();
    areas_.for_each_holding(point.lon, point.lat,
                            [this](std::uint32_t extract) { kept_.push_back({extract, WRITTEN}); });
    marks_.node_marks.set_marks(point.id, kept_);
    if (kept_.empty()) return;
    const auto texts = clipping::read_object_texts(attributes);
    for (const clipping::ExtractMark& kept : kept_)
        geo_base::write_node(*outputs_[kept.extract], texts.id, texts.lat, texts.lon, attributes, tags);
}

void Many_simple_pass::on_located_node(commons::ElementId id, std::span<const std::uint32_t> holding,
                                       std::string_view text) {
    kept_.clear();
    for (const std::uint32_t extract : holding) kept_.push_back({extract, WRITTEN});
    marks_.node_marks.set_marks(id, kept_);
    for (const std::uint32_t extract : holding) outputs_[extract]->output(text);
}

// The nodes' ids are converted and looked up in order, up to one without a
// mark that postpones the way, as Simple_pass::way does.
bool Many_simple_pass::way(osm_parser::ObjectAttributes attributes, std::span<const WayChild> children,
                           Lookup lookup) {
    child_ids_.clear();
    child_shared_.clear();
    candidates_.clear();
    for (const WayChild& child : children) {
        if (child.kind == WayChild::Kind::Other) {
            child_ids_.push_back(0);
            child_shared_.push_back(0);
            continue;
        }
        const commons::ElementId id = parse_id(child.ref, commons::ND_REF);
        const int shared = marks_.node_marks.shared_mark(id);
        if (shared == mem::NO_MARK && lookup == Lookup::postpone) return false;
        child_ids_.push_back(id);
        child_shared_.push_back(shared);
        candidates_.add(shared);
    }
    const auto texts = clipping::read_object_texts(attributes);
    const commons::ElementId way_id = parse_id(texts.id, commons::WAY_ID);
    kept_.clear();
    for (const std::uint32_t extract : candidates_.finish(extracts())) {
        kept_way_children_.clear();
        const auto mark_of = [&](const WayChild& child) -> std::optional<MemberMark> {
            if (child.kind == WayChild::Kind::Other) return std::nullopt;
            const std::size_t i = static_cast<std::size_t>(&child - children.data());
            return MemberMark{ObjectKind::Node, child_ids_[i],
                              marks_.node_marks.mark_under(child_shared_[i], extract, child_ids_[i])};
        };
        const Decision decision =
            clipping::decide_by_members(children, lookup, Walk::every_member, mark_of, Simple_pass::keeps_member,
                                        [this](const WayChild& child) { kept_way_children_.push_back(child); });
        if (decision != Decision::kept) continue;
        kept_.push_back({extract, WRITTEN});
        geo_base::write_way(*outputs_[extract], texts.id, attributes, kept_way_children_);
    }
    marks_.way_marks.set_marks(way_id, kept_);
    return true;
}

// The members are converted and looked up in order, up to one without a
// mark that postpones the relation, as Simple_pass::relation does.
bool Many_simple_pass::relation(osm_parser::ObjectAttributes attributes, std::span<const RelationChild> children) {
    const auto texts = clipping::read_object_texts(attributes);
    const commons::ElementId id = parse_id(texts.id, commons::RELATION_ID);
    members_.clear();
    candidates_.clear();
    clipping::SharedView<clipping::ObjectMarks> shared{marks_};
    for (const RelationChild& child : children) {
        const std::optional<MemberMark> member = clipping::relation_member_mark(child, id, shared);
        if (member && member->mark == mem::NO_MARK) return false;
        members_.push_back(member);
        if (member) candidates_.add(member->mark);
    }
    kept_.clear();
    for (const std::uint32_t extract : candidates_.finish(extracts())) {
        kept_relation_children_.clear();
        const auto mark_of = [&](const RelationChild& child) -> std::optional<MemberMark> {
            std::optional<MemberMark> member = members_[static_cast<std::size_t>(&child - children.data())];
            if (member && member->mark > 0)
                member->mark = marks_.of_kind(member->kind, [&](auto& kind_marks) {
                    return kind_marks.mark_under(member->mark, extract, member->id);
                });
            return member;
        };
        const Decision decision = clipping::decide_by_members(
            children, Lookup::postpone, Walk::every_member, mark_of, Simple_pass::keeps_member,
            [this](const RelationChild& child) { kept_relation_children_.push_back(child); });
        if (decision != Decision::kept) continue;
        kept_.push_back({extract, WRITTEN});
        geo_base::write_relation(*outputs_[extract], texts.id, attributes, kept_relation_children_);
    }
    marks_.relation_marks.set_marks(id, kept_);
    return true;
}

// As PendingElements retries for a single extract: the ways once, in
// document order, for all extracts; then the relations, each extract's
// kept ones written in document order.
void Many_simple_pass::on_osm_end() {
    {
        const commons::PlacesUnknown unknown;
        replay_postponed(
            [this](osm_parser::ObjectAttributes attributes, std::span<const WayChild> children) {
                way(attributes, children, Lookup::missing_is_absent);
            },
            ways_);
        for (std::uint32_t first = 0; first < extracts(); first += clipping::EXTRACTS_PER_REPLAY) {
            std::vector<clipping::RelationClosure> closures(std::min(clipping::EXTRACTS_PER_REPLAY, extracts() - first));
            clipping::close_extract_relations(marks_, first, std::span(closures), relations_, Simple_pass::keeps_member,
                                              [](std::size_t, std::uint32_t) { return true; });
            write_postponed_relations(first, closures);
        }
    }
    write_osm_end();
}

// Each extract's kept ones, in document order.
void Many_simple_pass::write_postponed_relations(std::uint32_t first,
                                                 std::span<const clipping::RelationClosure> closures) {
    std::size_t index = 0;
    read_postponed(
        [&](osm_parser::ObjectAttributes attributes, std::span<const RelationChild> children) {
            const auto texts = clipping::read_object_texts(attributes);
            const commons::ElementId id = parse_id(texts.id, commons::RELATION_ID);
            for (std::uint32_t i = 0; i < closures.size(); ++i) {
                if (!closures[i].kept(index)) continue;
                clipping::ExtractView<clipping::ObjectMarks> view{marks_, first + i};
                kept_relation_children_.clear();
                const Decision decision = clipping::decide_relation(
                    children, id, view, Lookup::missing_is_absent, Walk::every_member, Simple_pass::keeps_member,
                    [this](const RelationChild& child) { kept_relation_children_.push_back(child); });
                if (decision == Decision::kept)
                    geo_base::write_relation(*outputs_[first + i], texts.id, attributes, kept_relation_children_);
            }
            ++index;
        },
        relations_);
}

}  // namespace geo_simple
