#pragma once
// Files of other common formats given in place of OSM XML: compressed OSM XML
// and OSM PBF. Told by their first bytes, so that the failure can say what the
// file is and how to make OSM XML of it.

#include <cstddef>
#include <string>
#include <string_view>

namespace streams {

// The command that was run, for the failure to show one that works.
struct RunCommand {
    std::string polygon = "in.poly";
    std::string output = "out.osm";
    bool complete = false;
};

enum class Compression { none, gzip, bzip2, xz, zstd };

// As many first bytes as it takes to tell every format.
inline constexpr std::size_t SIGNATURE_BYTES = 15;

// Whether the first bytes, fewer than SIGNATURE_BYTES, may still turn out to
// begin a format's signature.
bool may_begin_foreign(std::string_view first_bytes);
// The compression whose signature the first bytes begin with, if any.
Compression compression_of(std::string_view first_bytes);
// Fails when the first bytes of the file at `path` begin a format's signature.
void refuse_foreign(std::string_view first_bytes, const std::string& path, const RunCommand& command);

}  // namespace streams
