#pragma once
// Compressed OSM XML read in the process: the formats this build reads, and
// the decoder that hands a compressed file's bytes decompressed to the
// input stream, which reads them as it reads a plain file's.

#include <memory>
#include <string>
#include <string_view>

#include "streams/compressed_bytes.hpp"
#include "streams/foreign_input.hpp"

namespace streams {

// Whether this build has the library that reads the compression.
bool build_reads(Compression compression);
// Whether the file at path is a regular file that begins as a compressed
// file this build reads.
bool readable_compressed_file(const std::string& path);

// The decompressed bytes of the file open at fd, a regular file or a pipe,
// read from its start, of which `first_bytes` were read already. A decoder
// of its own threads for bzip2 (ParallelBzip2) and for a zstd file of several
// frames (ParallelZstd), one thread that decodes ahead of the reader for gzip
// and other zstd input, liblzma's threads for xz.
std::unique_ptr<DecodedInput> open_decoded_input(Compression compression, int fd, const std::string& path,
                                                 std::string_view first_bytes);

}  // namespace streams
