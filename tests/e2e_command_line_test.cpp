// The command line as a user meets it: argument counts, the completion and
// failure lines, that a failed run leaves the output file as it was, the refusal to
// write over its own input, simple clipping through pipes and complete
// clipping's refusal of them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The single fixture folder that supplies the input and both expected outputs to these tests.
const fs::path cut_way = fs::path(VANTREL_SOURCE_DIR) / "tests" / "fixtures" / "clipping" / "cut_way";
// Misuse prints this line alone, while the help text starts with it and adds the two option forms.
const std::string usage_line = "Usage: vantrel in.osm in.poly out.osm [complete]\n";
const std::string help_text = usage_line +
                              "       vantrel --bbox LEFT,BOTTOM,RIGHT,TOP in.osm out.osm [complete]\n"
                              "       vantrel --config extracts.json in.osm [complete]\n";
// A polygon file: a name, one ring numbered 1 with a longitude and latitude on each line, an END
// for the ring and an END for the file. The first corner is not repeated at the end of the ring.
const std::string square = "square\n1\n0 0\n10 0\n10 10\n0 10\nEND\nEND\n";

std::string fixture(const std::string& name) { return TempDir::read((cut_way / name).string()); }

// The usage line on standard output, with status 0, only when asked for;
// any other word count, or an unknown option, gets it on standard error with
// status 2. Neither touches a file.
TEST(E2eCommandLine, UsageVersionAndMisuse) {
    TempDir dir;
    const std::string in = dir.write("in.osm", fixture("in.osm"));
    const std::string poly = dir.write("in.poly", square);
    const std::string out = dir.file("out.osm");
    const std::string version_line = std::string("vantrel ") + VANTREL_VERSION + "\n";
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        std::string out, err;
    };
    // No words at all count as asking for help, and --help wins even after three valid paths. A
    // box takes the polygon's place, so in, poly, out and complete after --bbox are one word too
    // many. After --config only the input and complete may follow. Giving either option twice, or
    // both together, is misuse too, as is an option without its value.
    const Case cases[] = {
        {{}, 0, help_text, ""},
        {{"-h"}, 0, help_text, ""},
        {{"--help"}, 0, help_text, ""},
        {{in, poly, out, "--help"}, 0, help_text, ""},
        {{"--version"}, 0, version_line, ""},
        {{in}, 2, "", usage_line},
        {{in, poly}, 2, "", usage_line},
        {{in, poly, out, "complete", "extra"}, 2, "", usage_line},
        {{in, poly, out, "-s", "simple"}, 2, "", usage_line},
        {{in, poly, out, "-s"}, 2, "", usage_line},
        {{in, poly, out, "-"}, 2, "", usage_line},
        {{in, poly, out, "--complete"}, 2, "", usage_line},
        {{in, out, "--bbox"}, 2, "", usage_line},
        {{"--bbox", "0,0,10,10", in}, 2, "", usage_line},
        {{"--bbox", "0,0,10,10", in, poly, out, "complete"}, 2, "", usage_line},
        {{"--bbox", "0,0,10,10", "--bbox=0,0,10,10", in, out}, 2, "", usage_line},
        {{in, poly, "--out.osm"}, 2, "", usage_line},
        {{"--config", poly}, 2, "", usage_line},
        {{in, "--config"}, 2, "", usage_line},
        {{"--config", poly, in, out, "complete"}, 2, "", usage_line},
        {{"--config", poly, in, poly, out}, 2, "", usage_line},
        {{"--config", poly, in, "-s"}, 2, "", usage_line},
        {{"--config", poly, "--bbox", "0,0,10,10", in}, 2, "", usage_line},
        {{"--bbox=0,0,10,10", "--config=" + poly, in, out}, 2, "", usage_line},
        {{"--config", poly, "--config", poly, in}, 2, "", usage_line},
    };
    for (const Case& c : cases) {
        // Each word is quoted in the trace so that empty words and word boundaries can be told
        // apart in a failure message.
        std::string words;
        for (const std::string& arg : c.args) words += " '" + arg + "'";
        SCOPED_TRACE("vantrel" + words);
        const RunResult run = run_vantrel(c.args);
        EXPECT_EQ(run.exit_status, c.exit_status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        // out.osm is missing from the expected set, so a misused command line that still creates
        // its output fails here.
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"in.osm", "in.poly"}));
    }
}

