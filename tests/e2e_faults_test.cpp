// Bad paths, a full disk, damaged input and very large input, run through the
// real binary: each must end with exit status 2 and one fatal-error line (or
// succeed where the input is in fact acceptable), and leave the output file
// in the state a user can rely on.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "noise_bytes.hpp"
#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Namespace-scope objects of one file are initialised in the order they are defined, so this path
// has to stand before the two texts read through it. Moving it below them would build their file
// names from an empty path.
const fs::path fixtures = fs::path(VANTREL_SOURCE_DIR) / "tests" / "fixtures" / "faults";
const std::string document = TempDir::read((fixtures / "document.osm").string());
const std::string square = TempDir::read((fixtures / "square.poly").string());
// Goes to standard output, while the fatal line goes to standard error. A grammar error therefore
// shows up in both streams, and the checks below compare the two apart.
const std::string syntax_line = "Parse error: syntax error\n";

const char* done_line(bool complete) {
    return complete ? "Clipping with complete objects done.\n" : "Simple clipping done.\n";
}

// Runs the binary as a user would and only collects the result, so the caller decides whether
// success or failure is right. The default of -1 for the user leaves the run under the user of the
// test.
RunResult clip(const std::string& in, const std::string& poly, const std::string& out, bool complete,
               int as_user = -1) {
    std::vector<std::string> args{in, poly, out};
    if (complete) args.push_back("complete");
    return run_vantrel(args, "", as_user);
}

// Compares both streams whole, so an extra warning on standard error fails a run that otherwise
// succeeded.
void expect_done(const RunResult& run, bool complete) {
    EXPECT_EQ(run.exit_status, 0) << "(-1: killed by a signal)";
    EXPECT_EQ(run.out, done_line(complete));
    EXPECT_EQ(run.err, "");
}

// Exactly one report line; `out` is what standard output must hold.
void expect_fatal(const RunResult& run, const std::string& report, const std::string& out = "") {
    EXPECT_EQ(run.exit_status, 2) << "(-1: killed by a signal)";
    EXPECT_EQ(run.out, out);
    // Comparing the whole stream with one line built here is what proves there is no second line
    // and no text around it.
    EXPECT_EQ(run.err, "Fatal error: exception " + report + "\n");
}

// A failure of `kind` found in the input file `in`, its message naming a line of it.
void expect_fatal_in(const RunResult& run, const std::string& kind, const std::string& in, const std::string& out = "") {
    EXPECT_EQ(run.exit_status, 2) << "(-1: killed by a signal)";
    EXPECT_EQ(run.out, out);
    // Pins the kind, the quoted path and the colon after it, but leaves the line number and the
    // reason open. Callers that know the reason check it themselves.
    EXPECT_TRUE(run.err.starts_with("Fatal error: exception " + kind + "(\"" + in + ":")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\")\n")) << run.err;
}

