#include "clipping/geo_complete.hpp"

#include "clipping/element_reading.hpp"
#include "polygon/poly.hpp"

namespace geo_complete {

using clipping::read_object_texts;
using commons::parse_coordinate;
using commons::parse_id;

Marks::Marks()
    : node_marks(clipping::NODE_OR_WAY_TABLE_IDS),
      way_marks(clipping::NODE_OR_WAY_TABLE_IDS),
      relation_marks(clipping::RELATION_TABLE_IDS) {}

namespace {
clipping::MarkTables<mem::CompactIdTable<4>> tables(Marks& marks) { return {marks.node_marks, marks.way_marks, marks.relation_marks}; }
}  // namespace

void First_pass::on_node(ObjectAttributes attributes, std::span<const EmptyElement>) {
    ids_first_and_only_ &= clipping::id_first_and_only(attributes, false);
    const auto texts = read_object_texts(attributes);
    const double lon = parse_coordinate(texts.lon);
    const double lat = parse_coordinate(texts.lat);
    const commons::ElementId id = parse_id(texts.id);
    marks_.node_marks.set_mark(id, poly::contains(poly::current_polygon(), lon, lat) ? INSIDE : 0);
}

// False when the way was postponed: no mark was changed then.
bool First_pass::way(ObjectAttributes attributes, std::span<const WayChild> children, Lookup lookup) {
    const auto texts = read_object_texts(attributes);
    way_nodes_.clear();
    for (const WayChild& child : children)
        if (child.kind == WayChild::Kind::Nd) way_nodes_.push_back(parse_id(child.ref));
    int mark = 0;
    for (const commons::ElementId node : way_nodes_) {
        const int node_mark = marks_.node_marks.find_mark(node);
        if (node_mark == mem::NO_MARK) {
            if (lookup == Lookup::postpone) return false;
            continue;
        }
        mark |= node_mark & INSIDE;
    }
    if (mark == 1) {
        for (const commons::ElementId node : way_nodes_) {
            const int node_mark = marks_.node_marks.find_mark(node);
            if (node_mark != mem::NO_MARK) marks_.node_marks.set_mark(node, node_mark | NEEDED);
        }
    }
    marks_.way_marks.set_mark(parse_id(texts.id), mark);
    return true;
}

bool First_pass::relation(ObjectAttributes attributes, std::span<const RelationChild> children, Lookup lookup) {
    const commons::ElementId id = parse_id(read_object_texts(attributes).id);
    const auto marks = tables(marks_);
    int wanted = 0;
    for (const RelationChild& child : children) {
        if (child.kind == RelationChild::Kind::Other) continue;
        const int member = clipping::member_mark(child.member, id, marks);
        if (member == mem::NO_MARK && lookup == Lookup::postpone) return false;
        if (member > 0) {
            wanted = 1;
            break;
        }
    }
    marks_.relation_marks.set_mark(id, wanted);
    return true;
}

// The same decisions as on_node, on_way and on_relation take.
bool Second_pass::skips(ObjectKind kind, std::string_view id) const {
    if (!skipping_) return false;
    const commons::ElementId object = parse_id(id);
    switch (kind) {
        case ObjectKind::Node: return marks_.node_marks.find_mark(object) <= 0;
        case ObjectKind::Way: return marks_.way_marks.find_mark(object) != 1;
        case ObjectKind::Relation: return marks_.relation_marks.find_mark(object) != 1;
    }
    return false;
}

void Second_pass::on_node(ObjectAttributes attributes, std::span<const EmptyElement> tags) {
    const auto texts = read_object_texts(attributes);
    if (marks_.node_marks.find_mark(parse_id(texts.id)) > 0)
        geo_base::write_node(texts.id, texts.lat, texts.lon, attributes, tags);
}

void Second_pass::on_way(ObjectAttributes attributes, std::span<const WayChild> children) {
    const auto texts = read_object_texts(attributes);
    if (marks_.way_marks.find_mark(parse_id(texts.id)) == 1) geo_base::write_way(texts.id, attributes, children);
}

// Members without a mark name objects missing from the input: dropped like
// unwanted ones, the relation itself still written.
void Second_pass::on_relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
    const auto texts = read_object_texts(attributes);
    const commons::ElementId id = parse_id(texts.id);
    if (marks_.relation_marks.find_mark(id) != 1) return;
    const auto marks = tables(marks_);
    kept_children_.clear();
    for (const RelationChild& child : children)
        if (child.kind == RelationChild::Kind::Other || clipping::member_mark(child.member, id, marks) > 0)
            kept_children_.push_back(child);
    geo_base::write_relation(texts.id, attributes, kept_children_);
}

}  // namespace geo_complete
