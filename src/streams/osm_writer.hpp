#pragma once
// Element records back to OSM XML in one fixed layout: raw values copied byte
// for byte, one space before each attribute, two-space indentation for
// elements and tags, three for nd and member lines, LF line ends. Each
// element goes to the output as one piece.

#include <span>
#include <string_view>

#include "streams/geo_base.hpp"
#include "support/osm_records.hpp"

namespace streams {

using support::Attribute;
using support::EmptyElement;
using support::ObjectAttributes;
using support::RelationChild;
using support::WayChild;

void write_xml_declaration(Output& output, std::span<const Attribute> attributes);
void write_osm_start(Output& output, std::span<const Attribute> attributes);
void write_empty_element(Output& output, const EmptyElement& element);
// The element's text goes out as read.
void write_text_element(Output& output, const EmptyElement& element, std::string_view text);
void write_node(Output& output, std::string_view id, std::string_view lat, std::string_view lon,
                ObjectAttributes attributes, std::span<const EmptyElement> children);
void write_way(Output& output, std::string_view id, ObjectAttributes attributes, std::span<const WayChild> children);
void write_relation(Output& output, std::string_view id, ObjectAttributes attributes,
                    std::span<const RelationChild> children);
void write_osm_end(Output& output);

}  // namespace streams