// The line of `text` that its first `marker` starts on, counted from 1.
std::string line_of(const std::string& text, const std::string& marker) {
    // The marker must occur in the text, since the position found is used as the end of the range
    // to count in. With two line feeds before the marker the count is 2 and the result is "3".
    const std::size_t at = text.find(marker);
    return std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

std::string sys_error(const std::string& path, int error) {
    // The reason comes from the C library rather than from a literal, so the expected text follows
    // the platform. For "/dev/full" and ENOSPC on Linux this gives Sys_error("/dev/full: No space
    // left on device").
    return "Sys_error(\"" + path + ": " + std::strerror(error) + "\")";
}

// A failed run leaves no output file where there was none, nor a temporary.
void expect_no_output(const std::string& out) {
    EXPECT_FALSE(fs::exists(out));
    // Looks at the folder of the output itself, because that is where a run keeps its temporary,
    // under a name such as ".out.osm.vantrel-" and a suffix. The output must therefore be given
    // with its folder.
    for (const auto& entry : fs::directory_iterator(fs::path(out).parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".vantrel-"), std::string::npos) << entry.path();
}

// Counts occurrences that do not overlap, as each search resumes behind the last match. The piece
// must not be empty: an empty one matches where the search resumes and the loop would not end.
std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// Big inputs are written piece by piece, not built in memory first.
class Writer {
public:
    // Binary mode keeps each line feed as one byte. The file is complete only once the object is
    // destroyed, so users either write through a temporary or close an inner block before they
    // start the run.
    explicit Writer(const std::string& path) : out_(path, std::ios::binary) {}
    // As a member it can be called on a temporary, and the reference it returns lets the rest of
    // the chain go on with the same stream.
    Writer& operator<<(const std::string& text) {
        out_ << text;
        return *this;
    }

private:
    std::ofstream out_;
};

// --- The three paths -------------------------------------------------------

enum class Which { Input, Polygon, Output };
// Missing and MissingFolder both end in ENOENT, Directory in EISDIR and NoPermission in EACCES.
// The two ENOENT cases stay apart because an output that is merely missing is no error, while one
// in a missing folder is.
enum class Fault { Missing, NoPermission, Directory, MissingFolder };

// The name becomes part of the test's name, so it has to be unique and may hold only letters,
// digits and underscores, as GoogleTest demands.
struct PathCase {
    std::string name;
    Which which;
    Fault fault;
    bool complete;
};

// GoogleTest finds this function by argument-dependent lookup and prints the name when a case
// fails. Without it the failure would show the raw bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// Crosses two modes, three paths and four faults and drops the one pair that is no failure, which
// gives 2 * (3 * 4 - 1) = 22 cases.
std::vector<PathCase> path_cases() {
    std::vector<PathCase> cases;
    const std::pair<Which, const char*> paths[] = {{Which::Input, "input"}, {Which::Polygon, "polygon"},
                                                    {Which::Output, "output"}};
    const std::pair<Fault, const char*> faults[] = {{Fault::Missing, "missing"}, {Fault::NoPermission, "no_permission"},
                                                     {Fault::Directory, "directory"},
                                                     {Fault::MissingFolder, "in_missing_folder"}};
    for (const bool complete : {false, true}) {
        for (const auto& [which, path_name] : paths) {
            for (const auto& [fault, fault_name] : faults) {
                // A missing output file is simply created.
                if (which == Which::Output && fault == Fault::Missing) continue;
                // The name is put together from mode, path and fault, for example
                // "simple_output_in_missing_folder", so each combination gets a name of its own.
                cases.push_back({std::string(complete ? "complete_" : "simple_") + path_name + "_" + fault_name, which,
                                 fault, complete});
            }
        }
    }
    return cases;
}

class E2eFaultsPath : public testing::TestWithParam<PathCase> {};

// Starts from three good paths, spoils exactly one of them and expects the report to name that one
// with the system's reason. The state of the output is checked afterwards, because it depends on
// which path was bad.
TEST_P(E2eFaultsPath, FailsWithTheSystemReason) {
    const PathCase& c = GetParam();
    // Root reads and writes every file: its permission cases run as nobody.
    const int nobody = 65534;
    // Switching users takes root. A test run by an ordinary user keeps its own identity, as the
    // file modes set below already bind it.
    const bool as_nobody = c.fault == Fault::NoPermission && ::geteuid() == 0;
    TempDir dir;
    // The other user must be able to pass through this folder and create files in it. Otherwise
    // the run could fail with EACCES at a path other than the one under test.
    if (as_nobody) fs::permissions(dir.file(""), fs::perms::all);
    std::string in = dir.write("in.osm", document);
    std::string poly = dir.write("in.poly", square);
    std::string out = dir.file("out.osm");
    // A reference, so that assigning to it below changes the very string handed to the run, while
    // the other two paths stay valid.
    std::string& target = c.which == Which::Input ? in : c.which == Which::Polygon ? poly : out;

    int error = 0;
    switch (c.fault) {
        case Fault::Missing:
            target = dir.file("missing");
            error = ENOENT;
            break;
        case Fault::MissingFolder:
            // Several levels are missing, not just the last one. For the output, the check at the
            // end looks for "no", the topmost of them, to see that the run did not create folders
            // on its own.
            target = dir.file("no/such/folder/file");
            error = ENOENT;
            break;
        case Fault::Directory:
            target = dir.file("folder");
            fs::create_directory(target);
            error = EISDIR;
            break;
        case Fault::NoPermission:
            // No output file exists yet, so one is made first: chmod would fail without it, and
            // its text shows later whether the run touched it.
            if (c.which == Which::Output) dir.write("out.osm", "old");
            // Mode 0 stops the input and polygon from being read. The output gets 0444, which
            // forbids writing but lets the test read the text back. Its folder stays writable, so
            // a rename over the file would work, and EACCES shows that the file's own mode is
            // respected.
            ASSERT_EQ(::chmod(target.c_str(), c.which == Which::Output ? 0444 : 0), 0);
            error = EACCES;
            break;
    }

    const RunResult run = clip(in, poly, out, c.complete, as_nobody ? nobody : -1);
    // This and the next check come before the report is compared, because a run that never started
    // has no failure line. Status 127 leads to a skip only when the user was switched; in other
    // cases it fails the comparison below.
    ASSERT_NE(run.exit_status, 126) << "could not switch to user " << nobody;
    if (as_nobody && run.exit_status == 127)
        GTEST_SKIP() << "user " << nobody << " cannot run " << VANTREL_BINARY << ": permission case not testable here";

    expect_fatal(run, sys_error(target, error));
    switch (c.which) {
        case Which::Polygon:  // read before anything else is opened
            EXPECT_FALSE(fs::exists(out));
            break;
        case Which::Input:
            expect_no_output(out);
            break;
        // The output path itself was the bad one, so each fault has its own untouched state: the
        // old text still there, the folder still empty, or no folder created.
        case Which::Output:
            if (c.fault == Fault::NoPermission) {
                EXPECT_EQ(TempDir::read(out), "old");
            } else if (c.fault == Fault::Directory) {
                EXPECT_TRUE(fs::is_empty(out));
            } else {
                EXPECT_FALSE(fs::exists(dir.file("no")));
            }
            break;
    }
}

// With the empty prefix the tests are called, for example,
// E2eFaultsPath.FailsWithTheSystemReason/simple_input_missing.
INSTANTIATE_TEST_SUITE_P(, E2eFaultsPath, testing::ValuesIn(path_cases()),
                         [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// --- What a failed run leaves ------------------------------------------------

// More than one 2 MiB piece of output before the end, so that a failure at
// the end comes after the output file was written to.
std::string large_head() {
    // Leaves the osm element open so that callers can append the ending they need. A node with a
    // five-digit id takes 148 bytes, about 4.4 million in all, and the text has 2 + 3 * 30000 =
    // 90002 lines, from which the expected line numbers are derived.
    std::string text = "<?xml version='1.0'?>\n<osm>\n";
    for (int id = 1; id <= 30000; ++id)
        text += "  <node id='" + std::to_string(id) + "' lat='5' lon='5'>\n    <tag k='t' v='" +
                std::string(80, 'v') + "'/>\n  </node>\n";
    return text;
}

// Only text is written to a regular file in advance. A missing input and a FIFO get just a path,
// and the test then makes the folder or the FIFO at it.
enum class Input { text, missing, folder, fifo };

// The cases fill this as an aggregate, by position, so a new field belongs at the end with a
// default value. Putting one in the middle would shift the flags of the existing cases.
struct KeptOutputCase {
    std::string name;
    bool complete;
    Input input;
    std::string text;             // of an input given as text, or fed into the FIFO
    // The placeholders are needed because the cases are built before the temporary folder of the
    // test exists. The report stays empty for the signal cases, which are judged by how the
    // process ended.
    std::string report;           // "{in}" and "{out}" stand for the paths
    bool syntax_error = false;    // standard output has the syntax error line
    bool file_size_limit = false;  // the run may write no byte to a file
    int signal = 0;               // ends the run while it waits for the rest of a FIFO input
};

void PrintTo(const KeptOutputCase& c, std::ostream* os) { *os << c.name; }

// Six failures in each mode, one that only complete mode can meet, and three signals make 6 * 2 +
// 1 + 3 = 16 cases. Each of them then runs twice, with and without an earlier output file.
std::vector<KeptOutputCase> kept_output_cases() {
    const std::string large = large_head();
    const auto large_lines = static_cast<std::size_t>(std::count(large.begin(), large.end(), '\n'));
    const std::string no_such = "Sys_error(\"{in}: " + std::string(std::strerror(ENOENT)) + "\")";
    const std::string folder = "Sys_error(\"{in}: " + std::string(std::strerror(EISDIR)) + "\")";
    const std::string too_large = "Sys_error(\"{out}: " + std::string(std::strerror(EFBIG)) + "\")";
    // The first pass wants the relation for its first member and looks no
    // further; the second meets the bad type.
    const std::string bad_second_member =
        "  <relation id='1'>\n    <member type='node' ref='1' role=''/>\n    <member type='area' ref='2' role=''/>\n"
        "  </relation>\n</osm>\n";
    std::vector<KeptOutputCase> cases;
    for (const bool complete : {false, true}) {
        const std::string mode = complete ? "complete_" : "simple_";
        cases.push_back({mode + "missing_input", complete, Input::missing, "", no_such});
        cases.push_back({mode + "input_is_a_folder", complete, Input::folder, "", folder});
        // The wrong end tag stands on the third line, before any element was written, so this
        // failure comes while there is no output yet.
        cases.push_back({mode + "syntax_error_at_the_start", complete, Input::text, "<?xml?>\n<osm>\n</way>",
                         "Parse_error(\"{in}:3: </way> closes osm\")", true});
        cases.push_back({mode + "syntax_error_after_megabytes", complete, Input::text, large + "  </way>\n</osm>\n",
                         "Parse_error(\"{in}:" + std::to_string(large_lines + 1) + ": </way> closes osm\")", true});
        cases.push_back({mode + "file_size_limit", complete, Input::text, document, too_large, false, true});
        cases.push_back({mode + "file_size_limit_after_megabytes", complete, Input::text, large + "</osm>\n",
                         too_large, false, true});
    }
    cases.push_back({"complete_failure_in_the_second_pass", true, Input::text, large + bad_second_member,
                     "Failure(\"{in}:" + std::to_string(large_lines + 3) + ": bad member type: 'area'\")"});
    // Simple mode only, since complete mode reads its input twice and a FIFO can be read once.
    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}})
        cases.push_back({std::string("simple_") + name, false, Input::fifo, large, "", false, false, signal});
    return cases;
}

