#pragma once
// What the reader fuzz targets and the grammar agreement test share: a
// handler that logs every event with its texts and checks each record's
// shape, and an input handed to the tokenizer in each of its three ways: by
// a reader function in whole pieces or in small uneven ones, read in place
// from a file a window at a time, or mapped and read as one fixed range, in
// chunks as the workers read it. `disagreement` holds the plain grammar and
// the fast one to the same events and failure in every way, skipping too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "reader/osm_lexer.hpp"
#include "reader/osm_parser.hpp"
#include "streams/geo_base.hpp"
#include "support/fatal_error.hpp"
#include "support/mapped_file.hpp"

namespace osm_recording {

using namespace reader;

[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "broken record: %s\n", what);
    __builtin_trap();
}

inline bool is_name(std::string_view text) {
    if (text.empty() || !reader::chars::is(text[0], reader::chars::NAME_START)) return false;
    for (char c : text)
        if (!reader::chars::is(c, reader::chars::NAME)) return false;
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
    // Each object delivered: its kind, the value of its first attribute when
    // that is its id (else empty), and where its event lies in the log.
    struct Delivered {
        ObjectKind kind;
        std::string first_id;
        std::size_t from, to;
    };
    std::vector<Delivered> delivered;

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
        const std::size_t from = log.size();
        event('N');
        object_attributes(attributes, true);
        for (const EmptyElement& tag : tags) empty_element(tag);
        deliver(ObjectKind::Node, attributes.front(), from);
    }
    void on_way(ObjectAttributes attributes, std::span<const WayChild> children) {
        const std::size_t from = log.size();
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
        deliver(ObjectKind::Way, attributes.back(), from);  // attributes come last first
    }
    void on_relation(ObjectAttributes attributes, std::span<const RelationChild> children) {
        const std::size_t from = log.size();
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
        deliver(ObjectKind::Relation, attributes.back(), from);
    }

protected:
    void event(char kind) { log += '\n', log += kind; }
    void text(std::string_view tag, std::string_view value) {
        log += tag;
        log += std::to_string(value.size());
        log += ':';
        log += value;
    }

private:
    void deliver(ObjectKind kind, const ObjectAttribute& first, std::size_t from) {
        const bool by_id = first.kind == ObjectAttribute::Kind::Id;
        delivered.push_back(Delivered{kind, by_id ? std::string(first.value) : std::string(), from, log.size()});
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
    std::vector<Recorder::Delivered> delivered;
};

// What `run` hands to the recorder, and the failure it ends in, if any.
template <class Run>
Outcome outcome_of(Recorder& recorder, Run run) {
    Outcome outcome;
    try {
        run();
    } catch (const support::FatalError& error) {
        outcome.failure = error.report();
        if (outcome.failure.empty()) broken("failure without a report");
    }
    outcome.log = std::move(recorder.log);
    outcome.delivered = std::move(recorder.delivered);
    return outcome;
}

// Parses the input with the grammar given, through the reader function, cut
// into pieces by the seed.
template <Grammar grammar, class Handler = Recorder>
Outcome parse(std::uint32_t piece_seed, Handler recorder = {}) {
    input.pos = 0;
    input.padded = 0;
    input.piece_seed = piece_seed;
    input.state = piece_seed;
    input.ended = false;
    return outcome_of(recorder, [&] {
        reader::Tokenizer tokenizer(&read);
        parse_osm<grammar>(recorder, tokenizer);
    });
}

inline std::uint32_t hash(const std::uint8_t* data, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}
// The next input: its bytes, and for a few of them, unless `padded` is
// false, megabytes of spaces at a place taken from the hash, so that the
// bytes after them reach the tokenizer's buffer moves. Returns the hash, for
// piece seeds.
inline std::uint32_t start_input(const std::uint8_t* data, std::size_t size, bool padded = true) {
    const std::uint32_t h = hash(data, size);
    input.data = data;
    input.size = size;
    input.pad = 0;
    input.pad_at = size + 1;
    if (padded && h % 32 == 0) {  // a few inputs only: the padding costs megabytes per parse
        input.pad_at = (h >> 5) % (size + 1);
        const std::size_t target = 2 * streams::INPUT_AREA_SIZE + (h >> 12) % 2048;
        input.pad = target > input.pad_at + 1024 ? target - input.pad_at - 1024 : 1;
    }
    return h;
}

