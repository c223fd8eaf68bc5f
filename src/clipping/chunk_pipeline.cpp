#include "clipping/chunk_pipeline.hpp"

#include <algorithm>
#include <cstring>

#include "support/block_scan.hpp"
#include "support/processors.hpp"

namespace clipping {

namespace {

// Past this many threads the ordering thread, which takes every chunk in
// order, would be the slowest part: more workers would only wait and hold
// their chunks' pages and records in memory (14 threads against 11: 0.90 to
// 0.96 of the time; more than 15 processors were not measured).
constexpr unsigned MOST_THREADS = 15;
constexpr unsigned WRITER_FROM_PROCESSORS = 8;
// From this many processors on, the writer, which waits most of the time,
// runs beside a reader on every processor; below, it takes a reader's place
// (12 processors: 0.96 of the time; on 8 it would cost the band 7%).
constexpr unsigned WRITER_BESIDE_READERS_FROM = 12;

bool starts_element_tag(const char* p, const char* end) {
    for (const char* name : {"node", "way", "relation"}) {
        const std::size_t length = std::strlen(name);
        if (static_cast<std::size_t>(end - p) <= length + 1 || std::memcmp(p + 1, name, length) != 0) continue;
        const char after = p[1 + length];
        if (after == ' ' || after == '\t' || after == '\n') return true;
    }
    return false;
}

}  // namespace

Parallelism parallelism_for(std::size_t bytes) {
    Parallelism parallelism;
    if (bytes < 8 * parallelism.chunk_bytes) return parallelism;
    const unsigned processors = support::usable_processors();
    if (processors == 0) return parallelism;
    // A thread of its own writes the output (band, 15 processors: 0.79 of
    // the time simple); on 4 the reader it takes costs more (1.2 times).
    parallelism.background_writer = processors >= WRITER_FROM_PROCESSORS;
    const unsigned readers =
        processors >= WRITER_BESIDE_READERS_FROM ? processors : processors - parallelism.background_writer;
    parallelism.threads = std::clamp(readers, 1u, MOST_THREADS);
    return parallelism;
}

const char* element_line_after(const char* from, const char* end) {
    const char* p = from;
    while (p < end) {
        const void* const line_end = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (line_end == nullptr) return end;
        p = static_cast<const char*>(line_end) + 1;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        if (p < end && *p == '<' && starts_element_tag(p, end)) return p;
    }
    return end;
}

bool plain_text(const char* begin, const char* end) {
    return begin >= end || support::block_scan::first_cr_or_sub(begin, static_cast<std::size_t>(end - begin)) == nullptr;
}

}  // namespace clipping
