#include "streams/osm_writer.hpp"

#include "streams/geo_base.hpp"

namespace geo_base {
namespace {

using osm_parser::MemberAttribute;
using osm_parser::ObjectAttribute;

// Each element is appended whole, then ends its output piece, so the output
// is only ever written out between elements.
template <std::size_t N>
void put(OutputBuffer& text, const char (&literal)[N]) {
    text.append(literal, N - 1);
}
void put(OutputBuffer& text, std::string_view piece) { text.append(piece); }

void format_attribute(OutputBuffer& text, std::string_view name, std::string_view value) {
    put(text, " ");
    // Mostly the input held exactly name=value: then one copy does.
    const char* after_name = name.data() + name.size();
    if (after_name + 1 == value.data() && *after_name == '=') {
        text.append(name.data(), name.size() + 1 + value.size());
        return;
    }
    put(text, name);
    put(text, "=");
    put(text, value);
}

void format_attributes(OutputBuffer& text, std::span<const Attribute> attributes) {
    for (const Attribute& attribute : attributes) format_attribute(text, attribute.name, attribute.value);
}

void format_other_attributes(OutputBuffer& text, ObjectAttributes attributes) {
    for (const ObjectAttribute& attribute : attributes)
        if (attribute.kind == ObjectAttribute::Kind::Other) format_attribute(text, attribute.name, attribute.value);
}

void format_member_attributes(OutputBuffer& text, std::span<const MemberAttribute> attributes) {
    for (const MemberAttribute& attribute : attributes) {
        switch (attribute.kind) {
            case MemberAttribute::Kind::Ref: put(text, " ref="); break;
            case MemberAttribute::Kind::Type: put(text, " type="); break;
            case MemberAttribute::Kind::Other:
                format_attribute(text, attribute.name, attribute.value);
                continue;
        }
        put(text, attribute.value);
    }
}

void format_empty_element(OutputBuffer& text, const EmptyElement& element) {
    put(text, "  <");
    put(text, element.name);
    format_attributes(text, element.attributes);
    put(text, "/>\n");
}

}  // namespace

void write_xml_declaration(std::span<const Attribute> attributes) {
    OutputBuffer& text = output_buffer();
    put(text, "<?xml");
    format_attributes(text, attributes);
    put(text, "?>\n");
    end_output_piece();
}

void write_osm_start(std::span<const Attribute> attributes) {
    OutputBuffer& text = output_buffer();
    put(text, "<osm");
    format_attributes(text, attributes);
    put(text, ">\n");
    end_output_piece();
}

void write_empty_element(const EmptyElement& element) {
    format_empty_element(output_buffer(), element);
    end_output_piece();
}

void write_node(std::string_view id, std::string_view lat, std::string_view lon, ObjectAttributes attributes,
                std::span<const EmptyElement> children) {
    OutputBuffer& text = output_buffer();
    put(text, "  <node id=");
    put(text, id);
    put(text, " lat=");
    put(text, lat);
    put(text, " lon=");
    put(text, lon);
    format_other_attributes(text, attributes);
    if (children.empty()) {
        put(text, "/>\n");
    } else {
        put(text, ">\n");
        for (const EmptyElement& child : children) format_empty_element(text, child);
        put(text, "  </node>\n");
    }
    end_output_piece();
}

void write_way(std::string_view id, ObjectAttributes attributes, std::span<const WayChild> children) {
    OutputBuffer& text = output_buffer();
    put(text, "  <way id=");
    put(text, id);
    format_other_attributes(text, attributes);
    put(text, ">\n");
    for (const WayChild& child : children) {
        if (child.kind == WayChild::Kind::Nd) {
            put(text, "   <nd ref=");
            put(text, child.ref);
            put(text, "/>\n");
        } else {
            format_empty_element(text, child.element);
        }
    }
    put(text, "  </way>\n");
    end_output_piece();
}

void write_relation(std::string_view id, ObjectAttributes attributes, std::span<const RelationChild> children) {
    OutputBuffer& text = output_buffer();
    put(text, "  <relation id=");
    put(text, id);
    format_other_attributes(text, attributes);
    put(text, ">\n");
    for (const RelationChild& child : children) {
        if (child.kind == RelationChild::Kind::Member) {
            put(text, "   <member");
            format_member_attributes(text, child.member);
            put(text, "/>\n");
        } else {
            format_empty_element(text, child.element);
        }
    }
    put(text, "  </relation>\n");
    end_output_piece();
}

void write_osm_end() { output("</osm>"); }

}  // namespace geo_base
