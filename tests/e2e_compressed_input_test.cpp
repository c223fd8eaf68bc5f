// Compressed OSM XML read in the process: the run on a compressed file is
// the run on the file it decompresses to, output bytes, lines and failures
// alike, in both modes, from a file and through a pipe. The compressed
// fixtures are made with the formats' own command-line tools.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path examples = fs::path(VANTREL_SOURCE_DIR) / "examples";
const fs::path clipping_fixtures = fs::path(VANTREL_SOURCE_DIR) / "tests" / "fixtures" / "clipping";

struct Format {
    const char* name;    // as the failures name it
    const char* tool;    // compresses standard input to standard output
    const char* suffix;
    bool read;           // by this build
};

const Format formats[] = {
#if defined(VANTREL_WITH_BZIP2)
    {"bzip2", "bzip2 -c", ".bz2", true},
#else
    {"bzip2", "bzip2 -c", ".bz2", false},
#endif
#if defined(VANTREL_WITH_ZLIB) || defined(VANTREL_WITH_ISAL)
    {"gzip", "gzip -c", ".gz", true},
#else
    {"gzip", "gzip -c", ".gz", false},
#endif
#if defined(VANTREL_WITH_ZSTD)
    {"zstd", "zstd -q -c", ".zst", true},
#else
    {"zstd", "zstd -q -c", ".zst", false},
#endif
#if defined(VANTREL_WITH_LZMA)
    {"xz", "xz -c", ".xz", true},
#else
    {"xz", "xz -c", ".xz", false},
#endif
};

class CompressedInput : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        const Format& format = GetParam();
        if (!format.read) GTEST_SKIP() << "this build does not read " << format.name << " (its library was not found)";
        const std::string tool = std::string(format.tool).substr(0, std::string(format.tool).find(' '));
        if (!have_command(tool)) GTEST_SKIP() << tool << " is not installed: no " << format.name << " fixtures";
    }

    // The bytes compressed by the format's tool.
    std::string compress(const std::string& plain) const {
        const std::string from = dir.write("plain", plain);
        const std::string to = dir.file("compressed");
        EXPECT_EQ(std::system((std::string(GetParam().tool) + " < '" + from + "' > '" + to + "'").c_str()), 0);
        return TempDir::read(to);
    }

    TempDir dir;
};

struct ClipRun {
    RunResult result;
    std::string output;  // the output file's bytes, or "(none)"
    std::string input;   // as the run was given it, and its failures name it
};

// `via`: "file", "pipe" (through standard input), "FIFO" (written by cat),
// "redirected" (/dev/stdin redirected from the file) or "one processor".
ClipRun clip(const std::string& in, const std::string& poly, const std::string& out, bool complete,
         const std::string& via = "file", const std::string& piped = "") {
    fs::remove(out);
    const std::string fifo = in + ".fifo";
    const bool through_stdin = via == "pipe" || via == "redirected";
    std::vector<std::string> args{through_stdin ? "/dev/stdin" : via == "FIFO" ? fifo : in, poly, out};
    if (complete) args.push_back("complete");
    ClipRun run;
    run.input = args[0];
    if (via == "one processor") {
        args.insert(args.begin(), {"-c", "0", VANTREL_BINARY});
        run.result = run_program("taskset", args);
    } else if (via == "FIFO" || via == "redirected") {
        fs::remove(fifo);
        if (via == "FIFO") {
            EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        }
        const std::string script = via == "FIFO" ? "cat \"$0\" > \"$1\" 2>/dev/null & shift; exec \"$@\""
                                                 : "shift; exec \"$@\" < \"$0\"";
        args.insert(args.begin(), {"-c", script, in, fifo, VANTREL_BINARY});
        run.result = run_program("sh", args);
        if (via == "FIFO") ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));  // frees a writer left waiting
        fs::remove(fifo);
    } else {
        run.result = run_vantrel(args, piped);
    }
    run.output = fs::exists(out) ? TempDir::read(out) : "(none)";
    return run;
}

