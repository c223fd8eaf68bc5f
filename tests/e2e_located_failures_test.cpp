// Failures found in the input name the file and the line they were found at,
// and what was found there, run through the real binary in both modes: read
// where the file is mapped, through a stream (CR LF line ends), and from a pipe.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

// One ring from 0 to 10 on both axes, so the nodes at lat 5, lon 5 used throughout lie inside it.
// The first END closes the ring, the second the file.
const std::string square = "square\n1\n0 0\n10 0\n10 10\n0 10\nEND\nEND\n";
// Expected on standard output ahead of a Parse_error report; other exceptions leave that output
// empty.
const std::string syntax_line = "Parse error: syntax error\n";

// Lines 1 to 3, then `content` from line 4 on.
std::string document(const std::string& content) {
    return "<?xml version=\"1.0\"?>\n<osm version=\"0.6\">\n <node id=\"1\" lat=\"5\" lon=\"5\"/>\n" + content +
           "</osm>\n";
}

std::string with_crlf(const std::string& text) {
    std::string crlf;
    // Only a byte is added before each newline, so line numbers stay the same and one report
    // serves both forms of an input.
    for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

struct Case {
    const char* what;
    std::string input;
    // Holds just the exception text; expect_report adds the prefix and the final newline.
    std::string report;  // "{in}" stands for the input's name
};

// {in} replaced by the input's name.
std::string named(std::string report, const std::string& in) {
    // The search resumes after the inserted name, so a name that itself contained the placeholder
    // could not make this loop forever. A report without the placeholder comes back unchanged, as
    // the postponed way needs.
    for (std::size_t at = report.find("{in}"); at != std::string::npos; at = report.find("{in}", at + in.size()))
        report.replace(at, 4, in);
    return report;
}

std::vector<Case> cases() {
    std::string long_line = "<?xml version=\"1.0\"?><osm>";
    // Ids 2 to 99 bring the line to 3056 bytes: 26 of head, 8 nodes of 30 and 90 nodes of 31.
    for (int id = 2; id < 100; ++id) long_line += "<node id=\"" + std::to_string(id) + "\" lat=\"5\" lon=\"5\"/>";
    // Has to be taken before the bad node is appended. The 10 is the length of <node id=" so the
    // result, 3066, is the opening quote of the bad value counted from 1.
    const std::string column = std::to_string(long_line.size() + 10);
    long_line += "<node id=\"z\" lat=\"5\" lon=\"5\"/></osm>\n";
    return {
        {"closing tag of another element", document(" <node id=\"2\" lat=\"5\" lon=\"5\">\n </way>\n"),
         "Parse_error(\"{in}:5: </way> closes a node\")"},
        {"child an object cannot hold", document(" <way id=\"2\">\n  <member type=\"node\" ref=\"1\"/>\n </way>\n"),
         "Parse_error(\"{in}:5: <member> inside a way\")"},
        {"input cut short", document("").substr(0, document("").size() - 7),
         "Parse_error(\"{in}:4: the input ends before </osm>\")"},
        {"no declaration", "<osm>\n</osm>\n", "Parse_error(\"{in}:1: \"osm\" instead of \"?\"\")"},
        {"byte that begins no token", document(" <node id=\"2\"\n  lat=\"5\" lon=\"5\" %/>\n"),
         "Failure(\"{in}:5: lexing: empty token\")"},
        {"bad id", document(" <node id=\"x1\" lat=\"5\" lon=\"5\"/>\n"),
         "Failure(\"{in}:4: int_of_string (id \"x1\")\")"},
        {"bad nd ref", document(" <way id=\"2\">\n  <nd ref=\"1\"/>\n  <nd ref='2y'/>\n </way>\n"),
         "Failure(\"{in}:6: int_of_string (ref '2y')\")"},
        {"bad coordinate", document(" <node id=\"2\" lat=\"5,5\" lon=\"5\"/>\n"),
         "Failure(\"{in}:4: float_of_string (lat \"5,5\")\")"},
        {"missing coordinate", document(" <node id=\"2\"\n  lon=\"5\"/>\n"),
         "Invalid_argument(\"{in}:4: missing attribute value (node without lat)\")"},
        {"missing member ref",
         document(" <relation id=\"2\">\n  <member type=\"node\" role=\"\"/>\n </relation>\n"),
         "Invalid_argument(\"{in}:4: missing attribute value (member without ref)\")"},
        {"bad member type", document(" <relation id=\"2\">\n  <member type=\"nodes\" ref=\"1\"/>\n </relation>\n"),
         "Failure(\"{in}:5: bad member type: \"nodes\"\")"},
        {"line longer than 1000 bytes", long_line, "Failure(\"{in}:1:" + column + ": int_of_string (id \"z\")\")"},
        // A way retried at the end of the document is held only as records.
        {"value of a postponed way", document(" <way id=\"w\">\n  <nd ref=\"9\"/>\n </way>\n"),
         "Failure(\"int_of_string (id \"w\")\")"},
        {"OSM change file", "<?xml version=\"1.0\"?>\n<osmChange version=\"0.6\">\n<delete/>\n</osmChange>\n",
         "Parse_error(\"{in}:2: osmChange: an OSM change file, not an OSM data file\")"},
        {"Overpass area", document(" <area id=\"3600000001\">\n  <tag k=\"name\" v=\"x\"/>\n </area>\n"),
         "Parse_error(\"{in}:4: area: an Overpass area, not OSM data\")"},
        {"deleted object", document(" <way id=\"2\" version=\"3\"\n   visible=\"false\">\n </way>\n"),
         "Failure(\"{in}:5: visible=\"false\": a deleted object: history and change files are not read\")"},
    };
}

RunResult clip(const std::string& in, const std::string& poly, const std::string& out, bool complete,
               const std::string& piped = "") {
    std::vector<std::string> args{in, poly, out};
    // The mode is an optional fourth argument; leaving it out selects the simple mode.
    if (complete) args.push_back("complete");
    return run_vantrel(args, piped);
}

// Expects a report that has already been through named, since the error output is compared whole.
void expect_report(const RunResult& run, const std::string& report) {
    EXPECT_EQ(run.exit_status, 2);
    // The choice rests on the prefix of the report, so a new case needs no separate field for
    // standard output.
    EXPECT_EQ(run.out, report.starts_with("Parse_error") ? syntax_line : "");
    EXPECT_EQ(run.err, "Fatal error: exception " + report + "\n");
}

TEST(E2eLocatedFailures, NameTheLineAndWhatWasFound) {
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    // Only a path is needed, as every run is expected to fail and nothing here reads the output.
    const std::string out = dir.file("out.osm");
    for (const Case& c : cases()) {
        for (const bool complete : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (complete ? ", complete" : ", simple"));
            const std::string in = dir.write("in.osm", c.input);
            expect_report(clip(in, poly, out, complete), named(c.report, in));
            // Through the stream, which translates the line ends.
            const std::string crlf = dir.write("crlf.osm", with_crlf(c.input));
            // The report has to carry the name of this second file, so the placeholder is filled
            // in again for each run.
            expect_report(clip(crlf, poly, out, complete), named(c.report, crlf));
        }
        // Outside the mode loop: the pipe is tried once per case, in simple mode only.
        SCOPED_TRACE(std::string(c.what) + ", from a pipe");
        expect_report(clip("/dev/stdin", poly, out, false, c.input), named(c.report, "/dev/stdin"));
    }
}

// Lines counted across the reads of a stream and the buffers it moves to.
TEST(E2eLocatedFailures, LineFarIntoAStream) {
    std::string nodes;
    const int count = 300000;
    for (int id = 2; id < count; ++id) nodes += " <node id=\"" + std::to_string(id) + "\" lat=\"5\" lon=\"5\"/>\n";
    nodes += " <node id=\"" + std::to_string(count) + "\"\n  lat=\"5\" lon=\"5x\"/>\n";
    const std::string text = document(nodes);
    // The last node opens on line count + 2 and its bad lon is on the line after, hence count + 3,
    // or 300003.
    const std::string report = "Failure(\"{in}:" + std::to_string(count + 3) + ": float_of_string (lon \"5x\")\")";
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    const std::string out = dir.file("out.osm");
    const std::string in = dir.write("in.osm", text);
    const std::string crlf = dir.write("crlf.osm", with_crlf(text));
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        expect_report(clip(in, poly, out, complete), named(report, in));
        expect_report(clip(crlf, poly, out, complete), named(report, crlf));
    }
    expect_report(clip("/dev/stdin", poly, out, false, text), named(report, "/dev/stdin"));
}

}  // namespace
