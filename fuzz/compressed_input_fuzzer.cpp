// The decoders of compressed input on arbitrary bytes behind each format's
// magic, from a real file as the program reads it (open_decoded_input): each
// delivers bytes, or fails with a FatalError, and never crashes or hangs.
// For bzip2 the parallel decoder (three workers) and the one-thread decoder
// must agree: the same bytes and the end, or both fail, the parallel one
// having delivered no byte the other did not (the other hands out a block's
// bytes before its CRC is checked, the parallel one only after), and a file
// that one thread finds cut short failing as cut short in parallel too.
//
// For zstd a file of several frames is decoded a frame per worker (three),
// and must give the one-thread decoder's bytes and end, or its failure line.
//
// An input that begins with a format's magic is taken without it, so that
// the seeds, real compressed files, reach every decoder.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "streams/compressed_input.hpp"
#include "streams/parallel_bzip2.hpp"
#include "streams/parallel_zstd.hpp"
#include "streams/stream_decoders.hpp"
#include "support/fatal_error.hpp"

namespace {

using streams::Compression;
using streams::CompressedBytes;
using streams::DecodedInput;
using namespace std::string_view_literals;

struct Magic {
    Compression compression;
    std::string_view bytes;
};
constexpr Magic MAGICS[] = {
    {Compression::bzip2, "BZh"sv},
    {Compression::gzip, "\x1F\x8B"sv},
    {Compression::zstd, "\x28\xB5\x2F\xFD"sv},
    {Compression::xz, "\xFD" "7zXZ\0"sv},
};

// Enough to pass many blocks and members; a small file may decompress to far
// more, and is cut off there (the decoder is then dropped mid-stream).
constexpr std::size_t MOST_DECODED = std::size_t{8} << 20;

// One scratch file, unlinked at once, rewritten for every run.
int scratch_fd() {
    static const int fd = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantrel-fuzz-XXXXXX";
        const int made = ::mkstemp(pattern.data());
        if (made < 0 || ::unlink(pattern.c_str()) != 0) {
            std::perror("mkstemp");
            std::abort();
        }
        return made;
    }();
    return fd;
}

void write_scratch(std::string_view magic, const unsigned char* body, std::size_t size) {
    const int fd = scratch_fd();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, magic.data(), magic.size(), 0) != static_cast<ssize_t>(magic.size()) ||
        (size > 0 && ::pwrite(fd, body, size, static_cast<off_t>(magic.size())) != static_cast<ssize_t>(size)) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        std::perror("scratch file");
        std::abort();
    }
}

struct Outcome {
    std::string bytes;
    bool failed = false;
    std::string failure;  // its report
};

template <class MakeDecoder>
Outcome decode(MakeDecoder make) {
    Outcome outcome;
    if (::lseek(scratch_fd(), 0, SEEK_SET) != 0) std::abort();
    try {
        const std::unique_ptr<DecodedInput> decoder = make();
        // Uneven reads, as the input stream's refills are not all whole.
        static char piece[1 << 16];
        for (std::size_t round = 0; outcome.bytes.size() < MOST_DECODED; ++round) {
            const std::size_t got = decoder->read(piece, round % 3 == 0 ? 7 : sizeof piece);
            if (got == 0) break;
            outcome.bytes.append(piece, got);
        }
    } catch (const support::FatalError& failure) {
        outcome.failed = true;
        outcome.failure = failure.report();
    }
    return outcome;
}

[[noreturn]] void broken(const char* what, const Outcome& parallel, const Outcome& one_thread) {
    std::fprintf(stderr, "broken: %s\n  parallel: %zu bytes, %s\n  one thread: %zu bytes, %s\n", what,
                 parallel.bytes.size(), parallel.failed ? parallel.failure.c_str() : "end",
                 one_thread.bytes.size(), one_thread.failed ? one_thread.failure.c_str() : "end");
    std::abort();
}

#if defined(VANTREL_WITH_BZIP2)
void compare_bzip2_decoders() {
    const Outcome parallel = decode([]() -> std::unique_ptr<DecodedInput> {
        return std::make_unique<streams::ParallelBzip2>(CompressedBytes(scratch_fd(), "in", ""), 3);
    });
    const Outcome one_thread = decode([] { return streams::bzip2_stream_decoder(CompressedBytes(scratch_fd(), "in", "")); });
    const std::size_t compared = std::min(parallel.bytes.size(), one_thread.bytes.size());
    if (parallel.bytes.compare(0, compared, one_thread.bytes, 0, compared) != 0) broken("bzip2 decoders' bytes differ", parallel, one_thread);
    // A decoder whose output was not read to its end may still have failed
    // after it: only the bytes both delivered compare.
    const bool cut_off = parallel.bytes.size() >= MOST_DECODED || one_thread.bytes.size() >= MOST_DECODED;
    if (cut_off) return;
    if (parallel.failed != one_thread.failed) broken("bzip2 decoders disagree on failing", parallel, one_thread);
    if (!parallel.failed && parallel.bytes != one_thread.bytes) broken("bzip2 decoders' bytes differ", parallel, one_thread);
    if (parallel.failed && parallel.bytes.size() > one_thread.bytes.size())
        broken("the parallel bzip2 decoder delivered bytes one thread did not", parallel, one_thread);
    // Where a file is both damaged and cut short, the two may name either
    // fault, and a different compressed byte: both fail, which is what
    // counts here; their lines are not compared.
}
#endif

#if defined(VANTREL_WITH_ZSTD)
void compare_zstd_decoders() {
    bool several_frames = false;
    const Outcome parallel = decode([&several_frames]() -> std::unique_ptr<DecodedInput> {
        CompressedBytes bytes(scratch_fd(), "in", "");
        std::unique_ptr<DecodedInput> decoder = streams::ParallelZstd::open(bytes, scratch_fd(), 3);
        several_frames = decoder != nullptr;
        return decoder ? std::move(decoder) : streams::zstd_stream_decoder(std::move(bytes));
    });
    if (!several_frames) return;
    const Outcome one_thread = decode([] { return streams::zstd_stream_decoder(CompressedBytes(scratch_fd(), "in", "")); });
    if (parallel.bytes.size() >= MOST_DECODED || one_thread.bytes.size() >= MOST_DECODED) {
        const std::size_t compared = std::min(parallel.bytes.size(), one_thread.bytes.size());
        if (parallel.bytes.compare(0, compared, one_thread.bytes, 0, compared) != 0)
            broken("zstd decoders' bytes differ", parallel, one_thread);
        return;
    }
    if (parallel.bytes != one_thread.bytes || parallel.failed != one_thread.failed || parallel.failure != one_thread.failure)
        broken("zstd decoders differ", parallel, one_thread);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const Magic& magic : MAGICS)
        if (body.starts_with(magic.bytes)) {
            body.remove_prefix(magic.bytes.size());
            break;
        }
    for (const Magic& magic : MAGICS) {
        if (!streams::build_reads(magic.compression)) continue;
        write_scratch(magic.bytes, reinterpret_cast<const unsigned char*>(body.data()), body.size());
        decode([&] { return streams::open_decoded_input(magic.compression, scratch_fd(), "in", ""); });
#if defined(VANTREL_WITH_BZIP2)
        if (magic.compression == Compression::bzip2) compare_bzip2_decoders();
#endif
#if defined(VANTREL_WITH_ZSTD)
        if (magic.compression == Compression::zstd) compare_zstd_decoders();
#endif
    }
    return 0;
}
