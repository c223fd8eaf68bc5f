#pragma once
// Simple clipping of many extracts in one reading: each output gets what
// clipping::Simple_pass writes for its extract alone. A node is located
// in the areas whose x range holds it; a way or relation is decided once
// for all extracts where it is postponed, and for each extract that one of
// its nodes or members may be kept by.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "clipping/element_reading.hpp"
#include "clipping/extract_marks.hpp"
#include "clipping/geo_simple.hpp"
#include "clipping/many_extracts.hpp"
#include "clipping/mark_freeze.hpp"
#include "clipping/marks.hpp"
#include "polygon/area_index.hpp"
#include "streams/geo_base.hpp"
#include "streams/osm_writer.hpp"
#include "streams/replay_postponed.hpp"
#include "support/osm_records.hpp"

namespace clipping {

class Many_simple_pass : public clipping::ManyFrameCopy {
    // What deciding a way needs besides the marks, for each thread its own.
    struct WayScratch {
        // By child: a node's id and shared mark, nothing for another child.
        std::vector<support::ElementId> child_ids;
        std::vector<int> child_shared;
        clipping::ExtractCandidates candidates;
        std::vector<support::WayChild> kept_children;
    };

public:
    // outputs[i] is the output of the area areas holds at i; the postponed
    // relations are retried on up to `threads` threads.
    Many_simple_pass(const polygon::AreaIndex& areas, std::span<streams::Output* const> outputs, unsigned threads)
        : ManyFrameCopy(outputs), areas_(areas), marks_(outputs.size()), threads_(threads) {}

    void on_node(support::ObjectAttributes attributes, std::span<const support::EmptyElement> tags);
    // A node located by a worker (clipping::LocatedNodeChunks), with its text.
    static constexpr bool WRITES_NODES = true;
    void on_located_node(support::ElementId id, std::span<const std::uint32_t> holding, std::string_view text);
    void on_way(support::ObjectAttributes attributes, std::span<const support::WayChild> children) {
        node_freeze_.freeze(marks_.node_marks);
        if (!way(attributes, children, clipping::Lookup::postpone)) ways_.push(attributes, children);
    }
    // Workers read ahead while this pass marks nodes, and judge ways while
    // the node marks are frozen: once the ways begin, until a node comes
    // again.
    void expect_many_threads() { marks_.node_marks.prepare_for_threads(); }
    class WayJudge {
    public:
        explicit WayJudge(Many_simple_pass& pass) : pass_(pass), nodes_(pass.marks_.node_marks) {}
        // Holds the marks still while it judges the ways of a chunk.
        void begin_chunk() {
            nodes_.forget();
            reading_.emplace(pass_.node_freeze_);
        }
        void end_chunk() { reading_.reset(); }
        // Each extract that keeps the way to `kept`, its text to `texts`;
        // false, with nothing kept, when the pass is to decide it
        // (the marks not frozen, or a node without a mark). The epoch is
        // the one it was judged in.
        bool judge(support::ObjectAttributes attributes, std::span<const support::WayChild> children,
                   streams::Output& texts, support::ElementId& id, std::uint32_t& epoch,
                   std::vector<std::uint32_t>& kept);

    private:
        Many_simple_pass& pass_;
        clipping::ExtractKindMarks<clipping::ObjectMarks>::Cursor nodes_;
        std::optional<clipping::MarkFreeze::Reading> reading_;
        WayScratch scratch_;
    };
    // A way a worker judged, with its text for each extract that keeps it
    // (next_text()); false when the marks thawed since: it is read again.
    template <class NextText>
    bool on_judged_way(support::ElementId id, std::uint32_t epoch, std::span<const std::uint32_t> kept,
                       NextText&& next_text) {
        node_freeze_.freeze(marks_.node_marks);
        if (!node_freeze_.in_epoch(epoch)) return false;
        kept_.clear();
        for (const std::uint32_t extract : kept) {
            kept_.push_back({extract, WRITTEN});
            outputs_[extract]->output(next_text());
        }
        marks_.way_marks.set_marks(id, kept_);
        return true;
    }
    void on_relation(support::ObjectAttributes attributes, std::span<const support::RelationChild> children) {
        if (!relation(attributes, children)) relations_.push(attributes, children);
    }
    void on_osm_end();

private:
    using Marks = clipping::ExtractMarks<clipping::ObjectMarks>;
    std::uint32_t extracts() const { return static_cast<std::uint32_t>(outputs_.size()); }
    // Decides a way from the node marks (the pass's, or a worker's cursor):
    // false when it is postponed; else its id converted, and each extract
    // that keeps it handed to keep(extract, the children it keeps).
    template <class NodeMarks, class Keep>
    static bool decide_way(NodeMarks& nodes, WayScratch& scratch, support::ObjectAttributes attributes,
                           std::span<const support::WayChild> children, clipping::Lookup lookup,
                           support::ElementId& id, Keep&& keep);
    // False when the way was postponed: nothing was marked or written then.
    bool way(support::ObjectAttributes attributes, std::span<const support::WayChild> children,
             clipping::Lookup lookup);
    bool relation(support::ObjectAttributes attributes, std::span<const support::RelationChild> children);
    // The postponed relations kept, for the extracts from `first` on, one
    // closure each; marks: the pass's, or a thread's cursors.
    template <class MarksOrCursors>
    void write_postponed_relations(MarksOrCursors& marks, std::uint32_t first,
                                   std::span<const clipping::RelationClosure> closures);

    const polygon::AreaIndex& areas_;
    Marks marks_;
    const unsigned threads_;
    streams::PostponedWays ways_;
    streams::PostponedRelations relations_;
    clipping::ExtractCandidates candidates_;
    std::vector<clipping::ExtractMark> kept_;
    clipping::MarkFreeze node_freeze_;
    WayScratch way_scratch_;
    // Of the relation being decided, by child: a member's mark (its shared
    // one), nothing for another child.
    std::vector<std::optional<clipping::MemberMark>> members_;
    std::vector<support::RelationChild> kept_relation_children_;
};

static_assert(ManyWayJudgeHook<Many_simple_pass> && !ManyWayLocateHook<Many_simple_pass>);

}  // namespace clipping