// "-" reads standard input and writes standard output; the completion line
// then goes to standard error.
TEST(E2eCommandLine, DashIsStandardInputAndOutput) {
    TempDir dir;
    const std::string in = dir.write("in.osm", fixture("in.osm"));
    const std::string poly = dir.write("in.poly", square);
    const std::string out = dir.file("out.osm");
    const std::string simple = fixture("expected_simple.osm"), complete = fixture("expected_complete.osm");
    struct Case {
        std::vector<std::string> args;
        std::string piped;  // what goes to standard input
        std::string out, err;
        std::string written;  // into out.osm; empty: no file
    };
    const Case cases[] = {
        {{"-", poly, out}, fixture("in.osm"), "Simple clipping done.\n", "", simple},
        {{in, poly, "-"}, "", simple, "Simple clipping done.\n", ""},
        {{"-", poly, "-"}, fixture("in.osm"), simple, "Simple clipping done.\n", ""},
        {{in, poly, "-", "complete"}, "", complete, "Clipping with complete objects done.\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        // The cases share one folder. An out.osm left by the case before would make the existence
        // check below fail or pass for the wrong reason.
        std::filesystem::remove(out);
        const RunResult run = run_vantrel(c.args, c.piped);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        // With "-" as the output, out.osm must not appear, since the extract belongs on standard
        // output.
        EXPECT_EQ(fs::exists(out), !c.written.empty());
        if (!c.written.empty()) {
            EXPECT_EQ(TempDir::read(out), c.written);
        }
    }
    // Complete clipping reads "-" twice when it is redirected from a file.
    const RunResult run = run_program(
        "sh", {"-c", "exec \"$0\" - \"$1\" - complete < \"$2\"", VANTREL_BINARY, poly, in});
    // In the script above, sh takes the first word after it as $0, so $0 is the binary, $1 the
    // polygon and $2 the input. Standard input is then a regular file, which can be read from the
    // start again, and not a pipe.
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, complete);
    EXPECT_EQ(run.err, "Clipping with complete objects done.\n");
}

TEST(E2eCommandLine, AnyFourthArgumentSelectsCompleteClipping) {
    // Being there is what counts, not the value: even an empty word selects complete clipping.
    // Words that start with a dash differ, as the misuse table expects "-s" and "-" in this place
    // to be refused.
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

// A failed run leaves the output file as it was, absent or with its old
// contents, and no other file.
struct FailureCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    std::string name;
    bool complete;
    std::optional<std::string> input;  // no value: the input file does not exist
    bool polygon_exists;
    std::string expected_out;
    std::string expected_error;  // "{in}" and "{poly}" stand for the paths
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Expected on standard output, and only for a syntax error; the exception line goes to standard
// error in that case as in the others.
const std::string parse_error_line = "Parse error: syntax error\n";

std::string with_member_attributes(const std::string& attributes) {
    return "<?xml version='1.0'?>\n<osm>\n  <node id='1' lat='5' lon='5'/>\n  <relation id='2'>\n    <member" +
           attributes + "/>\n  </relation>\n</osm>\n";
}

// Builds sixteen cases, eight for each mode. Both modes must report the same fault in the same
// words, so only the name and the complete flag differ between the two halves.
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
        // The prefix keeps the names of the two modes apart; equal names within one suite are an
        // error to GoogleTest.
        const std::string mode = complete ? "complete_" : "simple_";
        cases.push_back({mode + "missing_input", complete, std::nullopt, true, "", no_input});
        cases.push_back({mode + "missing_polygon", complete, valid, false, "", no_polygon});
        cases.push_back({mode + "syntax_error", complete, truncated, true, parse_error_line, syntax});
        cases.push_back({mode + "bad_id_in_retry", complete, postponed_bad_id, true, "",
                         "Fatal error: exception Failure(\"int_of_string (id 'w')\")\n"});
        // raw_type is the attribute's value as the message shows it, quotes included. It is empty
        // when there is no type, so that message ends right after the colon and space.
        struct BadType {
            std::string name, attributes, raw_type, line;
        };
        // A missing type fails where its relation starts.
        for (const BadType& bad : {BadType{"plural", " type='nodes' ref='1'", "'nodes'", "5"},
                                   BadType{"capital", " type='Node' ref='1'", "'Node'", "5"},
                                   BadType{"empty", " type='' ref='1'", "''", "5"},
                                   BadType{"missing", " ref='1' role='x'", "", "4"}}) {
            // The plural case, for example, expects "{in}:5: bad member type: 'nodes'" inside the
            // Failure text, with {in} still to be filled in by the test.
            cases.push_back({mode + "member_type_" + bad.name, complete, with_member_attributes(bad.attributes), true,
                             "", "Fatal error: exception Failure(\"{in}:" + bad.line + ": bad member type: " + bad.raw_type + "\")\n"});
        }
    }
    return cases;
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position, and
// with a non-empty replacement the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class E2eFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(E2eFailure, ReportsAndLeavesTheOutputAsRequired) {
    const FailureCase& c = GetParam();
    // Each case runs twice, first with no output file and then with one that holds "old", because
    // a failed run must neither create nor change it.
    for (const std::optional<std::string>& old_output : {std::optional<std::string>(), std::optional<std::string>("old")}) {
        SCOPED_TRACE(old_output ? "output file existed" : "no output file before");
        TempDir dir;
        // TempDir::file only names a path inside the folder, while write also creates the file.
        // The missing files of a case therefore have real paths that the error message can show.
        const std::string in = c.input ? dir.write("in.osm", *c.input) : dir.file("in.osm");
        const std::string poly = c.polygon_exists ? dir.write("in.poly", square) : dir.file("in.poly");
        const std::string out = old_output ? dir.write("out.osm", *old_output) : dir.file("out.osm");
        std::vector<std::string> args{in, poly, out};
        if (c.complete) args.push_back("complete");

        const RunResult run = run_vantrel(args);

        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, c.expected_out);
        // The placeholders are filled in here because the cases are built before this test's
        // temporary folder exists.
        EXPECT_EQ(run.err, replace_all(replace_all(c.expected_error, "{in}", in), "{poly}", poly));
        std::set<std::string> left;
        if (c.input) left.insert("in.osm");
        if (c.polygon_exists) left.insert("in.poly");
        if (old_output) left.insert("out.osm");
        // The whole folder is compared, so a temporary file that the failed run left behind is
        // noticed as well.
        EXPECT_EQ(dir.entries(), left);
        if (old_output) { EXPECT_EQ(TempDir::read(out), *old_output); }
    }
}