std::string with_paths(std::string text, const std::string& in, const std::string& out) {
    // Replaces the first occurrence of each placeholder, which is enough because a report holds at
    // most one. "{in}:3: ..." becomes the path of this test's input followed by ":3: ...". A
    // report without placeholders passes through unchanged.
    for (const auto& [from, to] : {std::pair<std::string, const std::string&>{"{in}", in}, {"{out}", out}})
        if (const std::size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Starts the run on a FIFO input, feeds it `head` and ends it with `signal`
// while it waits for more, its temporary output written to. Returns the
// status of its end.
int status_after_signal(const std::vector<std::string>& args, const std::string& fifo, const std::string& head,
                        int signal, const TempDir& dir) {
    // Forks and executes by hand because the caller needs the process id while the run is still
    // going, to signal it in the middle of its work.
    std::vector<std::string> words{VANTREL_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings above, so the vector of words must not change any more.
    // All of this is built before the fork, which leaves the child with nothing to allocate.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // The child uses plain system calls only. If the execution fails it leaves by _exit, so it
    // neither runs the exit handlers of the test program nor flushes a copy of its buffered
    // output.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Opened once the run has made its output and opens its input.
    const int feed = ::open(fifo.c_str(), O_WRONLY);
    EXPECT_GE(feed, 0);
    // The head is far larger than a pipe holds, so this blocking write returns only after the run
    // has read nearly all of it. That is how the test knows the run got past its first pieces of
    // output.
    EXPECT_EQ(::write(feed, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    bool temporary_seen = false;
    // Polls for the temporary for about a second, 1000 tries with a millisecond between them.
    // Without a temporary on disk at the moment of the signal, its absence afterwards would prove
    // nothing.
    for (int tries = 0; tries < 1000 && !temporary_seen; ++tries) {
        for (const std::string& name : dir.entries()) temporary_seen |= name.starts_with(".out.osm.vantrel-");
        if (!temporary_seen) ::usleep(1000);
    }
    EXPECT_TRUE(temporary_seen);
    ::kill(pid, signal);
    int status = 0;
    // Waits again when a signal to the test interrupts the call. The writing end of the FIFO is
    // closed only after this: closed earlier, the run would see the end of its input and could
    // fail with a syntax error instead of dying by the signal.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(feed);
    return status;
}

// The thread sanitizer's runtime writes a file of its own before main, which
// the limit would end by SIGXFSZ before vantrel comes to ignore it.
#if defined(__SANITIZE_THREAD__)
const std::string FILE_SIZE_LIMIT_ZERO = "trap '' XFSZ; ulimit -f 0 && ";
#else
// With a limit of zero the first byte written to a regular file fails with EFBIG, provided SIGXFSZ
// is ignored; the default action would kill the run. Standard output and error are not regular
// files here, so the report still gets through. The && keeps the run from starting without the
// limit.
const std::string FILE_SIZE_LIMIT_ZERO = "ulimit -f 0 && ";
#endif

class E2eKeptOutput : public testing::TestWithParam<KeptOutputCase> {};

TEST_P(E2eKeptOutput, FailedRunLeavesTheOutputAsItWas) {
    const KeptOutputCase& c = GetParam();
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "output file existed" : "no output file before");
        // A fresh folder for each pass, so that the list of its entries at the end can be compared
        // exactly.
        TempDir dir;
        const std::string poly = dir.write("in.poly", square);
        const std::string in = c.input == Input::text ? dir.write("in.osm", c.text) : dir.file("in.osm");
        if (c.input == Input::folder) fs::create_directory(in);
        // The braces belong to the macro, which expands to an if with an else of its own. ASSERT
        // rather than EXPECT, because without the FIFO the rest of the case could not work.
        if (c.input == Input::fifo) { ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0); }
        const std::string old = "KEEP\n";
        const std::string out = existed ? dir.write("out.osm", old) : dir.file("out.osm");
        std::vector<std::string> args{in, poly, out};
        if (c.complete) args.push_back("complete");

        if (c.signal != 0) {
            const int status = status_after_signal(args, in, c.text, c.signal, dir);
            // The process must really die by this signal, so that a shell or script that started
            // it can tell. A run that caught the signal, tidied up and called exit with some
            // status would fail here.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        } else if (c.file_size_limit) {
            // Each insertion goes to the front, so the binary has to go in before the shell's own
            // words. The result is -c, the script, the binary, then the arguments: sh takes the
            // binary as $0 and the rest as "$@", and paths with spaces survive.
            args.insert(args.begin(), VANTREL_BINARY);
            args.insert(args.begin(), {"-c", FILE_SIZE_LIMIT_ZERO + "exec \"$0\" \"$@\""});
            expect_fatal(run_program("sh", args), with_paths(c.report, in, out), c.syntax_error ? syntax_line : "");
        } else {
            expect_fatal(run_vantrel(args), with_paths(c.report, in, out), c.syntax_error ? syntax_line : "");
        }
        // Names everything that may remain, instead of looking for known temporary names. A
        // leftover under whatever name fails the comparison, and so does an input that
        // disappeared.
        std::set<std::string> left{"in.poly"};
        if (c.input != Input::missing) left.insert("in.osm");
        if (existed) left.insert("out.osm");
        EXPECT_EQ(dir.entries(), left);
        if (existed) { EXPECT_EQ(TempDir::read(out), old); }
    }
}

INSTANTIATE_TEST_SUITE_P(, E2eKeptOutput, testing::ValuesIn(kept_output_cases()),
                         [](const testing::TestParamInfo<KeptOutputCase>& info) { return info.param.name; });

// --- A full disk -------------------------------------------------------------

TEST(E2eFaults, WriteToFullDeviceFailsWithItsReason) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    // Small output fails when it is written at the end; large output already
    // when the first 2 MiB piece is written.
    std::string large = "<?xml version='1.0'?>\n<osm>\n";
    // Makes about 5.3 million bytes of nodes, and they lie inside the square, so they are all
    // written. The output passes the first 2 MiB piece well before the end of the input.
    for (int id = 1; id <= 150000; ++id) large += "<node id='" + std::to_string(id) + "' lat='5' lon='5'/>\n";
    large += "</osm>\n";
    for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"small", document}, {"large", large}}) {
        const std::string in = dir.write(std::string(name) + ".osm", text);
        for (const bool complete : {false, true}) {
            SCOPED_TRACE(std::string(name) + (complete ? ", complete" : ", simple"));
            // The output is a device that existed before and must remain, so only the report is
            // checked here, not the absence of the file.
            expect_fatal(clip(in, poly, "/dev/full", complete), sys_error("/dev/full", ENOSPC));
        }
    }
}

