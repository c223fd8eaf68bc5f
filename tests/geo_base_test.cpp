/*
 * Checks how an input is delivered as bytes to a tokenizer and how an output reaches its file. On
 * the input side, CR LF becomes LF and 0x1A ends the text, and this must hold for reads of varying
 * size, for bytes taken in place and for a pipe. On the output side, bytes are held up to a limit,
 * then go to a temporary beside the target, and finish_output puts the result under the target's
 * name. An output destroyed before that call leaves the target as it was. Failures arrive as a
 * FatalError whose report names the path and the system's reason.
 */
#include "streams/geo_base.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "support/fatal_error.hpp"
#include "temp_dir.hpp"

namespace {

// Joins pieces of at most max bytes until a read gives 0, the sign of the end. max must not exceed
// INPUT_AREA_SIZE, the size of piece.
std::string read_all(const streams::InputSource& input, std::size_t max) {
    std::string result;
    static char piece[streams::INPUT_AREA_SIZE];
    while (std::size_t count = input.tokenizer_source(piece, max)) result.append(piece, count);
    return result;
}

// Gives -1 when stat fails, so a missing file differs from an empty one.
off_t size_of(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

TEST(GeoBase, ByteSourceHandsOutAtMostWhatIsAskedFor) {
    TempDir dir;
    const streams::InputSource input = streams::set_input(dir.write("in", std::string(1000, 'x')));
    static char piece[512];
    EXPECT_EQ(input.tokenizer_source(piece, 512), 512u);
    // 1000 - 512 = 488 bytes are left. After them each further call must answer 0 again.
    EXPECT_EQ(input.tokenizer_source(piece, 512), 488u);
    EXPECT_EQ(input.tokenizer_source(piece, 512), 0u);
    EXPECT_EQ(input.tokenizer_source(piece, 512), 0u);
}

TEST(GeoBase, EmptyInputEndsAtOnce) {
    TempDir dir;
    const streams::InputSource input = streams::set_input(dir.write("in", ""));
    static char piece[512];
    EXPECT_EQ(input.tokenizer_source(piece, 512), 0u);
}

TEST(GeoBase, TextModeTranslation) {
    // A CR is dropped only directly before an LF: of CR CR LF the first stays. 0x1A ends the
    // input, and what follows it is lost. In the last case the CR is kept, since 0x1A and not the
    // LF comes next.
    const struct {
        std::string file;
        std::string delivered;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb\r", "a\rb\r"},
        {"a\r\r\nb", "a\r\nb"},
        {"ab\x1a\r\ncd", "ab"},
        {"\x1a", ""},
        {"x\r\x1a\n", "x\r"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // Reads of two and three bytes split every CR LF pair somewhere.
        for (std::size_t max : {std::size_t{2}, std::size_t{3}, std::size_t{512}, streams::INPUT_AREA_SIZE}) {
            const streams::InputSource input = streams::set_input(dir.write("in", c.file));
            EXPECT_EQ(read_all(input, max), c.delivered) << c.file << " max " << max;
        }
    }
}

// A CR or 0x1A is found wherever it stands in a stretch searched in blocks,
// by reading and in place, where reading then takes over at it.
TEST(GeoBase, TextModeBytesFoundAtEveryPlace) {
    TempDir dir;
    for (std::size_t at = 0; at < 200; ++at) {
        std::string file(200, 'x');
        // One x becomes two bytes, so file has 201. With at = 3 it is three x, CR LF and 196 x,
        // delivered as 3 + 1 + 196 bytes. In sub_file the 0x1A takes the place of the CR, and
        // nothing from there on may be delivered.
        file.replace(at, 1, "\r\n");
        std::string sub_file = file;
        sub_file[at] = '\x1a';
        for (const auto& [bytes, delivered] : {std::pair{file, std::string(at, 'x') + "\n" + std::string(199 - at, 'x')},
                                               std::pair{sub_file, std::string(at, 'x')}}) {
            const std::string path = dir.write("in", bytes);
            EXPECT_EQ(read_all(streams::set_input(path), streams::INPUT_AREA_SIZE), delivered) << at;
            const streams::InputSource input = streams::set_input(path);
            streams::InputStream& stream = *input.stream;
            // Asks for more than the file holds and gets just the bytes in front of the CR or
            // 0x1A, none when at is 0. They count as consumed, so read_all must go on exactly at
            // the special byte.
            ASSERT_EQ(stream.next_in_place(1000), at);
            EXPECT_EQ(std::string(stream.in_place(), at) + read_all(input, streams::INPUT_AREA_SIZE), delivered) << at;
        }
    }
}

// A CR at the end of one read may pair with an LF at the start of the next.
TEST(GeoBase, CrLfSplitBetweenReads) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A pipe lets the test choose where a read ends: it can get no more than was written before
    // it.
    streams::InputStream stream(fds[0], "pipe");
    static char area[streams::INPUT_AREA_SIZE];
    ASSERT_EQ(::write(fds[1], "ab\r", 3), 3);
    // Three bytes were written and two come back: the CR is held until the next byte shows whether
    // it belongs to a CR LF.
    ASSERT_EQ(stream.read(area, sizeof area), 2u);
    EXPECT_EQ(std::string(area, 2), "ab");
    ASSERT_EQ(::write(fds[1], "\ncd\r", 4), 4);
    // The held CR meets its LF and is dropped, while the new CR at the end is held in its turn.
    ASSERT_EQ(stream.read(area, sizeof area), 3u);
    EXPECT_EQ(std::string(area, 3), "\ncd");
    ::close(fds[1]);
    // The end of the pipe settles that no LF follows, so the held CR is delivered alone, and only
    // then comes 0.
    ASSERT_EQ(stream.read(area, sizeof area), 1u);
    EXPECT_EQ(area[0], '\r');
    EXPECT_EQ(stream.read(area, sizeof area), 0u);
    stream.close();
}

// A mapped page that cannot be read any more fails like a read would.
TEST(GeoBaseDeathTest, PageGoneFromTheMappedInputIsAFailedRead) {
    TempDir dir;
    const std::string path = dir.write("in", std::string(3 * 4096, 'x'));
    // The statement runs in a child process. Once the file is cut to 0 bytes its mapped pages have
    // nothing behind them, and touching the third one raises SIGBUS, which must come out as exit
    // status 2 and the usual line. volatile keeps the read from being optimized away. Each
    // _Exit(0) gives the wrong status, so an input that was not mapped fails the test instead of
    // passing untried.
    EXPECT_EXIT(
        {
            const streams::InputSource input = streams::set_input(path);
            const char* const bytes = input.stream->in_place();
            if (bytes == nullptr || ::truncate(path.c_str(), 0) != 0) std::_Exit(0);
            std::fputc(static_cast<volatile const char*>(bytes)[2 * 4096], stdout);
            std::_Exit(0);
        },
        testing::ExitedWithCode(2), "^Fatal error: exception Sys_error\\(\"" + path + ": Input/output error\"\\)\n$");
}

TEST(GeoBase, SetInputStartsTheNewFileFromItsFirstByte) {
    // first is still open and only partly read when second is opened; none of its bytes may turn
    // up there.
    TempDir dir;
    const streams::InputSource first = streams::set_input(dir.write("first", "first file"));
    static char piece[4];
    ASSERT_EQ(first.tokenizer_source(piece, 4), 4u);
    EXPECT_EQ(read_all(streams::set_input(dir.write("second", "second")), 4), "second");
}

// The temporary that a regular output is written to until it is finished.
std::string temporary_in(const TempDir& dir) {
    // The prefix contains the output's name, so this works only for an output called out.
    for (const std::string& name : dir.entries())
        if (name.starts_with(".out.vantrel-")) return dir.file(name);
    return "";
}

TEST(GeoBase, OutputIsWrittenOnlyPastTheLimit) {
    TempDir dir;
    const std::string out = dir.file("out");
    streams::Output output = streams::set_output(out);
    const std::string temporary = temporary_in(dir);
    ASSERT_NE(temporary, "");
    // limit - 1 bytes and one more fill the limit exactly. The cd then goes past it, and
    // everything held is written, limit + 2 bytes, not just the excess. With the tail added by
    // finish_output the file ends at limit + 6.
    output.output(std::string(streams::OUTPUT_FLUSH_LIMIT - 1, 'a'));
    output.output("b");
    EXPECT_EQ(size_of(temporary), 0);  // exactly at the limit: still held
    output.output("cd");
    EXPECT_EQ(size_of(temporary), static_cast<off_t>(streams::OUTPUT_FLUSH_LIMIT + 2));
    EXPECT_EQ(size_of(out), -1);
    output.output("tail");
    output.finish_output();
    const std::string written = TempDir::read(out);
    EXPECT_EQ(written.size(), streams::OUTPUT_FLUSH_LIMIT + 6);
    EXPECT_EQ(written.substr(written.size() - 8), "abcdtail");
    EXPECT_EQ(dir.entries(), std::set<std::string>{"out"});
}

TEST(GeoBase, FinishWithNothingLeavesAnEmptyFile) {
    TempDir dir;
    const std::string out = dir.write("out", "old contents");
    streams::set_output(out).finish_output();
    EXPECT_EQ(size_of(out), 0);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"out"});
}

