#pragma once
// Complete-object clipping in two passes: the first marks what is wanted,
// the second writes it. A way with a node inside is written whole, with all
// its nodes; a relation with a wanted member is written with its wanted members.

#include <span>
#include <vector>

#include "clipping/element_reading.hpp"
#include "clipping/pending_elements.hpp"
#include "support/osm_records.hpp"
#include "streams/osm_writer.hpp"
#include "support/commons.hpp"
#include "support/mem.hpp"

namespace geo_complete {

using namespace osm_parser;

// Node mark bits; a node is wanted when its mark is above 0.
inline constexpr int INSIDE = 1;
inline constexpr int NEEDED = 2;  // named by a wanted way

struct Marks {
    Marks();
    mem::CompactIdTable<4> node_marks;     // INSIDE | NEEDED
    clipping::ObjectMarks way_marks;       // 1: a node of the way is inside
    clipping::ObjectMarks relation_marks;  // 1: a member is wanted
};

class First_pass {
public:
    explicit First_pass(Marks& marks) : marks_(marks) {}

    void on_xml_declaration(std::span<const Attribute>) {}
    void on_osm_start(std::span<const Attribute>) {}
    void on_other_element(const EmptyElement&) {}
    void on_node(ObjectAttributes attributes, std::span<const EmptyElement> tags);
    void on_way(ObjectAttributes attributes, std::span<const WayChild> children) {
        ids_first_and_only_ &= clipping::id_first_and_only(attributes, true);
        pending_.way(*this, attributes, children);
    }
    void on_relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
        ids_first_and_only_ &= clipping::id_first_and_only(attributes, true);
        pending_.relation(*this, attributes, children);
    }
    void on_osm_end() { pending_.retry(*this); }
    // Every object had its id first and no other id: its first attribute then
    // tells whether the second pass wants it.
    bool ids_first_and_only() const { return ids_first_and_only_; }

private:
    friend class clipping::PendingElements<First_pass>;
    using Lookup = clipping::Lookup;
    bool way(ObjectAttributes attributes, std::span<const WayChild> children, Lookup lookup);
    bool relation(ObjectAttributes attributes, std::span<const RelationChild> children, Lookup lookup);

    Marks& marks_;
    bool ids_first_and_only_ = true;
    clipping::PendingElements<First_pass> pending_;
    std::vector<commons::ElementId> way_nodes_;
};

class Second_pass {
public:
    explicit Second_pass(Marks& marks) : marks_(marks) {}

    void on_xml_declaration(std::span<const Attribute> attributes) { geo_base::write_xml_declaration(attributes); }
    void on_osm_start(std::span<const Attribute> attributes) { geo_base::write_osm_start(attributes); }
    void on_other_element(const EmptyElement& element) { geo_base::write_empty_element(element); }
    void on_node(ObjectAttributes attributes, std::span<const EmptyElement> tags);
    void on_way(ObjectAttributes attributes, std::span<const WayChild> children);
    void on_relation(ObjectAttributes attributes, std::span<const RelationChild> children);
    void on_osm_end() { geo_base::write_osm_end(); }

    // For a document the first pass read whole, unchanged since, whose
    // objects each have their id first and no other: the objects that would
    // not be written are stepped over unread.
    void skip_unwanted() { skipping_ = true; }
    bool skips(ObjectKind kind, std::string_view id) const;

private:
    Marks& marks_;
    bool skipping_ = false;
    std::vector<RelationChild> kept_children_;
};

}  // namespace geo_complete