// --- Damaged input -----------------------------------------------------------

// The document up to and including the first occurrence of `marker`.
std::string cut_after(const std::string& marker) {
    const std::size_t at = document.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    // The marker itself is kept: cut_after("<bou") ends with exactly these four characters. The
    // choice of marker thus decides which token the input breaks off in.
    return document.substr(0, at + marker.size());
}

TEST(E2eFaults, InputCutOffAnywhereFails) {
    struct Cut {
        const char* where;
        std::string input;
        bool in_value;  // else the grammar meets the end: a syntax error
    };
    // The pairs that differ by one character are deliberate boundaries. After id= the grammar is
    // still waiting for a value and reports a syntax error; one quote later the lexer is inside
    // the value and reports its own failure.
    const Cut cuts[] = {
        {"empty file", "", false},
        {"inside the declaration", cut_after("<?xml vers"), false},
        {"right after the declaration", cut_after("?>"), false},
        {"after the declaration's line end", cut_after("?>\n"), false},
        {"inside the osm start tag", cut_after("<osm version=\"0.6\""), false},
        {"inside an element name", cut_after("<bou"), false},
        {"inside an attribute name", cut_after("<node i"), false},
        {"after an equals sign", cut_after("<node id="), false},
        {"inside a value", cut_after("<node id=\"1\" lat=\"5"), true},
        {"inside a tag value", cut_after("v=\"ins"), true},
        {"after an opening quote", cut_after("<way id=\""), true},
        {"between elements", cut_after("<node id=\"2\" lat=\"20\" lon=\"20\"/>\n"), false},
        {"inside a child list", cut_after("<nd ref=\"1\"/>"), false},
        {"inside an end tag", cut_after("</rel"), false},
        {"before the closing tag", cut_after("</relation>\n"), false},
        {"inside </osm>", cut_after("</os"), false},
    };
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    for (const Cut& cut : cuts) {
        const std::string in = dir.write("in.osm", cut.input);
        for (const bool complete : {false, true}) {
            SCOPED_TRACE(std::string(cut.where) + (complete ? ", complete" : ", simple"));
            const std::string out = dir.file("out.osm");
            // The absence of the output is checked after each run, so the path has to be free
            // before it, whatever the previous cut did.
            fs::remove(out);
            const RunResult run = clip(in, poly, out, complete);
            // The two kinds of failure differ in both streams: the lexer's gives only the fatal
            // line, the grammar's also prints the syntax error line on standard output.
            if (cut.in_value) {
                expect_fatal_in(run, "Failure", in);
                EXPECT_TRUE(run.err.ends_with(": lexing: empty token\")\n")) << run.err;
            } else {
                expect_fatal_in(run, "Parse_error", in, syntax_line);
            }
            expect_no_output(out);
        }
    }
}