// A file that is there and cannot be written is not replaced either.
TEST(GeoBase, ReadOnlyOutputIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes every file";
    TempDir dir;
    const std::string out = dir.write("out", "old contents");
    // Replacing a file takes write access to its folder, not to the file, so the system alone
    // would not prevent it: set_output has to refuse.
    ASSERT_EQ(::chmod(out.c_str(), 0444), 0);
    try {
        streams::set_output(out);
        FAIL();
    } catch (const support::FatalError& error) {
        EXPECT_EQ(error.report(), "Sys_error(\"" + out + ": Permission denied\")");
    }
    EXPECT_EQ(TempDir::read(out), "old contents");
    EXPECT_EQ(dir.entries(), std::set<std::string>{"out"});
}

TEST(GeoBase, FilesThatCannotBeOpenedNameThePathAndReason) {
    TempDir dir;
    const std::string missing = dir.file("missing");
    try {
        streams::set_input(missing);
        FAIL();
    } catch (const support::FatalError& error) {
        EXPECT_EQ(error.report(), "Sys_error(\"" + missing + ": No such file or directory\")");
    }
    try {
        streams::set_input(dir.file(""));
        FAIL();
    } catch (const support::FatalError& error) {
        EXPECT_NE(error.report().find("Is a directory"), std::string::npos);
    }
    EXPECT_THROW(streams::set_output(dir.file("no/such/folder")), support::FatalError);
}