// The same run, its failure at the same place of the same line, but for
// the name of the input it gives.
void expect_same(const ClipRun& compressed, const ClipRun& plain) {
    EXPECT_EQ(compressed.result.exit_status, plain.result.exit_status);
    EXPECT_EQ(compressed.result.out, plain.result.out);
    std::string err = compressed.result.err;
    for (std::size_t at = err.find(compressed.input); at != std::string::npos;
         at = err.find(compressed.input, at + plain.input.size()))
        err.replace(at, compressed.input.size(), plain.input);
    EXPECT_EQ(err, plain.result.err);
    EXPECT_EQ(compressed.output, plain.output);
}

std::string fixture(const fs::path& path) { return TempDir::read(path.string()); }

// A document that clips, one with CR LF line ends (text mode applies to the
// decompressed bytes), and one cut short in an element (a syntax error).
TEST_P(CompressedInput, RunsAsOnTheDecompressedFile) {
    const std::string town = fixture(examples / "town.osm");
    struct Case {
        const char* what;
        std::string document;
        fs::path poly;
    };
    const Case cases[] = {
        {"town", town, examples / "town.poly"},
        {"CR LF", fixture(clipping_fixtures / "crlf_line_ends" / "in.osm"), clipping_fixtures / "crlf_line_ends" / "poly"},
        {"cut short", town.substr(0, town.size() / 2), examples / "town.poly"},
    };
    const bool taskset = have_command("taskset");
    for (const Case& c : cases) {
        const std::string plain = dir.write("in.osm", c.document);
        const std::string compressed_bytes = compress(c.document);
        const std::string compressed = dir.write(std::string("in.osm") + GetParam().suffix, compressed_bytes);
        const std::string out = dir.file("out.osm");
        for (const bool complete : {false, true}) {
            const ClipRun expected = clip(plain, c.poly.string(), out, complete);
            for (const char* via : {"file", "pipe", "FIFO", "redirected", "one processor"}) {
                // A pipe and a FIFO are refused in complete mode, as a plain one is.
                if (complete && (std::string(via) == "pipe" || std::string(via) == "FIFO")) continue;
                if (!taskset && std::string(via) == "one processor") continue;
                SCOPED_TRACE(std::string(c.what) + ", " + (complete ? "complete" : "simple") + ", " + via);
                expect_same(clip(compressed, c.poly.string(), out, complete, via, compressed_bytes), expected);
            }
        }
    }
}

// Streams (members, frames) one after the other read as one document, as
// parallel compressors write them; one that holds nothing reads as an empty file.
TEST_P(CompressedInput, ReadsStreamAfterStreamAndEmptyStreams) {
    const std::string town = fixture(examples / "town.osm");
    const std::string poly = (examples / "town.poly").string();
    const std::string out = dir.file("out.osm");
    const std::string third = town.substr(0, town.size() / 3);
    const std::string rest = town.substr(third.size());
    const std::string streams = compress(third) + compress("") + compress(rest.substr(0, 1000)) + compress(rest.substr(1000));
    const std::string in = dir.write("streams.osm" + std::string(GetParam().suffix), streams);
    const std::string empty = dir.write("empty.osm" + std::string(GetParam().suffix), compress(""));
    const std::string plain_empty = dir.write("empty.osm", "");
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        expect_same(clip(in, poly, out, complete), clip(dir.write("in.osm", town), poly, out, complete));
        expect_same(clip(empty, poly, out, complete), clip(plain_empty, poly, out, complete));
    }
}