// The document with `from` (first occurrence) replaced by `to`.
std::string with(const std::string& from, const std::string& to) {
    // Works on a copy, so the shared document stays intact for the other cases and tests.
    std::string text = document;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(E2eFaults, StrayBytes) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string input;
        std::string report;    // empty: the run succeeds
        std::string written;   // on success, a piece the output must hold; empty: same as the clean document
    };
    const std::string lexing = "Failure";
    std::string crlf;
    // Turns each "\n" into "\r\n" and copies the other characters. The expected result is the same
    // output as for the clean document, so the carriage returns must not reach it.
    for (const char c : document) crlf += c == '\n' ? "\r\n"s : std::string(1, c);
    // The s suffix matters wherever a NUL occurs: a plain literal would end at it and the case
    // would test something else. The 0x1A cases expect what an end of input gives: a syntax error
    // between elements, a lexer failure inside a value, and garbage ignored after the closing tag.
    const Case cases[] = {
        {"plain text", "not an OSM file\n", "Parse_error", ""},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF" + document, "", ""},
        {"UTF-8 byte order mark after the start", " \xEF\xBB\xBF" + document, lexing, ""},
        {"UTF-8 byte order mark after the declaration", with("<osm", "\xEF\xBB\xBF<osm"), lexing, ""},
        {"NUL inside a value", with("v=\"inside\"", "v=\"in\0side\""s), "", "v=\"in\0side\""s},
        {"NUL between attributes", with("<node id=\"1\" ", "<node id=\"1\"\0 "s), lexing, ""},
        {"NUL between elements", with("</node>\n", "</node>\n\0"s), lexing, ""},
        {"CR without LF between attributes", with("<node id=\"1\" ", "<node id=\"1\"\r"), lexing, ""},
        {"CR without LF inside a value", with("v=\"inside\"", "v=\"in\rside\""), "", "v=\"in\rside\""},
        {"CR LF line ends", crlf, "", ""},
        {"0x1A between elements", with("</node>\n", "</node>\n\x1a"), "Parse_error", ""},
        {"0x1A inside a value", with("v=\"inside\"", "v=\"in\x1aside\""), lexing, ""},
        {"0x1A after the closing tag", document + "\x1a<garbage", "", ""},
    };
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    for (const bool complete : {false, true}) {
        const std::string clean_out = dir.file("clean.osm");
        // The reference is the output of the same binary in the same mode, not a stored file, so a
        // change of the output format does not disturb the comparison. What is tested is only that
        // the stray bytes make no difference.
        expect_done(clip(dir.write("clean_in.osm", document), poly, clean_out, complete), complete);
        const std::string clean = TempDir::read(clean_out);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (complete ? ", complete" : ", simple"));
            const std::string in = dir.write("in.osm", c.input);
            const std::string out = dir.file("out.osm");
            fs::remove(out);
            const RunResult run = clip(in, poly, out, complete);
            if (!c.report.empty()) {
                expect_fatal_in(run, c.report, in, c.report == "Parse_error" ? syntax_line : "");
                expect_no_output(out);
            } else if (c.written.empty()) {
                expect_done(run, complete);
                EXPECT_EQ(TempDir::read(out), clean);
            } else {
                // The bytes inside the value differ from the clean document, so the outputs cannot
                // be equal. It is enough that the value arrives with its NUL or carriage return
                // unchanged.
                expect_done(run, complete);
                EXPECT_NE(TempDir::read(out).find(c.written), std::string::npos);
            }
        }
    }
}

// Whether this build reads the compressed files whose name ends so.
bool build_reads(const std::string& file) {
    // Only the last extension counts, with its dot: "in.osm.gz" gives ".gz". A PBF file matches
    // none of the branches below, so its cases run in every build.
    const std::string suffix = fs::path(file).extension().string();
#if defined(VANTREL_WITH_ZLIB) || defined(VANTREL_WITH_ISAL)
    if (suffix == ".gz") return true;
#endif
#if defined(VANTREL_WITH_BZIP2)
    if (suffix == ".bz2") return true;
#endif
#if defined(VANTREL_WITH_LZMA)
    if (suffix == ".xz") return true;
#endif
#if defined(VANTREL_WITH_ZSTD)
    if (suffix == ".zst") return true;
#endif
    return false;
}

