// The command line as a user meets it: argument counts, the completion and
// failure lines, what a failed run leaves in the output file, the refusal to
// write over its own input, simple clipping through pipes and complete
// clipping's refusal of them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path cut_way = fs::path(VANTREL_SOURCE_DIR) / "tests" / "fixtures" / "clipping" / "cut_way";
const std::string usage_line = "Usage: vantrel in.osm in.poly out.osm [complete]\n";
const std::string square = "square\n1\n0 0\n10 0\n10 10\n0 10\nEND\nEND\n";

std::string fixture(const std::string& name) { return TempDir::read((cut_way / name).string()); }

std::set<std::string> entries(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.file(""))) names.insert(entry.path().filename().string());
    return names;
}

TEST(E2eCommandLine, WrongArgumentCountPrintsOnlyTheUsage) {
    TempDir dir;
    const std::string in = dir.write("in.osm", fixture("in.osm"));
    const std::string poly = dir.write("in.poly", square);
    const std::string out = dir.file("out.osm");
    const std::vector<std::vector<std::string>> arg_lists = {
        {}, {in}, {in, poly}, {in, poly, out, "complete", "extra"}};
    for (const auto& args : arg_lists) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        const RunResult run = run_vantrel(args);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, usage_line);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(entries(dir), (std::set<std::string>{"in.osm", "in.poly"}));
    }
}

TEST(E2eCommandLine, AnyFourthArgumentSelectsCompleteClipping) {
    for (const char* fourth : {"simple", "", "x"}) {
        SCOPED_TRACE(std::string("fourth argument '") + fourth + "'");
        TempDir dir;
        const std::string out = dir.file("out.osm");
        const RunResult run =
            run_vantrel({dir.write("in.osm", fixture("in.osm")), dir.write("in.poly", square), out, fourth});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "Clipping with complete objects done.\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(TempDir::read(out), fixture("expected_complete.osm"));
    }
}

// What a failed run must do to the output file: leave it as it was (absent
// or with its old contents), or have created or emptied it before failing.
enum class OutputAfter { Untouched, Emptied };