// A file cut short or damaged fails with one line that names it and where
// its data went wrong, also past the end of the document; no output is left,
// as after any failure.
TEST_P(CompressedInput, TruncatedAndCorruptFilesFailNamingTheOffset) {
    const std::string town = fixture(examples / "town.osm");
    const std::string poly = (examples / "town.poly").string();
    const std::string out = dir.file("out.osm");
    const std::string whole = compress(town);
    const std::string truncated = dir.write("cut.osm" + std::string(GetParam().suffix), whole.substr(0, whole.size() / 2));
    const std::string tail_cut = dir.write("tail.osm" + std::string(GetParam().suffix), whole.substr(0, whole.size() - 4));
    std::string damaged = whole;
    for (std::size_t at = damaged.size() / 2; at < damaged.size() / 2 + 8; ++at) damaged[at] = static_cast<char>(~damaged[at]);
    const std::string corrupt = dir.write("bad.osm" + std::string(GetParam().suffix), damaged);
    const std::string format = GetParam().name;
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        const std::string no_output = "(none)";
        for (const std::string& cut : {truncated, tail_cut}) {
            const ClipRun run = clip(cut, poly, out, complete);
            EXPECT_EQ(run.result.exit_status, 2);
            EXPECT_EQ(run.result.err, "Fatal error: exception Failure(\"" + cut + ": " + format +
                                          " data truncated at compressed byte " + std::to_string(fs::file_size(cut)) + "\")\n");
            EXPECT_EQ(run.output, no_output);
        }
        const ClipRun run = clip(corrupt, poly, out, complete);
        EXPECT_EQ(run.result.exit_status, 2);
        EXPECT_EQ(run.result.err.rfind("Fatal error: exception Failure(\"" + corrupt + ": corrupt " + format +
                                       " data at compressed byte ", 0), 0u) << run.result.err;
        EXPECT_EQ(run.output, no_output);
    }
}

#if defined(VANTREL_WITH_ZSTD)
// A zstd file of many frames is decoded a frame on each worker: the run is
// the run on the plain file, and a frame damaged or cut short fails with
// the line of the one-thread decoder (one processor). The first frame is a
// skippable one, as pzstd writes it.
TEST(ZstdFrames, DecodeOnWorkersAsOnOneThread) {
    if (!have_command("zstd") || !have_command("taskset")) GTEST_SKIP() << "zstd or taskset is not installed";
    TempDir dir;
    const std::string town = fixture(examples / "town.osm");
    const std::string poly = (examples / "town.poly").string();
    const std::string out = dir.file("out.osm");
    std::string frames = std::string("\x50\x2A\x4D\x18\x04\0\0\0", 8) + "size";
    std::vector<std::size_t> frame_starts;
    for (std::size_t at = 0; at < town.size(); at += 4000) {
        const std::string piece = dir.write("piece", town.substr(at, 4000));
        const std::string frame = dir.file("frame");
        ASSERT_EQ(std::system(("zstd -q -c < '" + piece + "' > '" + frame + "'").c_str()), 0);
        frame_starts.push_back(frames.size());
        frames += TempDir::read(frame);
    }
    ASSERT_GT(frame_starts.size(), 8u);
    const std::string plain = dir.write("in.osm", town);
    const std::string whole = dir.write("frames.osm.zst", frames);
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        expect_same(clip(whole, poly, out, complete), clip(plain, poly, out, complete));
    }
    std::string damaged = frames;
    for (std::size_t at = frame_starts[5] + 40; at < frame_starts[5] + 48; ++at) damaged[at] = static_cast<char>(~damaged[at]);
    const std::string corrupt = dir.write("bad.osm.zst", damaged);
    const std::string cut = dir.write("cut.osm.zst", frames.substr(0, frame_starts[6] + 100));
    for (const std::string& broken : {corrupt, cut}) {
        SCOPED_TRACE(broken);
        const ClipRun on_workers = clip(broken, poly, out, false);
        EXPECT_EQ(on_workers.result.exit_status, 2);
        EXPECT_NE(on_workers.result.err.find("zstd data"), std::string::npos) << on_workers.result.err;
        expect_same(on_workers, clip(broken, poly, out, false, "one processor"));
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Formats, CompressedInput, ::testing::ValuesIn(formats),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

}  // namespace
