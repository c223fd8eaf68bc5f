/*
 * Clips one input into several outputs at once, with each object's marks recording which extracts
 * keep it. Nodes are marked first, ways are decided from node marks, and relations from the marks
 * of their members, so every step relies on marks set earlier. An element that names something
 * still unmarked is queued, and on_osm_end() settles the queues, ways before relations. Way
 * decisions can also come from worker threads, which read node marks while these are frozen; a
 * node that arrives thaws them first.
 */
#include "clipping/many_simple.hpp"

#include <algorithm>

#include "clipping/geo_simple.hpp"
#include "clipping/member_decision.hpp"
#include "support/commons.hpp"
#include "support/input_place.hpp"

namespace clipping {

using support::parse_id;

void Many_simple_pass::on_node(support::ObjectAttributes attributes,
                               std::span<const support::EmptyElement> tags) {
    // Has to come before set_marks: if the marks are frozen, this waits until no worker holds a
    // Reading, so the table does not change under a lookup.
    node_freeze_.thaw();
    const clipping::NodePoint point = clipping::read_node_point(attributes);
    kept_.clear();
    areas_.for_each_holding(point.lon, point.lat,
                            [this](std::uint32_t extract) { kept_.push_back({extract, WRITTEN}); });
    // Called ahead of the early return, so a node in no area is passed on too, with an empty list.
    // A way that finds no mark for a node is postponed, which is meant for nodes not read yet
    // rather than for nodes outside.
    marks_.node_marks.set_marks(point.id, kept_);
    if (kept_.empty()) return;
    const auto texts = clipping::read_object_texts(attributes);
    for (const clipping::ExtractMark& kept : kept_)
        streams::write_node(*outputs_[kept.extract], texts.id, texts.lat, texts.lon, attributes, tags);
}

void Many_simple_pass::on_located_node(support::ElementId id, std::span<const std::uint32_t> holding,
                                       std::string_view text) {
    node_freeze_.thaw();
    kept_.clear();
    for (const std::uint32_t extract : holding) kept_.push_back({extract, WRITTEN});
    marks_.node_marks.set_marks(id, kept_);
    // The worker's text goes unchanged to each holding output; the node is not formatted again for
    // each extract.
    for (const std::uint32_t extract : holding) outputs_[extract]->output(text);
}

// The nodes' ids are converted and looked up in order, up to one without a
// mark that postpones the way, as Simple_pass::way does.
template <class NodeMarks, class Keep>
bool Many_simple_pass::decide_way(NodeMarks& nodes, WayScratch& scratch, support::ObjectAttributes attributes,
                                  std::span<const WayChild> children, Lookup lookup, support::ElementId& id,
                                  Keep&& keep) {
    scratch.child_ids.clear();
    scratch.child_shared.clear();
    scratch.candidates.clear();
    for (const WayChild& child : children) {
        if (child.kind == WayChild::Kind::Other) {
            // The zeros are placeholders that keep both arrays in step with children, as mark_of
            // finds its entry by the child's position. They are not read back, since mark_of
            // returns nullopt for such a child first.
            scratch.child_ids.push_back(0);
            scratch.child_shared.push_back(0);
            continue;
        }
        const support::ElementId node = parse_id(child.ref, support::ND_REF);
        // One lookup per node serves all extracts; mark_under below derives a single extract's
        // mark from this shared value.
        const int shared = nodes.shared_mark(node);
        if (shared == support::NO_MARK && lookup == Lookup::postpone) return false;
        scratch.child_ids.push_back(node);
        scratch.child_shared.push_back(shared);
        scratch.candidates.add(shared);
    }
    // Converted after the loop, so id is left untouched when the way is postponed.
    id = parse_id(clipping::read_object_texts(attributes).id, support::WAY_ID);
    for (const std::uint32_t extract : scratch.candidates.finish(static_cast<std::uint32_t>(nodes.extracts()))) {
        scratch.kept_children.clear();
        const auto mark_of = [&](const WayChild& child) -> std::optional<MemberMark> {
            if (child.kind == WayChild::Kind::Other) return std::nullopt;
            // The position comes from the child's address, so mark_of must be given a reference
            // into children itself, as decide_by_members does. A copy would give a meaningless
            // index.
            const std::size_t i = static_cast<std::size_t>(&child - children.data());
            return MemberMark{ObjectKind::Node, scratch.child_ids[i],
                              nodes.mark_under(scratch.child_shared[i], extract, scratch.child_ids[i])};
        };
        // The walk covers every member because the kept children are written, not just counted.
        // With nodes 5, 6, 7 and a tag, where the extract keeps 5 and 7, kept_children becomes 5,
        // 7 and the tag. If it kept no node, the tag alone would be gathered, but the decision is
        // left_out and the list is dropped.
        const Decision decision =
            clipping::decide_by_members(children, lookup, Walk::every_member, mark_of, Simple_pass::keeps_member,
                                        [&scratch](const WayChild& child) { scratch.kept_children.push_back(child); });
        if (decision == Decision::kept) keep(extract, std::span<const WayChild>(scratch.kept_children));
    }
    // True means decided, not kept: it is also returned when no extract keeps the way.
    return true;
}

bool Many_simple_pass::way(support::ObjectAttributes attributes, std::span<const WayChild> children,
                           Lookup lookup) {
    kept_.clear();
    const auto texts = clipping::read_object_texts(attributes);
    support::ElementId id = 0;
    const bool decided = decide_way(marks_.node_marks, way_scratch_, attributes, children, lookup, id,
                                    [&](std::uint32_t extract, std::span<const WayChild> kept_children) {
                                        kept_.push_back({extract, WRITTEN});
                                        streams::write_way(*outputs_[extract], texts.id, attributes, kept_children);
                                    });
    // A decided way is entered even if kept_ is empty, so that relations naming it need not wait.
    // A postponed way stays unmarked, which in turn postpones relations that name it.
    if (decided) marks_.way_marks.set_marks(id, kept_);
    return decided;
}

bool Many_simple_pass::WayJudge::judge(support::ObjectAttributes attributes, std::span<const WayChild> children,
                                       streams::Output& texts, support::ElementId& id, std::uint32_t& epoch,
                                       std::vector<std::uint32_t>& kept) {
    if (!reading_->frozen()) return false;
    // on_judged_way compares this number later. A way judged in epoch 1 is refused if a node
    // thawed the marks and the next freeze began epoch 2.
    epoch = reading_->epoch();
    const std::string_view way_id = clipping::read_object_texts(attributes).id;
    return decide_way(nodes_, scratch_, attributes, children, Lookup::postpone, id,
                      [&](std::uint32_t extract, std::span<const WayChild> kept_children) {
                          // Text and extract are added in step, because on_judged_way calls
                          // next_text() once for each entry of kept, in order.
                          streams::write_way(texts, way_id, attributes, kept_children);
                          kept.push_back(extract);
                      });
}

// The members are converted and looked up in order, up to one without a
// mark that postpones the relation, as Simple_pass::relation does.
bool Many_simple_pass::relation(support::ObjectAttributes attributes, std::span<const RelationChild> children) {
    const auto texts = clipping::read_object_texts(attributes);
    // Converted before the members, unlike a way's id, because the member lookup takes the
    // relation's own id.
    const support::ElementId id = parse_id(texts.id, support::RELATION_ID);
    members_.clear();
    candidates_.clear();
    clipping::SharedView<Marks> shared{marks_};
    for (const RelationChild& child : children) {
        const std::optional<MemberMark> member = clipping::relation_member_mark(child, id, shared);
        if (member && member->mark == support::NO_MARK) return false;
        // Children that are no members are pushed as nullopt, keeping members_ aligned with
        // children.
        members_.push_back(member);
        if (member) candidates_.add(member->mark);
    }
    kept_.clear();
    for (const std::uint32_t extract : candidates_.finish(extracts())) {
        kept_relation_children_.clear();
        const auto mark_of = clipping::extract_member_marks(marks_, std::span(members_), children, extract);
        const Decision decision = clipping::decide_by_members(
            children, Lookup::postpone, Walk::every_member, mark_of, Simple_pass::keeps_member,
            [this](const RelationChild& child) { kept_relation_children_.push_back(child); });
        if (decision != Decision::kept) continue;
        kept_.push_back({extract, WRITTEN});
        streams::write_relation(*outputs_[extract], texts.id, attributes, kept_relation_children_);
    }
    // Reached after all members had marks, so a postponed relation leaves neither marks nor output
    // behind.
    marks_.relation_marks.set_marks(id, kept_);
    return true;
}

// As PendingElements retries for a single extract: the ways once, in
// document order, for all extracts; then the relations, each extract's
// kept ones written in document order.
void Many_simple_pass::on_osm_end() {
    {
        const support::PlacesUnknown unknown;
        // Ways go first because the relations are decided from way marks. With missing_is_absent
        // no way is postponed again, so each one queued gets its entry here.
        replay_postponed(
            [this](support::ObjectAttributes attributes, std::span<const WayChild> children) {
                way(attributes, children, Lookup::missing_is_absent);
            },
            ways_);
        clipping::close_extract_relations(
            marks_, relations_, threads_, Simple_pass::keeps_member, [](std::size_t, std::uint32_t) { return true; },
            [this](std::uint32_t first, std::span<const clipping::RelationClosure> closures) {
                // Each extract's output is written by one thread alone.
                clipping::for_shares(
                    first, closures.size(), threads_, [&](std::size_t, std::size_t share_first, std::size_t count) {
                        const support::PlacesUnknown unknown;
                        clipping::ExtractCursors<clipping::ObjectMarks> cursors(marks_);
                        // share_first counts extracts from zero, while closures begins at first.
                        // With first 8, share_first 12 and count 4, the share takes closures 4 to
                        // 7 and writes outputs 12 to 15.
                        write_postponed_relations(cursors, static_cast<std::uint32_t>(share_first),
                                                  closures.subspan(share_first - first, count));
                    });
            });
    }
    write_osm_end();
}

// Each extract's kept ones, in document order; a relation none of them
// keeps is passed over undecoded (with the queue shared out to decide them:
// 0.95 of the time simple, 8 borders and 100 boxes).
template <class MarksOrCursors>
void Many_simple_pass::write_postponed_relations(MarksOrCursors& marks, std::uint32_t first,
                                                 std::span<const clipping::RelationClosure> closures) {
    // Local rather than the member kept_relation_children_, since several threads run this
    // function at the same time.
    std::vector<RelationChild> kept_children;
    std::size_t index = 0;
    const auto kept_by_any = [&index, closures](std::size_t relation) {
        // Remembers the relation's position for the handler below, which is given just its
        // attributes and children but needs the position to ask each closure.
        index = relation;
        return std::any_of(closures.begin(), closures.end(),
                           [relation](const clipping::RelationClosure& closure) { return closure.kept(relation); });
    };
    read_postponed(
        [&](support::ObjectAttributes attributes, std::span<const RelationChild> children) {
            const auto texts = clipping::read_object_texts(attributes);
            const support::ElementId id = parse_id(texts.id, support::RELATION_ID);
            for (std::uint32_t i = 0; i < closures.size(); ++i) {
                if (!closures[i].kept(index)) continue;
                clipping::ExtractView<MarksOrCursors> view{marks, first + i};
                kept_children.clear();
                // The closure tells that the extract keeps the relation; this walk gathers which
                // members go into its text.
                const Decision decision = clipping::decide_relation(
                    children, id, view, Lookup::missing_is_absent, Walk::every_member, Simple_pass::keeps_member,
                    [&kept_children](const RelationChild& child) { kept_children.push_back(child); });
                if (decision == Decision::kept)
                    streams::write_relation(*outputs_[first + i], texts.id, attributes, kept_children);
            }
        },
        relations_, kept_by_any);
}

}  // namespace clipping
