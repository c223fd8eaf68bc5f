#pragma once
// What the reader fuzz targets share: a handler that logs every event with
// its texts and checks each record's shape, and an input handed to the
// tokenizer in whole pieces or in small uneven ones.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "reader/osm_lexer.hpp"
#include "reader/osm_parser.hpp"
#include "support/fatal_error.hpp"

namespace osm_recording {

using namespace osm_parser;

[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "broken record: %s\n", what);
    __builtin_trap();
}

inline bool is_name(std::string_view text) {
    if (text.empty() || !osm_lexer::chars::is(text[0], osm_lexer::chars::NAME_START)) return false;
    for (char c : text)
        if (!osm_lexer::chars::is(c, osm_lexer::chars::NAME)) return false;
    return true;
}

inline bool is_value(std::string_view text) {
    if (text.size() < 2 || (text[0] != '"' && text[0] != '\'') || text.back() != text[0]) return false;
    return text.substr(1, text.size() - 2).find(text[0]) == std::string_view::npos;
}

// The events, their texts copied, length-prefixed so that no two logs collide.
class Recorder {
public:
    std::string log;

    void on_xml_declaration(std::span<const Attribute> attributes) {
        event('D');
        for (const Attribute& a : attributes) attribute(a);
    }
    void on_osm_start(std::span<const Attribute> attributes) {
        event('O');
        for (const Attribute& a : attributes) attribute(a);
    }
    void on_osm_end() { event('E'); }
    void on_other_element(const EmptyElement& element) {
        event('X');
        empty_element(element);
    }
    void on_text_element(const EmptyElement& element, std::string_view content) {
        if (content.find('<') != std::string_view::npos) broken("'<' in a text");
        event('T');
        empty_element(element);
        text("t", content);
    }
    void on_node(ObjectAttributes attributes, std::span<const EmptyElement> tags) {
        event('N');
        object_attributes(attributes, true);
        for (const EmptyElement& tag : tags) empty_element(tag);
    }
    void on_way(ObjectAttributes attributes, std::span<const WayChild> children) {
        event('W');
        object_attributes(attributes, false);
        for (const WayChild& child : children) {
            if (child.kind == WayChild::Kind::Nd) {
                if (!is_value(child.ref)) broken("nd ref");
                text("nd", child.ref);
            } else {
                empty_element(child.element);
            }
        }
    }
    void on_relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
        event('R');
        object_attributes(attributes, false);
        for (const RelationChild& child : children) {
            if (child.kind == RelationChild::Kind::Member) {
                if (child.member.empty()) broken("member without attributes");
                log += 'M';
                for (const MemberAttribute& a : child.member) {
                    if (!is_value(a.value)) broken("member value");
                    const bool named = a.kind == MemberAttribute::Kind::Other || a.kind == MemberAttribute::Kind::Geometry;
                    if (named && !is_name(a.name)) broken("member attribute name");
                    if (a.kind == MemberAttribute::Kind::Geometry && a.name != "lat" && a.name != "lon")
                        broken("member geometry other than lat or lon");
                    text(std::string(1, static_cast<char>('0' + static_cast<int>(a.kind))), a.value);
                    if (named) text("n", a.name);
                }
            } else {
                empty_element(child.element);
            }
        }
    }

private:
    void event(char kind) { log += '\n', log += kind; }
    void text(std::string_view tag, std::string_view value) {
        log += tag;
        log += std::to_string(value.size());
        log += ':';
        log += value;
    }
    void attribute(const Attribute& a) {
        if (!is_name(a.name)) broken("attribute name");
        if (!is_value(a.value)) broken("attribute value");
        text("a", a.name);
        text("v", a.value);
    }
    void empty_element(const EmptyElement& element) {
        if (!is_name(element.name)) broken("element name");
        text("e", element.name);
        for (const Attribute& a : element.attributes) attribute(a);
    }
    void object_attributes(ObjectAttributes attributes, bool node) {
        if (attributes.empty()) broken("element without attributes");
        for (const ObjectAttribute& a : attributes) {
            if (!is_value(a.value)) broken("object attribute value");
            if (!node && (a.kind == ObjectAttribute::Kind::Lat || a.kind == ObjectAttribute::Kind::Lon))
                broken("lat or lon outside a node");
            if (a.kind == ObjectAttribute::Kind::Other && !is_name(a.name)) broken("object attribute name");
            text(std::string(1, static_cast<char>('0' + static_cast<int>(a.kind))), a.value);
            if (a.kind == ObjectAttribute::Kind::Other) text("n", a.name);
        }
    }
};