// A PBF file, or a compressed one of a format the build does not read,
// given by mistake fails at its first bytes, saying what it is and how to
// make OSM XML of it, from a file and through a pipe.
TEST(E2eFaults, CompressedAndPbfInputNameTheirFormatAndTheRemedy) {
    using namespace std::string_literals;
    // The leading :: is needed because the variable is already in scope in its own initialiser and
    // hides the function of the same name.
    const std::string noise = ::noise(4096, 7);
    struct Case {
        const char* file;  // its name tells the format, as usual
        std::string bytes;
        const char* is;
        std::string plain_name;  // of the decompressed or converted file
        const char* reader;      // the command that prints it; empty for PBF
    };
    // A PBF header's length byte may be a CR before the LF that follows it.
    const Case cases[] = {
        {"in.osm.gz", "\x1f\x8b\x08\x00"s + noise, "gzip-compressed", "in.osm", "zcat"},
        {"in.osm.bz2", "BZh91AY&SY\x8f\x02"s + document, "bzip2-compressed", "in.osm", "bzcat"},
        {"in.osm.xz", "\xfd" "7zXZ\0\0\x04"s + noise, "xz-compressed", "in.osm", "xzcat"},
        {"in.zst", "\x28\xb5\x2f\xfd"s + noise, "zstd-compressed", "in.osm", "zstdcat"},
        {"in.osm.pbf", "\0\0\0\x0d\x0a\x09OSMHeader\x18\x7c"s + noise, "an OSM PBF file", "in.osm", ""},
        {"planet.pbf", "\0\0\0\x0e\x0a\x09OSMHeader\x18\x80\x01"s + noise, "an OSM PBF file", "planet.osm", ""},
    };
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    const std::string out = dir.file("out.osm");
    for (const Case& c : cases) {
        if (build_reads(c.file)) continue;  // read: e2e_compressed_input_test
        const std::string in = dir.write(c.file, c.bytes);
        for (const bool piped : {false, true}) {
            for (const bool complete : {false, true}) {
                if (piped && complete) continue;  // refused as a pipe
                SCOPED_TRACE(std::string(c.file) + (piped ? " through a pipe" : "") + (complete ? ", complete" : ", simple"));
                // A pipe brings no name: the example takes a usual one.
                const std::string named = piped ? "in.osm" + fs::path(c.file).extension().string() : in;
                // The suggested file takes the name without the suffix and ends in .osm, which is
                // added where it was missing: "in.osm.gz" gives "in.osm", and "planet.pbf" gives
                // "planet.osm".
                const std::string plain = piped ? "in.osm" : dir.file(c.plain_name);
                const std::string reader = std::string(c.reader) + " " + named;
                // PBF needs a conversion, whatever the mode. For compressed input, complete mode
                // needs a real file to read twice, while simple mode can be fed through a pipe;
                // the advice must be a command that works in the mode the user chose.
                const std::string remedy =
                    *c.reader == '\0' ? "convert it to OSM XML first, e.g. osmium cat " + named + " -o " + plain
                    : complete ? "decompress it to a file first (complete mode reads its input twice), e.g. " + reader + " > " + plain
                               : "decompress it first, e.g. " + reader + " | vantrel /dev/stdin " + poly + " " + out;
                fs::remove(out);
                std::vector<std::string> args{piped ? "/dev/stdin" : in, poly, out};
                if (complete) args.push_back("complete");
                const RunResult run = run_vantrel(args, piped ? c.bytes : "");
                // The report names the input as the run was given it, so a piped run says
                // /dev/stdin here although the suggested command uses an ordinary file name.
                expect_fatal(run, "Failure(\"" + args[0] + " is " + c.is + ": " + remedy + "\")");
                expect_no_output(out);
            }
        }
    }
}

// --- The failure line --------------------------------------------------------

// Whatever bytes a raw value or a file name holds, the report stays one whole line.
TEST(E2eFaults, MemberTypeWithControlBytesGivesOneWholeLine) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string type;     // the raw value, its quotes included
        std::string printed;  // what the failure line shows of it
    };
    // Control bytes and DEL are shown as a backslash and three decimal digits, not octal: LF is 10
    // and prints as \010, DEL prints as \127. A backslash is doubled so that it cannot be mistaken
    // for such a code. Quotes and bytes from 0x80 stay as they are.
    const Case cases[] = {
        {"NUL inside", "\" \0way\""s, "\" \\000way\""},
        {"NUL at the start", "\"\0way\""s, "\"\\000way\""},
        {"NUL at the end", "\"way\0\""s, "\"way\\000\""},
        {"LF", "\"no\nde\"", "\"no\\010de\""},
        {"CR", "\"no\rde\"", "\"no\\013de\""},
        {"TAB", "\"\tway\"", "\"\\009way\""},
        {"DEL", "\"way\x7f\"", "\"way\\127\""},
        {"backslash", "\"no\\de\"", "\"no\\\\de\""},
        {"double quotes and bytes from 0x80 as they are", "'\"w\xc3\xa4y\"\xff'", "'\"w\xc3\xa4y\"\xff'"},
    };
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    for (const Case& c : cases) {
        const std::string in = dir.write("in.osm", with("type=\"way\"", "type=" + c.type));
        // Counted in the unchanged document. The replacement starts at the same place, so the
        // number still holds in the case whose value contains a line feed and moves the later
        // lines down.
        const std::string line = line_of(document, "type=\"way\"");
        for (const bool complete : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (complete ? ", complete" : ", simple"));
            expect_fatal(clip(in, poly, dir.file("out.osm"), complete),
                         "Failure(\"" + in + ":" + line + ": bad member type: " + c.printed + "\")");
        }
    }
}

