/*
 * Lays out OSM records as XML text and hands them to an output. Apart from write_osm_end, the
 * write functions each give write_piece a layout lambda, which runs over a Measure to total the
 * bytes and then over a Fill to copy them into reserved room. The format helpers are templates on
 * that text type, so layouts are composed from them for both runs. Nothing is quoted or escaped on
 * the way: attribute values must carry their own quotes.
 */
#include "streams/osm_writer.hpp"

#include <cstdint>
#include <cstring>

namespace streams {
namespace {

using support::MemberAttribute;
using support::ObjectAttribute;

// Each element's text is measured first, then copied in one go into room
// reserved for it in the output buffer: one capacity check per element, and
// the many short pieces copied inline rather than by a library call each.
// One layout serves both passes, so they cannot disagree.
struct Measure {
    std::size_t size = 0;
    template <std::size_t N>
    [[gnu::always_inline]] void put(const char (&)[N]) {
        // The array length counts the terminating zero, which must not reach the output: " ref="
        // has N = 6 and adds 5.
        size += N - 1;
    }
    [[gnu::always_inline]] void put(std::string_view piece) { size += piece.size(); }
};

struct Fill {
    // Next byte to write. Nothing here checks bounds; the room reserved from the Measure total is
    // the only limit.
    char* at;
    template <std::size_t N>
    [[gnu::always_inline]] void put(const char (&literal)[N]) {
        std::memcpy(at, literal, N - 1);
        at += N - 1;
    }
    [[gnu::always_inline]] void put(std::string_view piece) {
        copy_bytes(at, piece.data(), piece.size());
        at += piece.size();
    }

