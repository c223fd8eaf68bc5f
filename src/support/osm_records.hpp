#pragma once
// What the grammar hands to an element handler. Every text is a raw input
// slice (values with their quotes), valid for the duration of the call.

#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>

namespace support {

struct Attribute {
    std::string_view name;
    std::string_view value;
};

struct ObjectAttribute {
    enum class Kind : std::uint8_t { Id, Lon, Lat, Other };
    Kind kind;
    std::string_view name;  // the attribute's name as written
    std::string_view value;
};

struct EmptyElement {
    std::string_view name;
    std::span<const Attribute> attributes;
};

struct WayChild {
    enum class Kind : std::uint8_t { Nd, Other };
    Kind kind;
    std::string_view ref;  // Nd
    EmptyElement element;  // Other
};

struct MemberAttribute {
    // Geometry: a lat or lon, the position Overpass adds to a member; not written.
    enum class Kind : std::uint8_t { Ref, Type, Other, Geometry };
    Kind kind;
    std::string_view name;
    std::string_view value;
};

struct RelationChild {
    enum class Kind : std::uint8_t { Member, Other };
    Kind kind;
    std::span<const MemberAttribute> member;  // Member
    EmptyElement element;                     // Other
};

using ObjectAttributes = std::span<const ObjectAttribute>;

// A class per handler, called without virtual dispatch. Way and relation
// attributes arrive last attribute first; every other list in document order.
// A text element directly inside osm, <name attributes>text</name>, comes
// as its name and attributes with the text as read, nothing decoded.
template <class Handler>
concept ElementHandler = requires(Handler& handler, std::span<const Attribute> attributes,
                                  const EmptyElement& element, std::string_view text, ObjectAttributes object_attributes,
                                  std::span<const EmptyElement> tags, std::span<const WayChild> way_children,
                                  std::span<const RelationChild> relation_children) {
    handler.on_xml_declaration(attributes);
    handler.on_osm_start(attributes);
    handler.on_osm_end();
    handler.on_other_element(element);
    handler.on_text_element(element, text);
    handler.on_node(object_attributes, tags);
    handler.on_way(object_attributes, way_children);
    handler.on_relation(object_attributes, relation_children);
};

// Empty operations for the events a handler does not act on: a handler
// derives from it and declares only the operations it acts on, which hide
// these (no virtual dispatch).
struct HandlerBase {
    void on_xml_declaration(std::span<const Attribute>) {}
    void on_osm_start(std::span<const Attribute>) {}
    void on_osm_end() {}
    void on_other_element(const EmptyElement&) {}
    void on_text_element(const EmptyElement&, std::string_view) {}
    void on_node(ObjectAttributes, std::span<const EmptyElement>) {}
    void on_way(ObjectAttributes, std::span<const WayChild>) {}
    void on_relation(ObjectAttributes, std::span<const RelationChild>) {}
};

enum class ObjectKind : std::uint8_t { Node, Way, Relation };

// A handler of a document that has been read whole before without failure
// may let the objects it does not want pass unread: asked with the raw value
// of an object's first attribute when that is its id, true lets the parser
// step over the object. Only a handler that knows this id is the object's one
// id may say so.
template <class Handler>
concept SkippingHandler = ElementHandler<Handler> && requires(Handler& handler, ObjectKind kind, std::string_view id) {
    { handler.skips(kind, id) } -> std::same_as<bool>;
};

}  // namespace support