// A cut or damaged polygon file ends the run before the output is created.
TEST(E2eFaults, BrokenPolygonFailsAtItsLine) {
    struct Case {
        std::string text;
        const char* place;
    };
    const Case cases[] = {
        {"cut\n1\n0 0\n10 0\n10 10\n", ":5: ring 1 is not closed by END"},
        {"far\n1\n0 0\n1e400 0\n10 10\nEND\nEND\n", ":4: coordinate is not finite"},
    };
    TempDir dir;
    const std::string in = dir.write("in.osm", document);
    const std::string out = dir.file("out.osm");
    for (const Case& c : cases) {
        const std::string poly = dir.write("in.poly", c.text);
        for (const bool complete : {false, true}) {
            SCOPED_TRACE(c.text + (complete ? "complete" : "simple"));
            expect_fatal(clip(in, poly, out, complete), "Failure(\"" + poly + c.place + "\")");
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

TEST(E2eFaults, FileNameWithControlBytesGivesOneWholeLine) {
    TempDir dir;
    const std::string in = dir.write("in.osm", document);
    const std::string poly = dir.write("in.poly", square);
    // Neither file is created; their names are what matters. Between them they hold LF, TAB, CR
    // and a backslash, which must appear in the report by the same rule as for raw values, or the
    // line feed would split it in two.
    const std::string missing_in = dir.file("miss\ning\tin.osm"), missing_poly = dir.file("back\\slash\r.poly");
    const std::string no_file = std::string(": ") + std::strerror(ENOENT) + "\")";
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        expect_fatal(clip(missing_in, poly, dir.file("out.osm"), complete),
                     "Sys_error(\"" + dir.file("miss\\010ing\\009in.osm") + no_file);
        expect_fatal(clip(in, missing_poly, dir.file("out.osm"), complete),
                     "Sys_error(\"" + dir.file("back\\\\slash\\013.poly") + no_file);
    }
}

// --- Sizes -------------------------------------------------------------------

const std::string header = "<?xml version='1.0'?>\n<osm>\n";

TEST(E2eFaults, HundredMegabyteValue) {
    // Wherever a long value stands, the reader must keep every text of its
    // element while the value outgrows the read buffer; past 8 MiB it does.
    struct Place {
        const char* what;
        std::string before, after;  // the input around the value; the output the same
        std::size_t size;
    };
    const std::size_t mib = 1024 * 1024;
    // One value of 100 MiB covers sheer size. The other places use 12 MiB, which is already past
    // the 8 MiB and keeps the test affordable.
    const Place places[] = {
        {"tag value", "  <node id='1' lat='5' lon='5'>\n  <tag k='big' v='", "'/>\n  </node>\n", 100 * mib},
        {"node attribute", "  <node id='1' lat='5' lon='5' note='", "'/>\n", 12 * mib},
        {"top-level element attribute", "  <bounds note='", "'/>\n", 12 * mib},
        {"member role",
         "  <node id='1' lat='5' lon='5'/>\n  <relation id='2'>\n   <member type='node' ref='1' role='",
         "'/>\n  </relation>\n", 12 * mib},
    };
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    for (const Place& place : places) {
        SCOPED_TRACE(place.what);
        const std::string in = dir.file("in.osm");
        // The Writer is a temporary and dies at the end of this statement, which closes the file
        // before the run opens it. The text around the value is already laid out as the output
        // will be, so the input and expected output are the same bytes.
        Writer(in) << header << place.before << std::string(place.size, 'v') << place.after << "</osm>";
        const std::string out = dir.file("out.osm");
        fs::remove(out);
        expect_done(clip(in, poly, out, false), false);
        // Not EXPECT_EQ on the texts: a failure would print them whole.
        const std::string written = TempDir::read(out);
        const std::string head = header + place.before, tail = place.after + "</osm>";
        EXPECT_EQ(written.size(), head.size() + place.size + tail.size());
        EXPECT_TRUE(written.starts_with(head));
        EXPECT_TRUE(written.ends_with(tail));
        // The next check computes a position from the size, which means something only when the
        // size is right. A wrong size has already been reported above.
        if (written.size() == head.size() + place.size + tail.size()) {
            // The first character other than v must be the one that opens the tail, which proves
            // the whole value without printing it or building a second copy.
            EXPECT_EQ(written.find_first_not_of('v', head.size()), written.size() - tail.size());
        }
    }
}

TEST(E2eFaults, NodeWithHundredThousandAttributes) {
    TempDir dir;
    std::string attributes;
    for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    const std::string in = dir.write("in.osm", header + "<node id='1' lat='5' lon='5'" + attributes + "/>\n</osm>");
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        const std::string out = dir.file("out.osm");
        expect_done(clip(in, dir.write("in.poly", square), out, complete), complete);
        // The input line has no indentation and the output has two spaces. Apart from that the
        // attributes must come back complete and in their order, from a0='0' to a99999='99999'.
        EXPECT_EQ(TempDir::read(out), header + "  <node id='1' lat='5' lon='5'" + attributes + "/>\n</osm>");
    }
}

TEST(E2eFaults, WayWithMillionNodes) {
    TempDir dir;
    const std::string in = dir.file("in.osm");
    {
        // The inner block ends the Writer, and with it closes the file, before the first run reads
        // it.
        Writer w(in);
        w << header << "<node id='1' lat='5' lon='5'/>\n<node id='2' lat='50' lon='50'/>\n<way id='3'>\n";
        // Each round adds one reference to the node inside and one to the node at 50, 50 outside,
        // a million in all. Alternating them makes simple clipping drop every second one.
        for (int i = 0; i < 500000; ++i) w << "<nd ref='1'/><nd ref='2'/>\n";
        w << "</way>\n</osm>\n";
    }
    const std::string poly = dir.write("in.poly", square);
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        const std::string out = dir.file("out.osm");
        expect_done(clip(in, poly, out, complete), complete);
        const std::string written = TempDir::read(out);
        EXPECT_EQ(count(written, "<nd ref='1'/>"), 500000u);
        // This is where the modes part: simple clipping removes references to nodes outside the
        // polygon, complete clipping keeps the way whole.
        EXPECT_EQ(count(written, "<nd ref='2'/>"), complete ? 500000u : 0u);
        EXPECT_TRUE(written.ends_with("  </way>\n</osm>"));
    }
}