struct FailureCase {
    std::string name;
    bool complete;
    std::optional<std::string> input;  // no value: the input file does not exist
    bool polygon_exists;
    std::string expected_out;
    std::string expected_error;  // "{in}" and "{poly}" stand for the paths
    OutputAfter output_after;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const std::string parse_error_line = "Parse error: syntax error\n";

std::string with_member_attributes(const std::string& attributes) {
    return "<?xml version='1.0'?>\n<osm>\n  <node id='1' lat='5' lon='5'/>\n  <relation id='2'>\n    <member" +
           attributes + "/>\n  </relation>\n</osm>\n";
}

std::vector<FailureCase> failure_cases() {
    const std::string valid = fixture("in.osm");
    const std::string no_input = "Fatal error: exception Sys_error(\"{in}: No such file or directory\")\n";
    const std::string no_polygon = "Fatal error: exception Sys_error(\"{poly}: No such file or directory\")\n";
    const std::string syntax = "Fatal error: exception Parse_error(\"{in}:1: the input ends before </osm>\")\n";
    const std::string truncated = "<?xml?><osm><node id=\"1\" lat=\"5\" lon=\"5\"/>";
    // The retry at the end decides a way that names a missing node, so it
    // converts the way's id there, and a bad one ends the run.
    const std::string postponed_bad_id =
        "<?xml?><osm><node id='1' lat='5' lon='5'/><way id='w'><nd ref='1'/><nd ref='9'/></way></osm>";
    std::vector<FailureCase> cases;
    for (bool complete : {false, true}) {
        // Simple clipping creates the output before it opens the input; complete
        // clipping only after its first pass has read the whole input.
        const OutputAfter on_input_failure = complete ? OutputAfter::Untouched : OutputAfter::Emptied;
        const std::string mode = complete ? "complete_" : "simple_";
        cases.push_back({mode + "missing_input", complete, std::nullopt, true, "", no_input, on_input_failure});
        cases.push_back({mode + "missing_polygon", complete, valid, false, "", no_polygon, OutputAfter::Untouched});
        cases.push_back({mode + "syntax_error", complete, truncated, true, parse_error_line, syntax, on_input_failure});
        cases.push_back({mode + "bad_id_in_retry", complete, postponed_bad_id, true, "",
                         "Fatal error: exception Failure(\"int_of_string (id 'w')\")\n", on_input_failure});
        struct BadType {
            std::string name, attributes, raw_type, line;
        };
        // A missing type fails where its relation starts.
        for (const BadType& bad : {BadType{"plural", " type='nodes' ref='1'", "'nodes'", "5"},
                                   BadType{"capital", " type='Node' ref='1'", "'Node'", "5"},
                                   BadType{"empty", " type='' ref='1'", "''", "5"},
                                   BadType{"missing", " ref='1' role='x'", "", "4"}}) {
            cases.push_back({mode + "member_type_" + bad.name, complete, with_member_attributes(bad.attributes), true,
                             "", "Fatal error: exception Failure(\"{in}:" + bad.line + ": bad member type: " + bad.raw_type + "\")\n",
                             on_input_failure});
        }
    }
    return cases;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class E2eFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(E2eFailure, ReportsAndLeavesTheOutputAsRequired) {
    const FailureCase& c = GetParam();
    for (const std::optional<std::string>& old_output : {std::optional<std::string>(), std::optional<std::string>("old")}) {
        SCOPED_TRACE(old_output ? "output file existed" : "no output file before");
        TempDir dir;
        const std::string in = c.input ? dir.write("in.osm", *c.input) : dir.file("in.osm");
        const std::string poly = c.polygon_exists ? dir.write("in.poly", square) : dir.file("in.poly");
        const std::string out = old_output ? dir.write("out.osm", *old_output) : dir.file("out.osm");
        std::vector<std::string> args{in, poly, out};
        if (c.complete) args.push_back("complete");

        const RunResult run = run_vantrel(args);

        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, c.expected_out);
        EXPECT_EQ(run.err, replace_all(replace_all(c.expected_error, "{in}", in), "{poly}", poly));
        if (c.output_after == OutputAfter::Emptied) {
            ASSERT_TRUE(fs::exists(out));
            EXPECT_EQ(fs::file_size(out), 0u);
        } else if (old_output) {
            EXPECT_EQ(TempDir::read(out), *old_output);
        } else {
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, E2eFailure, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// An output that is the input or the polygon under any name must be refused
// before anything is opened for writing, so neither file is ever lost.
TEST(E2eCommandLine, RefusesAnOutputThatIsTheInputOrThePolygon) {
    enum class Alias { SamePath, OtherSpelling, HardLink, Symlink };
    for (bool complete : {false, true}) {
        for (bool target_is_input : {true, false}) {
            for (Alias alias : {Alias::SamePath, Alias::OtherSpelling, Alias::HardLink, Alias::Symlink}) {
                SCOPED_TRACE(std::string(complete ? "complete" : "simple") + ", output names the " +
                             (target_is_input ? "input" : "polygon") + ", alias kind " +
                             std::to_string(static_cast<int>(alias)));
                TempDir dir;
                const std::string in = dir.write("in.osm", fixture("in.osm"));
                const std::string poly = dir.write("in.poly", square);
                const std::string target = target_is_input ? in : poly;
                std::string out = target;
                if (alias == Alias::OtherSpelling) out = dir.file(".") + "/" + fs::path(target).filename().string();
                if (alias == Alias::HardLink) fs::create_hard_link(target, out = dir.file("link.osm"));
                if (alias == Alias::Symlink) fs::create_symlink(target, out = dir.file("link.osm"));
                std::vector<std::string> args{in, poly, out};
                if (complete) args.push_back("complete");

                const RunResult run = run_vantrel(args);

                EXPECT_EQ(run.exit_status, 2);
                EXPECT_EQ(run.out, "");
                EXPECT_EQ(run.err.rfind("Fatal error: exception Failure(\"", 0), 0u) << run.err;
                EXPECT_NE(run.err.find(out), std::string::npos) << run.err;
                EXPECT_NE(run.err.find(target), std::string::npos) << run.err;
                EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
                EXPECT_EQ(TempDir::read(in), fixture("in.osm"));
                EXPECT_EQ(TempDir::read(poly), square);
            }
        }
    }
}

// The second pass needs the input's bytes again: an input that cannot give
// them is refused before the output is touched.
TEST(E2eCommandLine, CompleteClippingRefusesAnInputItCannotReadTwice) {
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string input_path;
        std::string piped;  // what goes to standard input
    };
    const Case cases[] = {{"pipe", "/dev/stdin", fixture("in.osm")}, {"FIFO", fifo, ""}, {"character device", "/dev/zero", ""}};
    for (const Case& c : cases) {
        for (const bool output_existed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (output_existed ? ", output existed" : ", no output before"));
            const std::string out = dir.file("out.osm");
            fs::remove(out);
            if (output_existed) dir.write("out.osm", "old bytes");
            const RunResult run = run_vantrel({c.input_path, poly, out, "complete"}, c.piped);
            EXPECT_EQ(run.exit_status, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "Fatal error: exception Failure(\"complete mode reads the input twice: " + c.input_path +
                                   " is not a regular file\")\n");
            if (output_existed) EXPECT_EQ(TempDir::read(out), "old bytes");
            else EXPECT_FALSE(fs::exists(out));
        }
    }
}

// /dev/stdin names the file that standard input was redirected from.
TEST(E2eCommandLine, CompleteClippingReadsStandardInputRedirectedFromAFile) {
    TempDir dir;
    const std::string in = dir.write("in.osm", fixture("in.osm"));
    const std::string out = dir.file("out.osm");
    const RunResult run = run_program(
        "sh", {"-c", "exec \"$0\" /dev/stdin \"$1\" \"$2\" complete < \"$3\"", VANTREL_BINARY,
               dir.write("in.poly", square), out, in});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "Clipping with complete objects done.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(TempDir::read(out), fixture("expected_complete.osm"));
}

TEST(E2eCommandLine, SimpleClippingRunsThroughPipes) {
    TempDir dir;
    const RunResult run = run_vantrel({"/dev/stdin", dir.write("in.poly", square), "/dev/stdout"}, fixture("in.osm"));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, fixture("expected_simple.osm") + "Simple clipping done.\n");
    EXPECT_EQ(run.err, "");
}

}  // namespace