// Names each test after its case in place of a running number.
INSTANTIATE_TEST_SUITE_P(, E2eFailure, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A regular output is replaced whole once the run is done: a symbolic link
// stays and names the new file, which has the permissions of any new file.
TEST(E2eCommandLine, OutputReplacesTheFileItNames) {
    // What stands at the output path before the run: nothing, a file with mode 0600, or a symbolic
    // link to a file beside it, to a missing file, or to a file in a subfolder.
    enum class Before { Absent, PrivateFile, LinkToFile, DanglingLink, LinkIntoFolder };
    // The mask can only be read by setting it, so it is set to zero and put back at once. The
    // child process inherits it, and the permission check at the end relies on it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const Before before :
         {Before::Absent, Before::PrivateFile, Before::LinkToFile, Before::DanglingLink, Before::LinkIntoFolder}) {
        SCOPED_TRACE("case " + std::to_string(static_cast<int>(before)));
        TempDir dir;
        const std::string in = dir.write("in.osm", fixture("in.osm"));
        const std::string poly = dir.write("in.poly", square);
        const std::string out = dir.file("out.osm");
        // The path where the extract must end up: the output path itself, or the file that the
        // link names.
        std::string target = out;
        std::set<std::string> left{"in.osm", "in.poly", "out.osm"};
        if (before == Before::PrivateFile) {
            dir.write("out.osm", "old");
            // Tight permissions on the old file make it visible whether the new file takes them
            // over; the last check expects the usual ones for a new file.
            ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
        } else if (before != Before::Absent) {
            const bool into_folder = before == Before::LinkIntoFolder;
            if (into_folder) fs::create_directory(dir.file("sub"));
            // The link holds a relative path, which is resolved from the folder of the link and
            // not from the working directory of the run.
            const std::string relative = into_folder ? "sub/real.osm" : "real.osm";
            target = dir.file(relative);
            // The dangling link gets no target here, so the run itself has to create the file the
            // link names.
            if (before != Before::DanglingLink) dir.write(relative, "old");
            fs::create_symlink(relative, out);
            left.insert(into_folder ? "sub" : "real.osm");
        }

        const RunResult run = run_vantrel({in, poly, out});

        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(TempDir::read(target), fixture("expected_simple.osm"));
        // The two paths differ only when a link was made, so this demands that a link is still a
        // link and that a plain file did not become one.
        EXPECT_EQ(fs::is_symlink(out), target != out);
        EXPECT_EQ(dir.entries(), left);
        // The check above lists the outer folder and sees only "sub", so the subfolder is counted
        // on its own. One entry means that real.osm stands there with no temporary file beside it.
        if (before == Before::LinkIntoFolder) {
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("sub")), fs::directory_iterator()), 1);
        }
        struct stat info;
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        // The and with 07777 drops the file type bits. With a mask of 022, for example, 0666
        // becomes 0644.
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
    }
}