TEST(GeoBase, FailedWriteIsReported) {
    streams::Output output = streams::set_output("/dev/full");
    // Exactly the limit is still held, so this call writes nothing and cannot fail. The next byte
    // forces the first write, and /dev/full answers writes with no space.
    output.output(std::string(streams::OUTPUT_FLUSH_LIMIT, 'a'));
    try {
        output.output("b");
        FAIL();
    } catch (const support::FatalError& error) {
        EXPECT_EQ(error.report(), "Sys_error(\"/dev/full: No space left on device\")");
    }
}

// An output that goes without finish_output, as a failed run's, leaves the
// file as it was, written out past the limit or not.
TEST(GeoBase, OutputDroppedUnfinishedLeavesTheFileAsItWas) {
    for (const bool existed : {false, true}) {
        // 4 bytes are still held when the output goes, while limit + 1 have already been written
        // to the temporary.
        for (const std::size_t size : {std::size_t{4}, streams::OUTPUT_FLUSH_LIMIT + 1}) {
            SCOPED_TRACE(std::string(existed ? "old file, " : "no file, ") + std::to_string(size) + " bytes");
            TempDir dir;
            const std::string out = existed ? dir.write("out", "old contents") : dir.file("out");
            {
                // The inner block destroys the output before the checks; its temporary must be
                // gone by then as well.
                streams::Output output = streams::set_output(out);
                output.output(std::string(size, 'h'));
            }
            EXPECT_EQ(dir.entries(), existed ? std::set<std::string>{"out"} : std::set<std::string>{});
            if (existed) { EXPECT_EQ(TempDir::read(out), "old contents"); }
        }
    }
}

}  // namespace
