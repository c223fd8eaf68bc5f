// An output named .gz, .bz2 or .zst is written compressed: the format's own
// tool checks it and decompresses it to the bytes of the same run written
// plain, in both modes, also when it spans many pieces compressed apart.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Format {
    const char* suffix;
    const char* test;        // checks the file named after it
    const char* decompress;  // the file named after it to standard output
    bool written;            // by this build
};

const Format formats[] = {
#if defined(VANTREL_WITH_ZLIB)
    {".gz", "gzip -t", "gzip -dc", true},
#else
    {".gz", "gzip -t", "gzip -dc", false},
#endif
#if defined(VANTREL_WITH_BZIP2)
    {".bz2", "bzip2 -t", "bzip2 -dc", true},
#else
    {".bz2", "bzip2 -t", "bzip2 -dc", false},
#endif
#if defined(VANTREL_WITH_ZSTD)
    {".zst", "zstd -q -t", "zstd -q -dc", true},
#else
    {".zst", "zstd -q -t", "zstd -q -dc", false},
#endif
};

const std::string square = "square\n1\n0 0\n10 0\n10 10\n0 10\nEND\nEND\n";

// Nodes inside and out, a way through both and a relation: several MiB of
// output, more than one piece.
std::string large_input() {
    std::string text = "<?xml version='1.0'?>\n<osm version='0.6'>\n";
    for (int i = 1; i <= 120000; ++i)
        text += "  <node id='" + std::to_string(i) + "' lat='" + (i % 3 == 0 ? "20" : "5") + ".1234567' lon='5.7654321'>\n"
                "    <tag k='name' v='node " + std::to_string(i) + "'/>\n  </node>\n";
    text += "  <way id='1'>\n";
    for (int i = 1; i <= 9; ++i) text += "    <nd ref='" + std::to_string(i) + "'/>\n";
    text += "  </way>\n  <relation id='1'>\n    <member type='way' ref='1' role=''/>\n  </relation>\n</osm>\n";
    return text;
}

class CompressedOutput : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        const Format& format = GetParam();
        if (!format.written) GTEST_SKIP() << "this build writes no " << format.suffix << " files (no library)";
        const std::string tool = std::string(format.test).substr(0, std::string(format.test).find(' '));
        if (!have_command(tool)) GTEST_SKIP() << tool << " is not installed: " << format.suffix << " not checked";
    }
    TempDir dir;
};

TEST_P(CompressedOutput, DecompressesToThePlainOutput) {
    const Format& format = GetParam();
    const std::string poly = dir.write("in.poly", square);
    const std::string in = dir.write("in.osm", large_input());
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        std::vector<std::string> plain_args{in, poly, dir.file("plain.osm")};
        std::vector<std::string> packed_args{in, poly, dir.file("out.osm") + format.suffix};
        if (complete) {
            plain_args.push_back("complete");
            packed_args.push_back("complete");
        }
        ASSERT_EQ(run_vantrel(plain_args).exit_status, 0);
        const RunResult run = run_vantrel(packed_args);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const std::string packed = packed_args[2];
        EXPECT_EQ(std::system((std::string(format.test) + " '" + packed + "'").c_str()), 0);
        const RunResult unpacked = run_program("sh", {"-c", std::string(format.decompress) + " '" + packed + "'"});
        const std::string plain = TempDir::read(dir.file("plain.osm"));
        EXPECT_GT(plain.size(), std::size_t{4} << 20);
        EXPECT_TRUE(unpacked.out == plain) << "decompressed " << unpacked.out.size() << " bytes, plain " << plain.size();
        EXPECT_LT(fs::file_size(packed), plain.size() / 4);
        // osmium reads it too, where it is installed (it writes no .zst).
        if (have_command("osmium") && std::string(format.suffix) != ".zst") {
            const RunResult info = run_program("osmium", {"fileinfo", "-e", packed});
            EXPECT_EQ(info.exit_status, 0) << info.err;
        }
    }
}

// A write that fails in a compressing thread ends the run with its reason.
TEST_P(CompressedOutput, FailedWriteIsReported) {
    struct stat full;
    if (::stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode)) GTEST_SKIP() << "no /dev/full on this system";
    const std::string out = dir.file("full.osm") + GetParam().suffix;
    fs::create_symlink("/dev/full", out);
    const RunResult run = run_vantrel({dir.write("in.osm", large_input()), dir.write("in.poly", square), out});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "Fatal error: exception Sys_error(\"" + out + ": No space left on device\")\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, CompressedOutput, ::testing::ValuesIn(formats),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             return std::string(info.param.suffix).substr(1);
                         });

}  // namespace
