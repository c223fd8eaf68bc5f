#pragma once
// The marks a pass leaves for the objects it reads: one table for each kind
// of object. What a mark means is the pass's own (Simple_pass, First_pass).

#include "support/commons.hpp"
#include "support/mem.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// Ways and relations are marked 0 or 1 in both modes.
using ObjectMarks = support::CompactIdTable<2>;

// Calls visit with the table of that kind of `marks`, anything that holds
// node_marks, way_marks and relation_marks.
template <class Marks, class Visit>
decltype(auto) visit_kind_table(Marks& marks, support::ObjectKind kind, Visit&& visit) {
    switch (kind) {
        case support::ObjectKind::Node: return visit(marks.node_marks);
        case support::ObjectKind::Way: return visit(marks.way_marks);
        default: return visit(marks.relation_marks);
    }
}

// The mark of an object in the table of its kind, or support::NO_MARK; Marks is
// MarkTables or MarkCursors.
template <class Marks>
int find_mark_of_kind(Marks& marks, support::ObjectKind kind, support::ElementId id) {
    return visit_kind_table(marks, kind, [id](auto& table) { return table.find_mark(id); });
}

// NodeMarks is a table as wide as the pass's node marks.
template <class NodeMarks>
struct MarkTables {
    // The mark of an object, or support::NO_MARK; other threads use MarkCursors.
    int find_mark(support::ObjectKind kind, support::ElementId id) { return find_mark_of_kind(*this, kind, id); }

    // Workers run while the pass sets marks.
    void prepare_for_threads() {
        node_marks.prepare_for_threads();
        way_marks.prepare_for_threads();
        relation_marks.prepare_for_threads();
    }

    // Every mark is set: the tables are only read from now on.
    void publish() {
        node_marks.publish();
        way_marks.publish();
        relation_marks.publish();
    }

    NodeMarks node_marks;
    ObjectMarks way_marks;
    ObjectMarks relation_marks;
};

// One thread's lookups in published tables.
template <class NodeMarks>
struct MarkCursors {
    explicit MarkCursors(const MarkTables<NodeMarks>& tables)
        : node_marks(tables.node_marks), way_marks(tables.way_marks), relation_marks(tables.relation_marks) {}

    int find_mark(support::ObjectKind kind, support::ElementId id) { return find_mark_of_kind(*this, kind, id); }

    typename NodeMarks::MarkCursor node_marks;
    ObjectMarks::MarkCursor way_marks;
    ObjectMarks::MarkCursor relation_marks;
};

// While the document is read, an id without a mark postpones the element that
// names it; once the document has been read whole, such an id names an object
// missing from the input, which counts as neither kept nor wanted.
enum class Lookup { postpone, missing_is_absent };

}  // namespace clipping