// The reader is a plain function: its input lives here.
struct Input {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    // Spaces inserted before byte `pad_at`, enough to carry the bytes after
    // it across the tokenizer's buffer boundary: only long inputs reach the
    // code that moves kept bytes.
    std::size_t pad_at = 0;
    std::size_t pad = 0;
    std::size_t padded = 0;
    std::uint32_t piece_seed = 0;  // 0: whole pieces
    std::uint32_t state = 0;
    bool ended = false;
};
inline Input input;

inline std::size_t read(char* destination, std::size_t max) {
    if (max == 0) __builtin_trap();  // the tokenizer always offers room
    std::size_t limit = max;
    if (input.piece_seed != 0) {
        input.state = input.state * 1103515245u + 12345u;
        const std::uint32_t r = input.state >> 16;
        limit = std::min<std::size_t>(max, (r & 3) == 0 ? 1 + (r >> 2) % 700 : 1 + (r >> 2) % 9);
    }
    std::size_t count = 0;
    while (count < limit) {
        if (input.pos == input.pad_at && input.padded < input.pad) {
            const std::size_t n = std::min(limit - count, input.pad - input.padded);
            std::memset(destination + count, ' ', n);
            input.padded += n;
            count += n;
            continue;
        }
        if (input.pos == input.size) break;
        const std::size_t stop = input.pos < input.pad_at && input.padded < input.pad ? input.pad_at : input.size;
        const std::size_t n = std::min(limit - count, stop - input.pos);
        std::memcpy(destination + count, input.data + input.pos, n);
        input.pos += n;
        count += n;
    }
    if (count == 0) input.ended = true;
    else if (input.ended) __builtin_trap();  // bytes after the end was reported
    return count;
}

struct Outcome {
    std::string log;
    std::string failure;  // empty when the document was accepted
};

// Parses the input with the grammar given, cut into pieces by the seed.
template <Grammar grammar>
Outcome parse(std::uint32_t piece_seed) {
    input.pos = 0;
    input.padded = 0;
    input.piece_seed = piece_seed;
    input.state = piece_seed;
    input.ended = false;
    Recorder recorder;
    Outcome outcome;
    try {
        osm_lexer::Tokenizer tokenizer(&read);
        parse_osm<grammar>(recorder, tokenizer);
    } catch (const commons::FatalError& error) {
        outcome.failure = error.report();
        if (outcome.failure.empty()) broken("failure without a report");
    }
    outcome.log = std::move(recorder.log);
    return outcome;
}

inline std::uint32_t hash(const std::uint8_t* data, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

// The next input: its bytes, and for a few of them megabytes of spaces at a
// place taken from the hash, so that the bytes after them reach the
// tokenizer's buffer moves. Returns the hash, for piece seeds.
inline std::uint32_t start_input(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t h = hash(data, size);
    input.data = data;
    input.size = size;
    input.pad = 0;
    input.pad_at = size + 1;
    if (h % 32 == 0) {  // a few inputs only: the padding costs megabytes per parse
        input.pad_at = (h >> 5) % (size + 1);
        const std::size_t target = 2 * geo_base::INPUT_AREA_SIZE + (h >> 12) % 2048;
        input.pad = target > input.pad_at + 1024 ? target - input.pad_at - 1024 : 1;
    }
    return h;
}

// Stops the run when two parses of one input differ in failure or events.
inline void require_same(const Outcome& a, const Outcome& b, const char* a_name, const char* b_name) {
    if (a.failure != b.failure) {
        std::fprintf(stderr, "failure differs: %s [%s], %s [%s]\n", a_name, commons::one_line(a.failure).c_str(), b_name,
                     commons::one_line(b.failure).c_str());
        __builtin_trap();
    }
    if (a.log != b.log) {
        std::fprintf(stderr, "events differ between %s and %s\n", a_name, b_name);
        __builtin_trap();
    }
    // An accepted document ends with its closing tag, reported once.
    if (a.failure.empty() && (a.log.size() < 2 || a.log.compare(a.log.size() - 2, 2, "\nE") != 0))
        broken("accepted without on_osm_end");
}

}  // namespace osm_recording
