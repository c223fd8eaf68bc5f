#pragma once
// Complete-object clipping in two passes: the first marks what is wanted,
// the second writes it. A way with a node inside is written whole, with all
// its nodes; a relation with a wanted member is written with its wanted members.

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
#include "support/commons.hpp"
#include "support/mapped_file.hpp"
#include "support/mem.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// A node's mark is two bits; a way's or relation's is WANTED or 0.
inline constexpr int INSIDE = 1;  // the node lies inside the polygon
inline constexpr int NEEDED = 2;  // a wanted way names the node
inline constexpr int WANTED = 1;  // a way with a node inside, a relation with a wanted member

// What the second pass writes, and a relation's member that makes it wanted:
// a node with either bit, a way or relation marked WANTED; nothing without a mark.
inline constexpr auto wants = [](ObjectKind kind, int mark) { return kind == ObjectKind::Node ? mark > 0 : mark == WANTED; };

// Made by the first pass, read by the second.
using Marks = clipping::MarkTables<support::CompactIdTable<4>>;

class First_pass : public support::HandlerBase {
public:
    First_pass(Marks& marks, const polygon::BandIndex& polygon) : marks_(marks), polygon_(polygon) {}

    void on_node(ObjectAttributes attributes, std::span<const EmptyElement>) {
        ids_first_and_only_ &= clipping::id_first_and_only(attributes, false);
        const clipping::NodePlace place = clipping::locate_node(polygon_, attributes);
        node_freeze_.thaw();
        marks_.node_marks.set_mark(place.id, node_mark(place.inside));
    }
    // Once the ways begin, until a node comes again, a worker judges ways
    // from the nodes' INSIDE, which only nodes change.
    class WayJudge : public clipping::FrozenMarkCursor<support::CompactIdTable<4>> {
    public:
        explicit WayJudge(First_pass& pass) : FrozenMarkCursor(pass.node_freeze_, pass.marks_.node_marks) {}
        clipping::WayJudgement judge(ObjectAttributes, std::span<const WayChild>,
                                     std::span<const support::ElementId> nodes, streams::Output&) {
            return judge_again(nodes);
        }
        // From the nodes' ids alone, also for a way read before the marks froze.
        clipping::WayJudgement judge_again(std::span<const support::ElementId> nodes);
    };
    // Read ahead: a node located, a way located, declined (false) when it is
    // read again; a relation.
    static bool writes_node(const clipping::NodePlace&) { return false; }
    // Workers read ahead while this pass marks nodes.
    void expect_many_threads(const support::MappedFile* input, const clipping::Parallelism& parallelism) {
        marks_.prepare_for_threads();
        pending_.read_places_in(input, parallelism);
    }
    template <class NextText>
    void on_located_nodes(const clipping::LocatedNodes& nodes, NextText&&) {
        node_freeze_.thaw();
        marks_.node_marks.set_marks(nodes.first, nodes.count(),
                                    [&nodes](std::uint32_t i) { return node_mark(nodes.inside(i)); });
    }
    void on_node_id_order(bool id_first_and_only) { ids_first_and_only_ &= id_first_and_only; }
    bool on_located_way(const clipping::LocatedWay& way);
    bool on_located_relation(const clipping::LocatedRelation& relation);
    void on_way(ObjectAttributes attributes, std::span<const WayChild> children) {
        ids_first_and_only_ &= clipping::id_first_and_only(attributes, true);
        pending_.way(*this, attributes, children);
    }
    void on_relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
        ids_first_and_only_ &= clipping::id_first_and_only(attributes, true);
        pending_.relation(*this, attributes, children);
    }
    void on_osm_end() { pending_.retry(*this); }
    // A wanted member makes wanted the relation that names it.
    static constexpr auto keeps_member = wants;
    // Every object had its id first and no other id: its first attribute then
    // tells whether the second pass wants it.
    bool ids_first_and_only() const { return ids_first_and_only_; }

private:
    // A node's mark from where it lies; NEEDED comes with the ways.
    static constexpr int node_mark(bool inside) { return inside ? INSIDE : 0; }
    friend class clipping::PendingElements<First_pass>;
    using Lookup = clipping::Lookup;
    bool way(ObjectAttributes attributes, std::span<const WayChild> children, Lookup lookup);
    // The way's marks and its nodes', from the ids of its nodes; its own id
    // is converted (way_id()) once the way is decided. False when postponed.
    template <class WayId>
    bool mark_way(std::span<const support::ElementId> nodes, Lookup lookup, WayId way_id);
    // Every way decided: wanted when a node is inside, postponed at a node
    // without a mark while marks may still come.
    template <class NodeMarks>
    static clipping::Decision way_decision(NodeMarks& node_marks, std::span<const support::ElementId> nodes,
                                           Lookup lookup);
    void mark_decided_way(std::span<const support::ElementId> nodes, bool wanted, support::ElementId id);
    bool relation(ObjectAttributes attributes, std::span<const RelationChild> children);
    // Every relation decided, from its children or its members read ahead:
    // wanted at the first wanted member, postponed at a member without a
    // mark before it. False when postponed.
    template <class Members>
    bool decide_relation(const Members& members, support::ElementId id) {
        const clipping::Decision decision = clipping::decide_relation(
            members, id, marks_, Lookup::postpone, clipping::Walk::to_first_kept, keeps_member, clipping::KEEP_NOTHING);
        if (decision == clipping::Decision::postponed) return false;
        marks_.relation_marks.set_mark(id, decision == clipping::Decision::kept ? WANTED : 0);
        return true;
    }

    Marks& marks_;
    const polygon::BandIndex& polygon_;
    clipping::MarkFreeze node_freeze_;
    bool ids_first_and_only_ = true;
    clipping::PendingElements<First_pass> pending_;
    std::vector<support::ElementId> way_nodes_;
};

static_assert(!clipping::WritesPostponedRelations<First_pass>);
static_assert(clipping::WayJudgeHook<First_pass> && clipping::JudgeAgainHook<First_pass::WayJudge>);
// It learns whether the second pass may step over objects, and reads all.
static_assert(clipping::NodeIdOrderHook<First_pass> && !support::SkippingHandler<First_pass>);

class Second_pass : public clipping::FrameCopy {
public:
    // The marks are published: several second passes may read them at once.
    Second_pass(const Marks& marks, streams::Output& output) : clipping::FrameCopy(output), marks_(marks) {}

    void on_node(ObjectAttributes attributes, std::span<const EmptyElement> tags);
    void on_way(ObjectAttributes attributes, std::span<const WayChild> children);
    void on_relation(ObjectAttributes attributes, std::span<const RelationChild> children);
    void on_osm_end() { streams::write_osm_end(output_); }

    // For a document the first pass read whole, unchanged since, whose
    // objects each have their id first and no other: the objects that would
    // not be written are stepped over unread.
    void skip_unwanted() { skipping_ = true; }
    bool skips(ObjectKind kind, std::string_view id) { return skipping_ && !wanted(kind, support::parse_id(id, clipping::id_name(kind))); }

private:
    bool wanted(ObjectKind kind, support::ElementId id) { return wants(kind, marks_.find_mark(kind, id)); }

    clipping::MarkCursors<support::CompactIdTable<4>> marks_;
    bool skipping_ = false;
    std::vector<RelationChild> kept_children_;
};

static_assert(support::SkippingHandler<Second_pass>);

}  // namespace clipping