// An output that is the input or the polygon under any name must be refused
// before anything is opened for writing, so neither file is ever lost.
TEST(E2eCommandLine, RefusesAnOutputThatIsTheInputOrThePolygon) {
    enum class Alias { SamePath, OtherSpelling, HardLink, Symlink };
    for (bool complete : {false, true}) {
        for (bool target_is_input : {true, false}) {
            // Together with the two loops around it this gives sixteen runs. The last three kinds
            // defeat a plain comparison of path strings, and the hard link also defeats one of
            // resolved paths.
            for (Alias alias : {Alias::SamePath, Alias::OtherSpelling, Alias::HardLink, Alias::Symlink}) {
                SCOPED_TRACE(std::string(complete ? "complete" : "simple") + ", output names the " +
                             (target_is_input ? "input" : "polygon") + ", alias kind " +
                             std::to_string(static_cast<int>(alias)));
                TempDir dir;
                const std::string in = dir.write("in.osm", fixture("in.osm"));
                const std::string poly = dir.write("in.poly", square);
                const std::string target = target_is_input ? in : poly;
                std::string out = target;
                // Gives a path with an extra "/./" before the file name, which is a different
                // string for the same file.
                if (alias == Alias::OtherSpelling) out = dir.file(".") + "/" + fs::path(target).filename().string();
                // The assignment inside the call sets out to the link's path and hands that path
                // to the function in one step.
                if (alias == Alias::HardLink) fs::create_hard_link(target, out = dir.file("link.osm"));
                if (alias == Alias::Symlink) fs::create_symlink(target, out = dir.file("link.osm"));
                std::vector<std::string> args{in, poly, out};
                if (complete) args.push_back("complete");

                const RunResult run = run_vantrel(args);

                EXPECT_EQ(run.exit_status, 2);
                EXPECT_EQ(run.out, "");
                // Searching backwards from position 0 can only match at the start, so this tests a
                // prefix.
                EXPECT_EQ(run.err.rfind("Fatal error: exception Failure(\"", 0), 0u) << run.err;
                EXPECT_NE(run.err.find(out), std::string::npos) << run.err;
                EXPECT_NE(run.err.find(target), std::string::npos) << run.err;
                // The first line break is also the last byte, so the report is exactly one line.
                EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
                // Both files are compared whichever one was the target, since a refused run must
                // leave the pair as it was.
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
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang. The run can
    // only end if the refusal comes without such an open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string input_path;
        std::string piped;  // what goes to standard input
    };
    // Three kinds of input that are not regular files. /dev/zero has no end, so a run that tried
    // to read it through first would not finish.
    const Case cases[] = {{"pipe", "/dev/stdin", fixture("in.osm")}, {"FIFO", fifo, ""}, {"character device", "/dev/zero", ""}};
    for (const Case& c : cases) {
        for (const bool output_existed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (output_existed ? ", output existed" : ", no output before"));
            const std::string out = dir.file("out.osm");
            // The folder is shared by the six runs, so the output of the run before is cleared to
            // get a known starting state.
            fs::remove(out);
            if (output_existed) dir.write("out.osm", "old bytes");
            const RunResult run = run_vantrel({c.input_path, poly, out, "complete"}, c.piped);
            EXPECT_EQ(run.exit_status, 2);
            EXPECT_EQ(run.out, "");
            // The message names the path as it was given on the command line, so standard input
            // shows up as /dev/stdin.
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
    // In the script, $0 is the binary, $1 the polygon, $2 the output and $3 the input. The same
    // path /dev/stdin is refused in the test before, where it leads to a pipe; what it leads to
    // decides, not its name.
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "Clipping with complete objects done.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(TempDir::read(out), fixture("expected_complete.osm"));
}

// Standard output that carries the extract carries nothing else: the
// completion line goes to standard error.
TEST(E2eCommandLine, SimpleClippingRunsThroughPipes) {
    TempDir dir;
    // Complete clipping refuses this same piped input, while simple clipping has to accept it and
    // write the whole extract to the other pipe.
    const RunResult run = run_vantrel({"/dev/stdin", dir.write("in.poly", square), "/dev/stdout"}, fixture("in.osm"));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, fixture("expected_simple.osm"));
    EXPECT_EQ(run.err, "Simple clipping done.\n");
}

// Named by /dev/stdout, the file that standard output was redirected to gets
// the bytes it gets when named itself.
TEST(E2eCommandLine, OutputToRedirectedStandardOutputIsTheExtractAlone) {
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        TempDir dir;
        const std::string in = dir.write("in.osm", fixture("in.osm"));
        const std::string poly = dir.write("in.poly", square);
        // The shell empties this file when it sets up the redirection, before the binary starts,
        // so none of the old bytes may be left in the result.
        const std::string out = dir.write("out.osm", "old bytes");
        // The script takes the output path as $1 and shifts it away, so "$@" holds just the words
        // meant for the binary. That lets complete be appended below without changing the script.
        std::vector<std::string> args{"-c", "out=$1; shift; exec \"$0\" \"$@\" > \"$out\"", VANTREL_BINARY, out, in, poly,
                                      "/dev/stdout"};
        if (complete) args.push_back("complete");
        const RunResult run = run_program("sh", args);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, complete ? "Clipping with complete objects done.\n" : "Simple clipping done.\n");
        EXPECT_EQ(TempDir::read(out), fixture(complete ? "expected_complete.osm" : "expected_simple.osm"));
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"in.osm", "in.poly", "out.osm"}));
    }
}

