/*
 * Decides in one reading which objects go to which of many extracts, and in a second reading
 * writes them. The first pass marks nodes by the areas that hold them, then ways by their nodes'
 * marks, then relations by their members' marks; whatever meets a member without a mark waits in a
 * queue until the end of the document. There the ways are settled before the relations, which may
 * depend on them. The second pass changes no marks: it looks up who wants an object and writes it
 * once for each. The vectors kept_, candidates_, members_ and wanting_ are scratch space, cleared
 * for each object.
 */
#include "clipping/many_complete.hpp"

#include <algorithm>

#include "clipping/geo_complete.hpp"
#include "clipping/member_decision.hpp"
#include "support/commons.hpp"
#include "support/input_place.hpp"

namespace clipping {

using support::parse_id;

void Many_first_pass::on_node(support::ObjectAttributes attributes, std::span<const support::EmptyElement>) {
    ids_first_and_only_ &= clipping::id_first_and_only(attributes, false);
    const clipping::NodePoint point = clipping::read_node_point(attributes);
    kept_.clear();
    areas_.for_each_holding(point.lon, point.lat,
                            [this](std::uint32_t extract) { kept_.push_back({extract, INSIDE}); });
    // Called for a node in no area too, with an empty list: a way over such nodes can then be
    // decided at once, where NO_MARK would postpone it.
    marks_.node_marks.set_marks(point.id, kept_);
}

// Every node id converted first, then looked up, as First_pass::way does.
bool Many_first_pass::way(support::ObjectAttributes attributes, std::span<const WayChild> children,
                          Lookup lookup) {
    const auto texts = clipping::read_object_texts(attributes);
    way_nodes_.clear();
    for (const WayChild& child : children)
        if (child.kind == WayChild::Kind::Nd) way_nodes_.push_back(parse_id(child.ref, support::ND_REF));
    return mark_way(way_nodes_, lookup, [&texts] { return parse_id(texts.id, support::WAY_ID); });
}

template <class WayId>
bool Many_first_pass::mark_way(std::span<const support::ElementId> way_nodes, Lookup lookup, WayId way_id_of) {
    // The lookups miss the caches on real ids: asked for at once, the
    // misses overlap, as First_pass asks for them.
    for (const support::ElementId node : way_nodes) marks_.node_marks.prefetch_entry(node);
    for (const support::ElementId node : way_nodes) marks_.node_marks.prefetch_runs(node);
    node_shared_.clear();
    candidates_.clear();
    for (const support::ElementId node : way_nodes) {
        const int shared = marks_.node_marks.shared_mark(node);
        // Leaves before any mark is set, so the way can be read again from the start. At the end
        // of the document the lookup no longer postpones, and NO_MARK goes into node_shared_ to
        // keep it in step with way_nodes.
        if (shared == support::NO_MARK && lookup == Lookup::postpone) return false;
        node_shared_.push_back(shared);
        candidates_.add(shared);
    }
    const support::ElementId way_id = way_id_of();
    kept_.clear();
    // Only extracts that may mark one of the nodes are asked: a way without an INSIDE node is kept
    // by none.
    for (const std::uint32_t extract : candidates_.finish(extracts_)) {
        const auto mark_of = [&](const support::ElementId& node) -> std::optional<MemberMark> {
            // The index comes from the node's address, so the walk must pass references into
            // way_nodes; a copied id would give a meaningless index.
            const std::size_t i = static_cast<std::size_t>(&node - way_nodes.data());
            return MemberMark{ObjectKind::Node, node, marks_.node_marks.mark_under(node_shared_[i], extract, node)};
        };
        // One INSIDE node is enough. NEEDED alone does not count, or ways would pull in their
        // neighbours through shared nodes.
        const Decision decision = clipping::decide_by_members(
            way_nodes, lookup, Walk::to_first_kept, mark_of, [](ObjectKind, int mark) { return (mark & INSIDE) != 0; },
            clipping::KEEP_NOTHING);
        if (decision == Decision::kept) kept_.push_back({extract, WANTED});
    }
    // The NEEDED marks, after every extract's decision: they change no INSIDE.
    for (const clipping::ExtractMark& kept : kept_) {
        for (const support::ElementId node : way_nodes) {
            // Looked up afresh, since node_shared_ was read before this loop began to change
            // marks. A closed way meets its first node again as its last and finds NEEDED already
            // set. A node outside the extract goes from 0 to NEEDED, one inside to INSIDE |
            // NEEDED; one with no mark at all stays without.
            const int node_mark = marks_.node_marks.find_mark(kept.extract, node);
            if (node_mark != support::NO_MARK && (node_mark & NEEDED) == 0)
                marks_.node_marks.set_mark(kept.extract, node, node_mark | NEEDED);
        }
    }
    marks_.way_marks.set_marks(way_id, kept_);
    return true;
}

bool Many_first_pass::on_located_way(support::ElementId id, std::span<const support::ElementId> nodes,
                                     bool id_first_and_only) {
    if (!mark_way(nodes, Lookup::postpone, [id] { return id; })) return false;
    // Taken in only once the way is decided: a postponed one is read again, and on_way then does
    // its own check.
    ids_first_and_only_ &= id_first_and_only;
    return true;
}

// Each extract walks the members to its first wanted one, postponing the
// relation at a member without a mark before it. An extract that may mark
// none of them walks them all: it postpones where any has no mark.
void Many_first_pass::relation(support::ObjectAttributes attributes, std::span<const RelationChild> children) {
    const support::ElementId id = parse_id(clipping::read_object_texts(attributes).id, support::RELATION_ID);
    members_.clear();
    candidates_.clear();
    bool any_unmarked = false;
    clipping::SharedView<ManyMarks> shared{marks_};
    for (const RelationChild& child : children) {
        const std::optional<MemberMark> member = clipping::relation_member_mark(child, id, shared);
        // Pushed also when empty, since extract_member_marks finds a child's entry by its position
        // among the children.
        members_.push_back(member);
        if (!member) continue;
        any_unmarked |= member->mark == support::NO_MARK;
        candidates_.add(member->mark);
    }
    kept_.clear();
    for (const std::uint32_t extract : candidates_.finish(extracts_)) {
        const auto mark_of = clipping::extract_member_marks(marks_, std::span(members_), children, extract);
        const Decision decision = clipping::decide_by_members(children, Lookup::postpone, Walk::to_first_kept,
                                                              mark_of, First_pass::keeps_member, clipping::KEEP_NOTHING);
        if (decision == Decision::postponed) continue;
        if (decision == Decision::kept) kept_.push_back({extract, WANTED});
        if (any_unmarked) {
            // The extracts come in ascending order, which the binary search in on_osm_end relies
            // on.
            deciding_extracts_.push_back(extract);
            marks_.relation_marks.set_mark(extract, id, decision == Decision::kept ? WANTED : 0);
        }
    }
    // With every member marked, no extract has anything to wait for: those not in kept_ do not
    // want the relation, and nothing is queued.
    if (!any_unmarked) return marks_.relation_marks.set_marks(id, kept_);
    relations_.push(attributes, children);
    // Pushed once for each queued relation, to stay in step with the queue. If extracts 1 and 4
    // decided the first and none the second, deciding_extracts_ is {1, 4} and first_deciding_ {0,
    // 2, 2}: the second range is empty, so every extract retries that relation.
    first_deciding_.push_back(deciding_extracts_.size());
}

// As PendingElements retries for a single extract: the ways once, for all
// extracts; then, for each extract, the relations it postponed.
void Many_first_pass::on_osm_end() {
    const support::PlacesUnknown unknown;
    replay_postponed(
        [this](support::ObjectAttributes attributes, std::span<const WayChild> children) {
            // The result can be ignored: with missing_is_absent no way is postponed again.
            way(attributes, children, Lookup::missing_is_absent);
        },
        ways_);
    const auto postponed_by = [this](std::size_t relation, std::uint32_t extract) {
        const auto first = deciding_extracts_.begin() + static_cast<std::ptrdiff_t>(first_deciding_[relation]);
        const auto last = deciding_extracts_.begin() + static_cast<std::ptrdiff_t>(first_deciding_[relation + 1]);
        return !std::binary_search(first, last, extract);
    };
    // Run with an empty queue too, as it also publishes the marks for the second pass. Nothing is
    // left to do with the closures once their marks are set.
    clipping::close_extract_relations(marks_, relations_, threads_, First_pass::keeps_member, postponed_by,
                                      [](std::uint32_t, std::span<const clipping::RelationClosure>) {});
}

bool Many_second_pass::find_wanting(ObjectKind kind, support::ElementId id) {
    wanting_.clear();
    marks_.of_kind(kind, [&](auto& kind_marks) {
        const int shared = kind_marks.shared_mark(id);
        // Neither an object without a mark nor one marked for no extract is wanted.
        if (shared <= 0) return;
        const auto add_if_wanting = [&](std::uint32_t extract) {
            if (wants(kind, kind_marks.mark_under(shared, extract, id))) wanting_.push_back(extract);
        };
        // A small shared mark names its one extract, counted from 1: 3 stands for extract 2. Above
        // MOST_SINGLE several may be marked, so each extract is asked in turn.
        if (shared <= ManyMarks::Kind::MOST_SINGLE) return add_if_wanting(static_cast<std::uint32_t>(shared - 1));
        for (std::uint32_t extract = 0; extract < outputs_.size(); ++extract) add_if_wanting(extract);
    });
    return !wanting_.empty();
}

void Many_second_pass::on_node(support::ObjectAttributes attributes, std::span<const support::EmptyElement> tags) {
    const auto texts = clipping::read_object_texts(attributes);
    if (!find_wanting(ObjectKind::Node, parse_id(texts.id, support::NODE_ID))) return;
    for (const std::uint32_t extract : wanting_) {
        // The id was converted for the lookup only; the texts are written as they were read. When
        // gathering, each output_of call records one piece's extract, so call it just once for
        // each object written.
        streams::write_node(output_of(extract), texts.id, texts.lat, texts.lon, attributes, tags);
    }
}

void Many_second_pass::on_way(support::ObjectAttributes attributes, std::span<const WayChild> children) {
    const auto texts = clipping::read_object_texts(attributes);
    if (!find_wanting(ObjectKind::Way, parse_id(texts.id, support::WAY_ID))) return;
    for (const std::uint32_t extract : wanting_) streams::write_way(output_of(extract), texts.id, attributes, children);
}

void Many_second_pass::on_relation(support::ObjectAttributes attributes, std::span<const RelationChild> children) {
    const auto texts = clipping::read_object_texts(attributes);
    const support::ElementId id = parse_id(texts.id, support::RELATION_ID);
    if (!find_wanting(ObjectKind::Relation, id)) return;
    for (const std::uint32_t extract : wanting_) {
        clipping::ExtractView<Cursors> view{marks_, extract};
        // Cleared for each extract, or the members kept for the one before would be written here
        // too.
        kept_children_.clear();
        // Used here to filter the members, not to decide: find_wanting has already settled that
        // the relation is written. Hence the walk over every member, where the first pass stops at
        // the first kept one, and a member without a mark is left out.
        clipping::decide_relation(children, id, view, Lookup::missing_is_absent, Walk::every_member, wants,
                                  [this](const RelationChild& child) { kept_children_.push_back(child); });
        streams::write_relation(output_of(extract), texts.id, attributes, kept_children_);
    }
}

}  // namespace clipping
