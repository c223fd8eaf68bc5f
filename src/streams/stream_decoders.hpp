#pragma once
// The compression libraries' own streaming decoders, one call after the
// other on the thread that reads: every stream, member or frame of a file,
// in order. Each exists only in a build that has its library.

#include <memory>

#include "streams/compressed_bytes.hpp"

namespace streams {

#if defined(VANTREL_WITH_BZIP2)
// libbz2, stream after stream.
std::unique_ptr<DecodedInput> bzip2_stream_decoder(CompressedBytes bytes);
#endif
#if defined(VANTREL_WITH_ISAL) || defined(VANTREL_WITH_ZLIB)
// ISA-L's inflate where the build has it, else zlib's; member after member.
std::unique_ptr<DecodedInput> gzip_stream_decoder(CompressedBytes bytes);
#endif
#if defined(VANTREL_WITH_ZSTD)
// libzstd, frame after frame.
std::unique_ptr<DecodedInput> zstd_stream_decoder(CompressedBytes bytes);
#endif
#if defined(VANTREL_WITH_LZMA)
// liblzma's decoder on `threads` threads (one decodes in place), .xz stream
// after stream, within the memory xz -T0 allows itself.
std::unique_ptr<DecodedInput> xz_stream_decoder(CompressedBytes bytes, unsigned threads);
#endif

}  // namespace streams
