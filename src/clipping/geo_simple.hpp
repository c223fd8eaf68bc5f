#pragma once
// Simple clipping, one pass, writing while reading: inside nodes, ways cut to
// their inside nodes, relations cut to their written members.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "clipping/element_log.hpp"
#include "clipping/element_reading.hpp"
#include "clipping/frame_copy.hpp"
#include "clipping/mark_freeze.hpp"
#include "clipping/member_decision.hpp"
#include "clipping/marks.hpp"
#include "clipping/pending_elements.hpp"
#include "polygon/poly.hpp"
#include "streams/geo_base.hpp"
#include "streams/osm_writer.hpp"
#include "support/mapped_file.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// An object is marked WRITTEN, or 0 when it was read and left out; a way or
// relation is written when a node or member it names is.
inline constexpr int WRITTEN = 1;

class Simple_pass : public clipping::FrameCopy {
public:
    Simple_pass(const polygon::BandIndex& polygon, streams::Output& output)
        : clipping::FrameCopy(output), polygon_(polygon) {}

    void on_node(ObjectAttributes attributes, std::span<const EmptyElement> tags);
    // Read ahead: a node located, with its text when writes_node says it is
    // written; a way located, declined (false) when it is read again.
    static bool writes_node(const clipping::NodePlace& place) { return place.inside; }
    // Workers read ahead while this pass marks nodes.
    void expect_many_threads(const support::MappedFile* input, const clipping::Parallelism& parallelism) {
        marks_.prepare_for_threads();
        pending_.read_places_in(input, parallelism);
    }
    template <class NextText>
    void on_located_nodes(const clipping::LocatedNodes& nodes, NextText&& next_text) {
        node_freeze_.thaw();
        marks_.node_marks.set_marks(nodes.first, nodes.count(),
                                    [&nodes](std::uint32_t i) { return node_mark(nodes.inside(i)); });
        // Most runs write none (border, real ids, every core: 0.985 of the time).
        if (!nodes.any_written) return;
        for (std::uint32_t i = 0; i < nodes.count(); ++i)
            if (nodes.written(i)) output_.output(next_text());
    }
    bool on_located_way(const clipping::LocatedWay& way);
    // Read ahead: a relation, declined (false) when it is written, or
    // postponed while its place is not kept.
    bool on_located_relation(const clipping::LocatedRelation& relation);
    // A worker judges ways while the node marks are frozen: once the ways
    // begin, until a node comes again.
    class WayJudge : public clipping::FrozenMarkCursor<clipping::ObjectMarks> {
    public:
        explicit WayJudge(Simple_pass& pass) : FrozenMarkCursor(pass.node_freeze_, pass.marks_.node_marks) {}
        clipping::WayJudgement judge(ObjectAttributes attributes, std::span<const WayChild> children,
                                     std::span<const support::ElementId> nodes, streams::Output& texts);
        // A way read before the marks froze: left out, or read again by the
        // pass, which writes or postpones it.
        clipping::WayJudgement judge_again(std::span<const support::ElementId> nodes);

    private:
        std::vector<WayChild> kept_children_;
    };
    void on_way(ObjectAttributes attributes, std::span<const WayChild> children) {
        pending_.way(*this, attributes, children);
    }
    void on_relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
        pending_.relation(*this, attributes, children);
    }
    void on_osm_end() {
        pending_.retry(*this);
        streams::write_osm_end(output_);
    }
    // A node or member written keeps the way or relation that names it; at
    // the end of the document a postponed relation kept is written with its
    // members written.
    static constexpr auto keeps_member = [](ObjectKind, int mark) { return mark == WRITTEN; };
    void write_postponed_relation(ObjectAttributes attributes, std::span<const RelationChild> children);

private:
    friend class clipping::PendingElements<Simple_pass>;
    using Lookup = clipping::Lookup;
    static constexpr int node_mark(bool inside) { return inside ? WRITTEN : 0; }
    // True when the node is written.
    bool mark_node(const clipping::NodePlace& place) {
        node_freeze_.thaw();
        marks_.node_marks.set_mark(place.id, node_mark(place.inside));
        return place.inside;
    }
    bool way(ObjectAttributes attributes, std::span<const WayChild> children, Lookup lookup);
    bool relation(ObjectAttributes attributes, std::span<const RelationChild> children);

    // Every way decided: written when a node is, postponed at a node without
    // a mark, even after a written one, while marks may still come. The
    // children written with it go to `kept`; the id of each nd child, in
    // turn, is node_id(child).
    template <class NodeMarks, class NodeId>
    static clipping::Decision decide_way_children(NodeMarks& node_marks, std::span<const WayChild> children,
                                                  Lookup lookup, std::vector<WayChild>& kept, NodeId&& node_id) {
        kept.clear();
        const auto node_of = [&node_id](const WayChild& child) -> std::optional<support::ElementId> {
            if (child.kind == WayChild::Kind::Other) return std::nullopt;
            return node_id(child);
        };
        return clipping::decide_way(children, node_marks, lookup, clipping::Walk::every_member, node_of, keeps_member,
                                    [&kept](const WayChild& child) { kept.push_back(child); });
    }
    // A way judged from its nodes' ids alone, up to the first written node:
    // left out when none is and each has a mark, else read again, to be
    // written or postponed.
    template <class NodeMarks>
    static clipping::WayJudgement::Verdict verdict_from_ids(NodeMarks& node_marks,
                                                           std::span<const support::ElementId> nodes) {
        const auto node_of = [](support::ElementId id) { return std::optional(id); };
        const clipping::Decision decision = clipping::decide_way(nodes, node_marks, Lookup::postpone,
                                                                 clipping::Walk::to_first_kept, node_of, keeps_member,
                                                                 clipping::KEEP_NOTHING);
        return decision == clipping::Decision::left_out ? clipping::WayJudgement::Verdict::left_out
                                                        : clipping::WayJudgement::Verdict::read_again;
    }
    // Every relation decided: written when a member is, postponed as a way
    // is. Members are its children or its members read ahead; keep(member)
    // is handed those written with it.
    template <class Members, class Keep>
    clipping::Decision relation_decision(const Members& members, support::ElementId id, Lookup lookup, Keep&& keep) {
        return clipping::decide_relation(members, id, marks_, lookup, clipping::Walk::every_member, keeps_member, keep);
    }
    // A relation's decision from its children, with those written with it
    // in kept_relation_children_.
    clipping::Decision decide_relation_children(support::ElementId id, std::span<const RelationChild> children,
                                                Lookup lookup) {
        kept_relation_children_.clear();
        return relation_decision(children, id, lookup,
                               [this](const RelationChild& child) { kept_relation_children_.push_back(child); });
    }

    const polygon::BandIndex& polygon_;
    clipping::MarkTables<clipping::ObjectMarks> marks_;
    clipping::MarkFreeze node_freeze_;
    clipping::PendingElements<Simple_pass> pending_;
    std::vector<WayChild> kept_way_children_;
    std::vector<RelationChild> kept_relation_children_;
};

static_assert(clipping::WritesPostponedRelations<Simple_pass>);
static_assert(clipping::WayJudgeHook<Simple_pass> && clipping::JudgeAgainHook<Simple_pass::WayJudge>);
// One pass that writes as it reads: it steps over nothing, so the order of
// the nodes' attributes is no concern of it.
static_assert(!clipping::NodeIdOrderHook<Simple_pass> && !support::SkippingHandler<Simple_pass>);

}  // namespace clipping
