// A whole run of both clipping modes on an arbitrary document and a small
// fixed polygon, through real files and the program's own streams. A fatal
// error is a normal outcome. A run that succeeds must have written a document
// that the reader accepts again and that clips again without failure. The
// polygon given as GeoJSON must clip exactly as the polygon-filter file does.
// Many threads in tiny chunks must give what one thread gives: the output,
// or the failure and the bytes it left in the output file.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "clipping/chunk_pipeline.hpp"
#include "driver/run_modes.hpp"
#include "reader/osm_lexer.hpp"
#include "reader/osm_parser.hpp"
#include "support/fatal_error.hpp"
#include "scratch_files.hpp"

namespace {

using fuzz_scratch::scratch_dir;
using fuzz_scratch::write_file;

// Two rings, one a hole, with vertices on the 1e-7 grid of OSM coordinates
// and a vertical side, so nodes land inside, outside, on edges and vertices.
constexpr char polygon_text[] =
    "fuzz\n"
    "1\n"
    "   0.0E+00   0.0E+00\n"
    "   1.0E+01   0.0E+00\n"
    "   1.0E+01   1.0E+01\n"
    "   5.0000001E+00   1.2E+01\n"
    "   0.0E+00   1.0E+01\n"
    "END\n"
    "!2\n"
    "   4.0E+00   4.0E+00\n"
    "   6.0E+00   4.0E+00\n"
    "   6.0E+00   6.0E+00\n"
    "END\n"
    "END\n";
// The same points; the rings closed as the polygon-filter reader closes them.
constexpr char geojson_text[] =
    "{\"type\": \"Feature\", \"properties\": {\"name\": \"fuzz\"}, \"geometry\": {\"type\": \"Polygon\",\n"
    " \"coordinates\": [[[0.0E+00, 0.0E+00], [1.0E+01, 0.0E+00], [1.0E+01, 1.0E+01], [5.0000001E+00, 1.2E+01],\n"
    "   [0.0E+00, 1.0E+01], [0.0E+00, 0.0E+00]],\n"
    "  [[4.0E+00, 4.0E+00], [6.0E+00, 4.0E+00], [6.0E+00, 6.0E+00], [4.0E+00, 4.0E+00]]]}}\n";

struct Files {
    std::string dir, input, polygon, geojson, simple, complete, again;
};

std::string read_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

const Files& files() {
    // Never destroyed: the exit handler below still needs the folder name.
    static const Files& made = *[] {
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/vantrel-fuzz-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        Files* f = new Files{dir, dir + "/in.osm", dir + "/in.poly", dir + "/in.geojson", dir + "/simple.osm",
                             dir + "/complete.osm", dir + "/again.osm"};
        write_file(f->polygon, polygon_text, sizeof polygon_text - 1);
        write_file(f->geojson, geojson_text, sizeof geojson_text - 1);
        std::atexit([] { std::filesystem::remove_all(files().dir); });
        return f;
    }();
    return made;
}

// Accepts every event; only the reader's failures matter.
struct Ignore : support::HandlerBase {};

std::string document;
std::size_t document_pos = 0;
std::size_t read_document(char* destination, std::size_t max) {
    const std::size_t count = std::min(max, document.size() - document_pos);
    std::memcpy(destination, document.data() + document_pos, count);
    document_pos += count;
    return count;
}

[[noreturn]] void wrong(const char* mode, const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "%s clipping: %s %s\n", mode, what, detail.c_str());
    __builtin_trap();
}

// A written output is a whole document of the accepted form.
void check_output(const char* mode, const std::string& output) {
    document = output;
    document_pos = 0;
    if (document.size() < 6 || document.compare(document.size() - 6, 6, "</osm>") != 0)
        wrong(mode, "output does not end with </osm>");
    try {
        Ignore ignore;
        reader::Tokenizer tokenizer(&read_document);
        reader::parse_osm(ignore, tokenizer);
    } catch (const support::FatalError& error) {
        wrong(mode, "output is not accepted again:", support::one_line(error.report()));
    }
}

// A failed run leaves no file open: its input and output close as they go.
template <class Run>
bool run(Run&& clip) {
    try {
        clip();
        return true;
    } catch (const support::FatalError&) {
        return false;
    }
}

struct Outcome {
    std::string failure;  // the report; empty when the run is done
    std::string output;   // the output file's bytes, or what a failure left in it
    bool done() const { return failure.empty(); }
};

Outcome clip(bool complete, const std::string& polygon, const std::string& output,
             const clipping::Parallelism& parallelism) {
    ::unlink(output.c_str());
    Outcome outcome;
    try {
        if (complete)
            driver::run_complete(files().input, polygon, output, &parallelism);
        else
            driver::run_simple(files().input, polygon, output, &parallelism);
    } catch (const support::FatalError& error) {
        outcome.failure = error.report();
    }
    outcome.output = read_file(output);
    return outcome;
}

void expect_same(const char* mode, const Outcome& one, const Outcome& many, const clipping::Parallelism& parallelism) {
    const std::string threads = "with " + std::to_string(parallelism.threads) + " threads in chunks of " +
                                std::to_string(parallelism.chunk_bytes) + " bytes:";
    if (many.failure != one.failure)
        wrong(mode, "failures differ",
              threads + " \"" + support::one_line(one.failure) + "\" against \"" + support::one_line(many.failure) +
                  "\"");
    if (many.output != one.output)
        wrong(mode, one.done() ? "outputs differ" : "bytes left by the failure differ",
              threads + " " + std::to_string(one.output.size()) + " against " + std::to_string(many.output.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Files& f = files();
    write_file(f.input, data, size);
    const clipping::Parallelism one_thread{1};
    // Chunks of a few bytes start at nearly every line that starts an element;
    // every other input with the output written by a thread of its own.
    const clipping::Parallelism many_threads{3, 1 + size % 16, size % 2 == 0};

    const Outcome simple = clip(false, f.polygon, f.simple, one_thread);
    // The same output path: a failure may name it.
    expect_same("simple", simple, clip(false, f.polygon, f.simple, many_threads), many_threads);
    const Outcome from_geojson = clip(false, f.geojson, f.again, one_thread);
    if (from_geojson.done() != simple.done() || (simple.done() && from_geojson.output != simple.output))
        wrong("simple", "the GeoJSON polygon clips otherwise than its polygon-filter twin");
    if (simple.done()) {
        check_output("simple", simple.output);
        // Everything written was read and converted once already.
        if (!run([&] { driver::run_simple(f.simple, f.polygon, f.again); }))
            wrong("simple", "its own output fails to clip again");
    }
    const Outcome complete = clip(true, f.polygon, f.complete, one_thread);
    expect_same("complete", complete, clip(true, f.polygon, f.complete, many_threads), many_threads);
    if (complete.done()) {
        check_output("complete", complete.output);
        if (!run([&] { driver::run_simple(f.complete, f.polygon, f.again); }))
            wrong("complete", "its own output fails to clip again");
    }
    return 0;
}
