#pragma once
// Simple clipping, one pass, writing while reading: inside nodes, ways cut to
// their inside nodes, relations cut to their written members.

#include <span>
#include <vector>

#include "clipping/element_reading.hpp"
#include "clipping/pending_elements.hpp"
#include "support/osm_records.hpp"
#include "streams/osm_writer.hpp"
#include "support/mem.hpp"

namespace geo_simple {

using namespace osm_parser;

class Simple_pass {
public:
    Simple_pass();

    void on_xml_declaration(std::span<const Attribute> attributes) { geo_base::write_xml_declaration(attributes); }
    void on_osm_start(std::span<const Attribute> attributes) { geo_base::write_osm_start(attributes); }
    void on_other_element(const EmptyElement& element) { geo_base::write_empty_element(element); }
    void on_node(ObjectAttributes attributes, std::span<const EmptyElement> tags);
    void on_way(ObjectAttributes attributes, std::span<const WayChild> children) {
        pending_.way(*this, attributes, children);
    }
    void on_relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
        pending_.relation(*this, attributes, children);
    }
    void on_osm_end() {
        pending_.retry(*this);
        geo_base::write_osm_end();
    }

private:
    friend class clipping::PendingElements<Simple_pass>;
    using Lookup = clipping::Lookup;
    bool way(ObjectAttributes attributes, std::span<const WayChild> children, Lookup lookup);
    bool relation(ObjectAttributes attributes, std::span<const RelationChild> children, Lookup lookup);

    clipping::ObjectMarks node_marks_;  // 1 written, 0 read and left out
    clipping::ObjectMarks way_marks_;
    clipping::ObjectMarks relation_marks_;
    clipping::PendingElements<Simple_pass> pending_;
    std::vector<WayChild> kept_way_children_;
    std::vector<RelationChild> kept_relation_children_;
};

}  // namespace geo_simple