TEST(E2eFaults, MillionPostponedWays) {
    // Every way comes before its node, so each one waits for the end.
    TempDir dir;
    const std::string in = dir.file("in.osm");
    {
        Writer w(in);
        w << header;
        for (int id = 1; id <= 1000000; ++id) w << "<way id='" + std::to_string(id) + "'><nd ref='1'/></way>\n";
        w << "<node id='1' lat='5' lon='5'/>\n</osm>\n";
    }
    const std::string poly = dir.write("in.poly", square);
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        const std::string out = dir.file("out.osm");
        expect_done(clip(in, poly, out, complete), complete);
        const std::string written = TempDir::read(out);
        EXPECT_EQ(count(written, "<way id="), 1000000u);
        // Simple clipping writes them once decided, after the node; complete
        // clipping in input order.
        const std::string node = "  <node id='1' lat='5' lon='5'/>\n";
        const std::string first = "  <way id='1'>\n   <nd ref='1'/>\n  </way>\n";
        const std::string last = "  <way id='1000000'>\n   <nd ref='1'/>\n  </way>\n";
        // In simple mode the node heads the output and the million ways follow in input order. In
        // complete mode the first way comes at once, and the check below finds the node after the
        // last way.
        EXPECT_TRUE(written.starts_with(header + (complete ? first : node + first)));
        EXPECT_TRUE(written.ends_with((complete ? last + node : last) + "</osm>"));
    }
}

TEST(E2eFaults, PolygonOfMillionPoints) {
    // A circle of radius 1 around (5, 5): its chords stray from it by 5e-12.
    TempDir dir;
    const std::string poly = dir.file("in.poly");
    {
        Writer w(poly);
        w << "circle\n1\n";
        // A coordinate lies between 4 and 6 and prints as 17 characters, so a line takes 17 + 1 +
        // 17 + 1 = 36 and the terminating NUL, well within the buffer.
        char line[64];
        for (int i = 0; i < 1000000; ++i) {
            const double angle = 2 * std::numbers::pi * i / 1000000;
            std::snprintf(line, sizeof line, "%.15f %.15f\n", 5 + std::cos(angle), 5 + std::sin(angle));
            w << line;
        }
        w << "END\nEND\n";
    }
    // Distances from the centre decide: node 2 at 0.9999 is in and node 3 at 1.0001 is out. On the
    // diagonal, 0.7 * sqrt(2) is about 0.990, so node 4 is in, and 0.71 * sqrt(2) is about 1.004,
    // so node 5 is out.
    const std::string in = dir.write("in.osm", header +
                                                   "<node id='1' lat='5' lon='5.00001'/>\n"
                                                   "<node id='2' lat='5.9999' lon='5.00001'/>\n"
                                                   "<node id='3' lat='6.0001' lon='5.00001'/>\n"
                                                   "<node id='4' lat='5.7' lon='5.7'/>\n"
                                                   "<node id='5' lat='5.71' lon='5.71'/>\n"
                                                   "</osm>");
    const std::string out = dir.file("out.osm");
    expect_done(clip(in, poly, out, false), false);
    EXPECT_EQ(TempDir::read(out), header +
                                      "  <node id='1' lat='5' lon='5.00001'/>\n"
                                      "  <node id='2' lat='5.9999' lon='5.00001'/>\n"
                                      "  <node id='4' lat='5.7' lon='5.7'/>\n</osm>");
}

TEST(E2eFaults, IdsAtTheSixtyFourBitLimits) {
    struct Case {
        const char* what;
        std::string node_id, nd_ref, member_ref;
        bool accepted;
    };
    // These are 2^63 - 1 and -2^63. The rejected values below are one step further out, so the
    // test notices a limit that is off by one as well as a wrapped number.
    const std::string max = "9223372036854775807", min = "-9223372036854775808";
    const Case cases[] = {
        {"largest", max, max, max, true},
        {"smallest", min, min, min, true},
        {"node id one past the largest", "9223372036854775808", "1", "1", false},
        {"node id one past the smallest", "-9223372036854775809", "1", "1", false},
        {"nd ref one past the largest", "1", "9223372036854775808", "1", false},
        {"member ref one past the smallest", "1", "1", "-9223372036854775809", false},
    };
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    for (const Case& c : cases) {
        const std::string node = "  <node id='" + c.node_id + "' lat='5' lon='5'/>\n";
        // The way always carries the largest id and the relation the smallest, so each accepted
        // run also covers the limits for these. In the first case the node and the way share one
        // id, which must not make them clash.
        const std::string way = "  <way id='" + max + "'>\n   <nd ref='" + c.nd_ref + "'/>\n  </way>\n";
        const std::string relation =
            "  <relation id='" + min + "'>\n   <member type='node' ref='" + c.member_ref + "'/>\n  </relation>\n";
        // Already laid out as the binary writes it, so an accepted run must return the input byte
        // for byte, in both modes.
        const std::string body = node + way + relation;
        const std::string in = dir.write("in.osm", "<?xml?>\n<osm>\n" + body + "</osm>");
        for (const bool complete : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (complete ? ", complete" : ", simple"));
            const std::string out = dir.file("out.osm");
            // The accepted cases write to this same path, and a leftover from them would make the
            // check for no output fail after a rejected one.
            fs::remove(out);
            const RunResult run = clip(in, poly, out, complete);
            if (c.accepted) {
                expect_done(run, complete);
                EXPECT_EQ(TempDir::read(out), "<?xml?>\n<osm>\n" + body + "</osm>");
            } else {
                expect_fatal_in(run, "Failure", in);
                EXPECT_NE(run.err.find(": int_of_string ("), std::string::npos) << run.err;
                expect_no_output(out);
            }
        }
    }
}

}  // namespace
