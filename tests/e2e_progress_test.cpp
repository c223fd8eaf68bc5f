// The progress line: drawn on a terminal while a large input is read, erased
// before the completion or failure line, never where standard error is not a
// terminal.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Spans 0 to 10 on both axes, so the large input's nodes at 50.000001 fall outside.
const std::string square = "square\n1\n0 0\n10 0\n10 10\n0 10\nEND\nEND\n";
// Carriage return to column one, then the terminal sequence that clears to the end of the line.
const std::string erase = "\r\033[K";
// Kept as a constant because its length also tells the failure case how many bytes to cut off.
const std::string closing = "</osm>\n";

// Just over 256 MiB of nodes outside the polygon, written a MiB at a time.
std::string write_large_input(const TempDir& dir) {
    const std::string path = dir.file("large.osm");
    // 47 bytes a line, so the loop below stops at 22311 lines, or 1048617 bytes, 41 more than a
    // MiB.
    const std::string node = "<node id='1' lat='50.000001' lon='50.000001'/>\n";
    std::string mebibyte;
    while (mebibyte.size() < (1u << 20)) mebibyte += node;
    std::ofstream out(path, std::ios::binary);
    out << "<?xml version='1.0'?>\n<osm>\n";
    for (int i = 0; i < 256; ++i) out << mebibyte;
    out << closing;
    return path;
}

// Each call rewrites in.poly and names the same out.osm, so runs sharing a directory follow one
// another.
std::vector<std::string> clip_args(const TempDir& dir, const std::string& in, bool complete) {
    std::vector<std::string> args{in, dir.write("in.poly", square), dir.file("out.osm")};
    if (complete) args.push_back("complete");
    return args;
}

TEST(E2eProgress, DrawnAndErasedOnATerminal) {
    TempDir dir;
    const std::string in = write_large_input(dir);
    struct Case {
        bool complete;
        std::vector<std::string> passes;
        const char* done;
    };
    const Case cases[] = {{false, {"simple"}, "Simple clipping done.\n"},
                          {true, {"pass 1 of 2", "pass 2 of 2"}, "Clipping with complete objects done.\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.complete ? "complete" : "simple");
        const RunResult run = run_vantrel_at_terminal(clip_args(dir, in, c.complete));
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, c.done);
        for (const std::string& pass : c.passes) {
            const std::size_t drawn = run.err.find("\r" + pass + ":   ");
            EXPECT_NE(drawn, std::string::npos) << pass << " in " << run.err;
            EXPECT_LT(drawn, run.err.find(erase, drawn)) << pass << " erased";
        }
        EXPECT_NE(run.err.find("% of 268 MB"), std::string::npos) << run.err;
        EXPECT_TRUE(run.err.ends_with(erase)) << run.err;
        EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
    }
    // A failure while reading: the line goes before the failure line comes.
    fs::resize_file(in, fs::file_size(in) - closing.size());
    const RunResult failed = run_vantrel_at_terminal(clip_args(dir, in, false));
    EXPECT_EQ(failed.exit_status, 2);
    EXPECT_EQ(failed.out, "Parse error: syntax error\n");
    EXPECT_TRUE(failed.err.starts_with("\rsimple:")) << failed.err;
    EXPECT_NE(failed.err.find(erase + "Fatal error: exception Parse_error(\"" + in + ":"), std::string::npos) << failed.err;
}

TEST(E2eProgress, AbsentWithoutATerminalOrForASmallInput) {
    TempDir dir;
    const std::string large = write_large_input(dir);
    const std::string small = dir.write("small.osm", "<?xml version='1.0'?>\n<osm>\n</osm>\n");
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        // The same input does draw at a terminal, so its size cannot explain the silence here.
        const RunResult piped = run_vantrel(clip_args(dir, large, complete));
        EXPECT_EQ(piped.exit_status, 0);
        EXPECT_EQ(piped.err, "");
        // The reverse case: a terminal is there, but the input is only a few bytes.
        const RunResult small_run = run_vantrel_at_terminal(clip_args(dir, small, complete));
        EXPECT_EQ(small_run.exit_status, 0);
        EXPECT_EQ(small_run.err, "");
    }
}

// The text of each drawing of the line: what comes between a return and the
// erase to the end of the line.
std::vector<std::string> drawn_texts(const std::string& err) {
    std::vector<std::string> texts;
    for (std::size_t at = err.find('\r'); at != std::string::npos; at = err.find('\r', at + 1)) {
        const std::size_t end = err.find("\033[K", at);
        if (end == std::string::npos) break;
        if (end > at + 1) texts.push_back(err.substr(at + 1, end - at - 1));
    }
    return texts;
}

// On a narrow terminal the line is cut so that it never wraps; an input from
// a pipe shows the bytes read, having no length to show a share of.
TEST(E2eProgress, CutToTheTerminalAndWithoutAShareForAPipe) {
    TempDir dir;
    const std::string in = write_large_input(dir);
    const auto args = clip_args(dir, in, false);
    const RunResult narrow = run_program(VANTREL_BINARY, args, "", -1, true, 16);
    EXPECT_EQ(narrow.exit_status, 0);
    const std::vector<std::string> cut = drawn_texts(narrow.err);
    ASSERT_FALSE(cut.empty()) << narrow.err;
    for (const std::string& text : cut) EXPECT_LE(text.size(), 15u) << text;

    const std::string piped_command = "cat '" + in + "' | '" + VANTREL_BINARY + "' /dev/stdin '" + args[1] + "' '" + args[2] + "'";
    const RunResult piped = run_program("/bin/sh", {"-c", piped_command}, "", -1, true);
    EXPECT_EQ(piped.exit_status, 0);
    const std::vector<std::string> streamed = drawn_texts(piped.err);
    ASSERT_FALSE(streamed.empty()) << piped.err;
    for (const std::string& text : streamed) {
        EXPECT_TRUE(text.starts_with("simple: ")) << text;
        EXPECT_EQ(text.find('%'), std::string::npos) << text;
        EXPECT_NE(text.find(" MB"), std::string::npos) << text;
    }
    EXPECT_TRUE(piped.err.ends_with(erase)) << piped.err;
}

}  // namespace