    // Two overlapping fixed-size moves for the short pieces that most are.
    [[gnu::always_inline]] static void copy_bytes(char* to, const char* from, std::size_t count) {
        // Covers a count from width to twice width: with count 11 and width 8, head is bytes 0 to
        // 7 and tail bytes 3 to 10, the shared five being stored twice with equal values.
        auto move = [&](auto word) {
            constexpr std::size_t width = sizeof word;
            decltype(word) head, tail;
            std::memcpy(&head, from, width);
            std::memcpy(&tail, from + count - width, width);
            std::memcpy(to, &head, width);
            std::memcpy(to + count - width, &tail, width);
        };
        struct Sixteen {
            char bytes[16];
        };
        // Above 32, two 16-byte moves would leave a gap in the middle, so the general copy takes
        // over.
        if (count > 32) std::memcpy(to, from, count);
        else if (count >= 16) move(Sixteen{});
        else if (count >= 8) move(std::uint64_t{});
        else if (count >= 4) move(std::uint32_t{});
        else if (count > 0) {
            // Count 1 writes index 0 three times, 2 writes 0, 1, 1, and 3 writes 0, 1, 2. An empty
            // piece reaches no branch, so its pointer is not read.
            to[0] = from[0];
            to[count / 2] = from[count / 2];
            to[count - 1] = from[count - 1];
        }
    }
};

template <class Text>
[[gnu::always_inline]] inline void format_attribute(Text& text, std::string_view name, std::string_view value) {
    text.put(" ");
    // Mostly the input held exactly name=value: then one piece does.
    const char* after_name = name.data() + name.size();
    // The address is compared first, so the byte after the name is read only when the value begins
    // right behind it. For a name of 1 byte and a value of 5, the one piece is 1 + 1 + 5 = 7
    // bytes.
    if (after_name + 1 == value.data() && *after_name == '=') {
        text.put(std::string_view(name.data(), name.size() + 1 + value.size()));
        return;
    }
    text.put(name);
    text.put("=");
    text.put(value);
}

template <class Text>
[[gnu::always_inline]] inline void format_attributes(Text& text, std::span<const Attribute> attributes) {
    for (const Attribute& attribute : attributes) format_attribute(text, attribute.name, attribute.value);
}

template <class Text>
[[gnu::always_inline]] inline void format_other_attributes(Text& text, ObjectAttributes attributes) {
    for (const ObjectAttribute& attribute : attributes)
        if (attribute.kind == ObjectAttribute::Kind::Other) format_attribute(text, attribute.name, attribute.value);
}

template <class Text>
[[gnu::always_inline]] inline void format_member_attributes(Text& text, std::span<const MemberAttribute> attributes) {
    for (const MemberAttribute& attribute : attributes) {
        // Ref and Type break out to the shared put of the value below. Other has already written
        // its value, and Geometry is dropped from the output, so both continue with the next
        // attribute.
        switch (attribute.kind) {
            case MemberAttribute::Kind::Ref: text.put(" ref="); break;
            case MemberAttribute::Kind::Type: text.put(" type="); break;
            case MemberAttribute::Kind::Other:
                format_attribute(text, attribute.name, attribute.value);
                continue;
            case MemberAttribute::Kind::Geometry: continue;
        }
        text.put(attribute.value);
    }
}

template <class Text>
[[gnu::always_inline]] inline void format_start_tag_open(Text& text, const EmptyElement& element) {
    text.put("  <");
    text.put(element.name);
    format_attributes(text, element.attributes);
}

template <class Text>
[[gnu::always_inline]] inline void format_empty_element(Text& text, const EmptyElement& element) {
    format_start_tag_open(text, element);
    text.put("/>\n");
}

// Appends the text that `format(text)` lays out as one output piece.
template <class Format>
void write_piece(Output& output, Format format) {
    // `format` runs twice, so it must put the same text each time and change nothing it reads. A
    // longer second run would write past the reserved room, a shorter one would commit unwritten
    // bytes.
    Measure measure;
    format(measure);
    OutputBuffer& buffer = output.buffer();
    Fill fill{buffer.reserve(measure.size)};
    format(fill);
    // Reserving leaves the buffer's size alone; the bytes count only from here, so the piece is
    // ended afterwards.
    buffer.commit(measure.size);
    output.end_output_piece();
}

}  // namespace

void write_xml_declaration(Output& output, std::span<const Attribute> attributes) {
    write_piece(output, [&](auto& text) {
        text.put("<?xml");
        format_attributes(text, attributes);
        text.put("?>\n");
    });
}

void write_osm_start(Output& output, std::span<const Attribute> attributes) {
    write_piece(output, [&](auto& text) {
        text.put("<osm");
        format_attributes(text, attributes);
        text.put(">\n");
    });
}

void write_empty_element(Output& output, const EmptyElement& element) {
    write_piece(output, [&](auto& text) { format_empty_element(text, element); });
}

void write_text_element(Output& output, const EmptyElement& element, std::string_view text) {
    write_piece(output, [&](auto& out) {
        format_start_tag_open(out, element);
        out.put(">");
        out.put(text);
        out.put("</");
        out.put(element.name);
        out.put(">\n");
    });
}

void write_node(Output& output, std::string_view id, std::string_view lat, std::string_view lon,
                ObjectAttributes attributes, std::span<const EmptyElement> children) {
    write_piece(output, [&](auto& text) {
        text.put("  <node id=");
        text.put(id);
        text.put(" lat=");
        text.put(lat);
        text.put(" lon=");
        text.put(lon);
        format_other_attributes(text, attributes);
        // Without children the node closes itself; the return leaves only the layout, and
        // write_piece goes on. Ways and relations get separate start and end tags even when empty.
        if (children.empty()) {
            text.put("/>\n");
            return;
        }
        text.put(">\n");
        for (const EmptyElement& child : children) format_empty_element(text, child);
        text.put("  </node>\n");
    });
}

void write_way(Output& output, std::string_view id, ObjectAttributes attributes, std::span<const WayChild> children) {
    write_piece(output, [&](auto& text) {
        text.put("  <way id=");
        text.put(id);
        format_other_attributes(text, attributes);
        text.put(">\n");
        for (const WayChild& child : children) {
            if (child.kind == WayChild::Kind::Nd) {
                text.put("   <nd ref=");
                text.put(child.ref);
                text.put("/>\n");
            } else {
                format_empty_element(text, child.element);
            }
        }
        text.put("  </way>\n");
    });
}

void write_relation(Output& output, std::string_view id, ObjectAttributes attributes,
                    std::span<const RelationChild> children) {
    write_piece(output, [&](auto& text) {
        text.put("  <relation id=");
        text.put(id);
        format_other_attributes(text, attributes);
        text.put(">\n");
        for (const RelationChild& child : children) {
            if (child.kind == RelationChild::Kind::Member) {
                text.put("   <member");
                format_member_attributes(text, child.member);
                text.put("/>\n");
            } else {
                format_empty_element(text, child.element);
            }
        }
        text.put("  </relation>\n");
    });
}

void write_osm_end(Output& output) { output.output("</osm>"); }

}  // namespace streams
