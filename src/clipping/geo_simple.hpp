#pragma once
// Simple clipping, one pass, writing while reading: inside nodes, ways cut to
// their inside nodes, relations cut to their written members.

#include <span>
#include <vector>

#include "reader/osm_records.hpp"
#include "streams/osm_writer.hpp"
#include "streams/replay_postponed.hpp"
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
    void on_way(ObjectAttributes attributes, std::span<const WayChild> children);
    void on_relation(ObjectAttributes attributes, std::span<const RelationChild> children);
    void on_osm_end();

private:
    // While the document is read, an id without a mark postpones the element;
    // once it has been read whole, such an id names an object missing from
    // the input, which is not kept.
    enum class Lookup { postpone, missing_is_not_kept };
    bool way(ObjectAttributes attributes, std::span<const WayChild> children, Lookup lookup);
    bool relation(ObjectAttributes attributes, std::span<const RelationChild> children, Lookup lookup);

    mem::CompactIdTable node_marks_;  // 1 written, 0 read and left out
    mem::CompactIdTable way_marks_;
    mem::CompactIdTable relation_marks_;
    geo_base::PostponedWays pending_ways_;
    geo_base::PostponedRelations pending_relations_;
    std::vector<WayChild> kept_way_children_;
    std::vector<RelationChild> kept_relation_children_;
};

}  // namespace geo_simple