// A box clips as the polygon file of its four corners does, in both modes,
// and a box that is not one fails before any file is touched.
TEST(E2eCommandLine, BoxClipsAsThePolygonOfItsCorners) {
    TempDir dir;
    const std::string in = dir.write("in.osm", fixture("in.osm"));
    // The corners run left bottom, right bottom, right top, left top, so they describe the box
    // 0.5,-1e-3,10,10 used below. The values include a fraction, a minus sign and an exponent, to
    // show that both ways of giving a box read numbers alike.
    const std::string corners = dir.write("corners.poly", "box\n1\n0.5 -1e-3\n10 -1e-3\n10 10\n0.5 10\nEND\nEND\n");
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        const std::vector<std::string> mode = complete ? std::vector<std::string>{"complete"} : std::vector<std::string>{};
        // Runs one clipping in the current mode and returns the text of the extract. It removes
        // out.osm afterwards, so a later run that writes nothing cannot be compared with an old
        // result.
        auto clip = [&](std::vector<std::string> args) {
            args.insert(args.end(), mode.begin(), mode.end());
            const RunResult run = run_vantrel(args);
            EXPECT_EQ(run.exit_status, 0) << run.err;
            const std::string text = TempDir::read(dir.file("out.osm"));
            fs::remove(dir.file("out.osm"));
            return text;
        };
        const std::string by_file = clip({in, corners, dir.file("out.osm")});
        // Guards the comparison: if the box held no node, two empty extracts would be equal and
        // prove nothing.
        EXPECT_NE(by_file.find("<node"), std::string::npos);
        EXPECT_EQ(clip({"--bbox", "0.5,-1e-3,10,10", in, dir.file("out.osm")}), by_file);
        // The option may also stand between the paths and carry its value after an equals sign.
        EXPECT_EQ(clip({in, "--bbox=0.5,-1e-3,10,10", dir.file("out.osm")}), by_file);
    }
    struct Case {
        const char* box;
        const char* message;
    };
    // The count of numbers, their form, their finiteness and their order each have a message of
    // their own. 1e400 is well formed but overflows, so it is reported as not finite and not as no
    // number, and nan is treated the same way. A space after a number makes it malformed, and an
    // empty box is a wrong count.
    const Case broken[] = {
        {"10,0,0,10", "LEFT must be less than RIGHT"},
        {"0,10,10,10", "BOTTOM must be less than TOP"},
        {"0,0,10", "four numbers LEFT,BOTTOM,RIGHT,TOP expected"},
        {"0,0,10,10,5", "four numbers LEFT,BOTTOM,RIGHT,TOP expected"},
        {"", "four numbers LEFT,BOTTOM,RIGHT,TOP expected"},
        {"0,x,10,10", "BOTTOM is not a number"},
        {"0,0,10 ,10", "RIGHT is not a number"},
        {"0,0,10,1e400", "TOP is not finite"},
        {"nan,0,10,10", "LEFT is not finite"},
    };
    for (const Case& c : broken) {
        SCOPED_TRACE(c.box);
        const RunResult run = run_vantrel({"--bbox", c.box, in, dir.file("out.osm")});
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.err, "Fatal error: exception Failure(\"--bbox " + std::string(c.box) + ": " + c.message + "\")\n");
        // The clip calls removed their output, so the folder is back to its two inputs and must
        // stay that way after each refused box.
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"in.osm", "corners.poly"}));
    }
}

}  // namespace
