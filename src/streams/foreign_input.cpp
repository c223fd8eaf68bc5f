#include "streams/foreign_input.hpp"

#include <algorithm>

#include "support/fatal_error.hpp"

namespace streams {
namespace {

struct Format {
    std::string_view head;  // the file's first bytes
    std::string_view tail;  // and these at tail_at, if any
    std::size_t tail_at;
    const char* is;         // what the file is
    const char* suffix;     // its usual file name suffix
    const char* reader;     // the command that prints it as OSM XML; null for PBF
    Compression compression;
};

using namespace std::string_view_literals;

// PBF: a 4-byte big-endian length of the header below 64 KiB, then a
// BlobHeader whose type field holds "OSMHeader".
constexpr Format FORMATS[] = {
    {"\x1F\x8B"sv, {}, 0, "gzip-compressed", ".gz", "zcat", Compression::gzip},
    {"BZh"sv, {}, 0, "bzip2-compressed", ".bz2", "bzcat", Compression::bzip2},
    {"\xFD" "7zXZ\0"sv, {}, 0, "xz-compressed", ".xz", "xzcat", Compression::xz},
    {"\x28\xB5\x2F\xFD"sv, {}, 0, "zstd-compressed", ".zst", "zstdcat", Compression::zstd},
    // A skippable frame first, as pzstd writes it: the sizes of the frames.
    {"\x50\x2A\x4D\x18"sv, {}, 0, "zstd-compressed", ".zst", "zstdcat", Compression::zstd},
    {"\0\0"sv, "\x0A\x09OSMHeader"sv, 4, "an OSM PBF file", ".pbf", nullptr, Compression::none},
};

// Whether the bytes, as far as they go, hold `part` at `at`.
bool agrees(std::string_view bytes, std::size_t at, std::string_view part) {
    return bytes.size() <= at || part.starts_with(bytes.substr(at, part.size()));
}

bool may_be(const Format& format, std::string_view bytes) {
    return agrees(bytes, 0, format.head) && agrees(bytes, format.tail_at, format.tail);
}

bool is(const Format& format, std::string_view bytes) {
    const bool whole = bytes.size() >= std::max(format.head.size(), format.tail_at + format.tail.size());
    return whole && may_be(format, bytes);
}

// A name for the OSM XML made of the file: its own without the format's
// suffix, ending in .osm.
std::string plain_name(const std::string& path, std::string_view suffix) {
    const bool suffixed = path.size() > suffix.size() && path.ends_with(suffix);
    std::string name = path.substr(0, suffixed ? path.size() - suffix.size() : path.size());
    if (name == path || !name.ends_with(".osm")) name += ".osm";
    return name;
}

// The example names the file, or a usual name for it when it came through a pipe.
std::string remedy(const Format& format, const std::string& path, const RunCommand& command) {
    const std::string file = path == "/dev/stdin" ? "in.osm" + std::string(format.suffix) : path;
    const std::string plain = plain_name(file, format.suffix);
    if (format.reader == nullptr) return "convert it to OSM XML first, e.g. osmium cat " + file + " -o " + plain;
    const std::string reader = std::string(format.reader) + " " + file;
    if (command.complete)
        return "decompress it to a file first (complete mode reads its input twice), e.g. " + reader + " > " + plain;
    return "decompress it first, e.g. " + reader + " | vantrel /dev/stdin " + command.polygon +
           (command.output.empty() ? "" : " " + command.output);
}

}  // namespace

bool may_begin_foreign(std::string_view first_bytes) {
    for (const Format& format : FORMATS)
        if (may_be(format, first_bytes)) return true;
    return false;
}

void refuse_foreign(std::string_view first_bytes, const std::string& path, const RunCommand& command) {
    for (const Format& format : FORMATS)
        if (is(format, first_bytes)) support::fail(path + " is " + format.is + ": " + remedy(format, path, command));
}

Compression compression_of(std::string_view first_bytes) {
    for (const Format& format : FORMATS)
        if (is(format, first_bytes)) return format.compression;
    return Compression::none;
}

}  // namespace streams