// A file of this process's own for the input, in TMPDIR, removed at exit:
// the tokenizer reads a file in place or as a mapped range.
inline const std::string& scratch_file() {
    static const std::string path = [] {
        const char* const folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/vantrel-osm-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) broken("no scratch file");
        ::close(fd);
        static const std::string removed_at_exit = pattern;
        std::atexit([] { ::unlink(removed_at_exit.c_str()); });
        return pattern;
    }();
    return path;
}

// The input's bytes, without the padding, as the scratch file.
inline void write_scratch_file() {
    const int fd = ::open(scratch_file().c_str(), O_WRONLY | O_TRUNC);
    std::size_t written = 0;
    while (fd >= 0 && written < input.size) {
        const ssize_t n = ::write(fd, input.data + written, input.size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    if (fd < 0 || written != input.size) broken("scratch file not written");
    ::close(fd);
}

// The scratch file read in place, `window` bytes at a time: as a run reads
// an uncompressed file in text mode, CR and 0x1A handled by its stream.
template <Grammar grammar>
Outcome parse_in_place(std::size_t window) {
    Recorder recorder;
    return outcome_of(recorder, [&] {
        streams::InputSource source = streams::set_input(scratch_file());
        reader::Tokenizer tokenizer(source, window);
        parse_osm<grammar>(recorder, tokenizer);
    });
}

// The scratch file mapped and read as one fixed range, as the workers read
// it: the head, then by a tokenizer moved to the first construct the
// constructs before the byte at `cut`, then the rest. An empty file, which
// is not mapped, fails alike for both grammars.
template <Grammar grammar, class Handler = Recorder>
Outcome parse_fixed_range(std::size_t cut, Handler recorder = {}) {
    return outcome_of(recorder, [&] {
        const int fd = ::open(scratch_file().c_str(), O_RDONLY);
        const support::MappedFile mapped(fd, scratch_file());
        ::close(fd);
        if (mapped.data() == nullptr) throw support::FatalError("the empty file is not mapped");
        reader::Tokenizer head_tokenizer(mapped);
        Parser<Handler, grammar> head(recorder, head_tokenizer);
        head.read_head();
        reader::Tokenizer tokenizer(mapped);
        tokenizer.move_to(head.next_construct());
        Parser<Handler, grammar> chunk(recorder, tokenizer);
        chunk.read_constructs_before(mapped.data() + std::min(cut, mapped.size()));
        chunk.read_rest();
    });
}

// An object by its kind and the value of its first attribute, its id.
using ObjectKey = std::pair<ObjectKind, std::string>;

// Lets the objects of `chosen` pass unread, logging a mark in place of each
// and noting it in `skipped`.
class Skipper : public Recorder {
public:
    Skipper(const std::set<ObjectKey>& chosen, std::set<ObjectKey>& skipped) : chosen_(&chosen), skipped_(&skipped) {}
    bool skips(ObjectKind kind, std::string_view id) {
        ObjectKey key{kind, std::string(id)};
        if (!chosen_->contains(key)) return false;
        skip_mark(log, key);
        skipped_->insert(std::move(key));
        return true;
    }
    static void skip_mark(std::string& to, const ObjectKey& key) {
        to += "\nS";
        to += static_cast<char>('0' + static_cast<int>(key.first));
        to += key.second;
    }

private:
    const std::set<ObjectKey>* chosen_;
    std::set<ObjectKey>* skipped_;
};
static_assert(SkippingHandler<Skipper>);

// The objects of an accepted document that a later pass may let pass: about
// half of those whose first attribute is an id that no other object of their
// kind starts with. None for a document that failed: skipping steps over
// objects read before without failure, and would step over the failure.
inline std::set<ObjectKey> objects_to_skip(const Outcome& plain, std::uint32_t seed) {
    if (!plain.failure.empty()) return {};
    std::map<ObjectKey, std::size_t> counts;
    for (const Recorder::Delivered& object : plain.delivered)
        if (!object.first_id.empty()) ++counts[{object.kind, object.first_id}];
    std::set<ObjectKey> chosen;
    for (const auto& [key, count] : counts) {
        const auto* const id = reinterpret_cast<const std::uint8_t*>(key.second.data());
        if (count == 1 && ((hash(id, key.second.size()) ^ seed) & 2) != 0) chosen.insert(key);
    }
    return chosen;
}

// The accepted document's outcome with the event of each object skipped
// replaced by its mark.
inline Outcome with_skips(Outcome accepted, const std::set<ObjectKey>& skipped) {
    std::string log;
    std::size_t copied = 0;
    for (const Recorder::Delivered& object : accepted.delivered) {
        const ObjectKey key{object.kind, object.first_id};
        if (object.first_id.empty() || !skipped.contains(key)) continue;
        log.append(accepted.log, copied, object.from - copied);
        Skipper::skip_mark(log, key);
        copied = object.to;
    }
    log.append(accepted.log, copied);
    accepted.log = std::move(log);
    return accepted;
}

// What differs between two parses of one input, in failure or events; empty
// when nothing does.
inline std::string difference(const Outcome& a, const Outcome& b, const char* a_name, const char* b_name) {
    if (a.failure != b.failure)
        return std::string("failure differs: ") + a_name + " [" + support::one_line(a.failure) + "], " + b_name + " [" +
               support::one_line(b.failure) + "]";
    if (a.log != b.log) return std::string("events differ between ") + a_name + " and " + b_name;
    // An accepted document ends with its closing tag, reported once.
    if (a.failure.empty() && (a.log.size() < 2 || a.log.compare(a.log.size() - 2, 2, "\nE") != 0))
        broken("accepted without on_osm_end");
    return {};
}

// Stops the run when two parses of one input differ in failure or events.
inline void require_same(const Outcome& a, const Outcome& b, const char* a_name, const char* b_name) {
    if (const std::string differs = difference(a, b, a_name, b_name); !differs.empty()) {
        std::fprintf(stderr, "%s\n", differs.c_str());
        __builtin_trap();
    }
}

// The plain grammar against the fast one on the input started, each way the
// tokenizer takes its bytes: the first difference, or empty.
inline std::string disagreement(std::uint32_t h) {
    const Outcome plain = parse<Grammar::Plain>(h | 1);
    std::string differs = difference(plain, parse<Grammar::Fast>(0), "plain grammar", "fast grammar in whole pieces");
    if (differs.empty())
        differs = difference(plain, parse<Grammar::Fast>((h * 2654435761u) | 1), "plain grammar",
                             "fast grammar in small pieces");
    if (const std::set<ObjectKey> chosen = objects_to_skip(plain, h); differs.empty() && !chosen.empty()) {
        std::set<ObjectKey> skipped;
        const Outcome skipping = parse<Grammar::Fast>((h * 40503u) | 1, Skipper(chosen, skipped));
        differs = difference(with_skips(plain, skipped), skipping, "plain grammar", "fast grammar skipping, in small pieces");
    }
    if (!differs.empty()) return differs;
    write_scratch_file();
    const std::size_t window = 1 + (h >> 7) % 300;
    const Outcome plain_in_place = parse_in_place<Grammar::Plain>(window);
    differs = difference(plain_in_place, parse_in_place<Grammar::Fast>(window), "plain grammar in place",
                         "fast grammar in place");
    if (!differs.empty()) return differs;
    const std::size_t cut = (h >> 3) % (input.size + 1);
    const Outcome plain_range = parse_fixed_range<Grammar::Plain>(cut);
    differs = difference(plain_range, parse_fixed_range<Grammar::Fast>(input.size - cut), "plain grammar in a range",
                         "fast grammar in a range");
    // The three ways read the same bytes, and so give the same events, where
    // the reader function got no spaces added and text mode finds nothing to
    // change: no CR, no 0x1A, and a first '<' that no compressed file has. A
    // failure read from a file names its place, one through the reader
    // function does not: only whether each fails must agree.
    const std::string_view bytes(reinterpret_cast<const char*>(input.data), input.size);
    const bool same_bytes = input.pad == 0 && !bytes.empty() && bytes[0] == '<';
    auto same_events = [&plain](const Outcome& other, const char* name) -> std::string {
        if (other.log == plain.log && other.failure.empty() == plain.failure.empty()) return {};
        return std::string("events or acceptance differ between the plain grammar and the plain grammar ") + name;
    };
    if (differs.empty() && same_bytes) differs = same_events(plain_range, "in a range");
    if (differs.empty() && same_bytes && bytes.find_first_of("\r\x1A") == std::string_view::npos)
        differs = same_events(plain_in_place, "in place");
    if (const std::set<ObjectKey> chosen = objects_to_skip(plain_range, h); differs.empty() && !chosen.empty()) {
        std::set<ObjectKey> skipped;
        const Outcome skipping = parse_fixed_range<Grammar::Fast>(cut, Skipper(chosen, skipped));
        differs = difference(with_skips(plain_range, skipped), skipping, "plain grammar in a range",
                             "fast grammar skipping in a range");
    }
    return differs;
}

}  // namespace osm_recording
