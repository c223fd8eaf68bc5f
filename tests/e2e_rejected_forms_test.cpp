// XML forms next to the accepted comments and text elements that stay
// rejected, run through the real binary in both modes: one failure line,
// exit status 2, and the output as any failed read leaves it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A title line, one ring named 1 with its four corners, then one END for the ring and a second for
// the file. The ring is not closed by repeating 0 0.
const std::string square = "square\n1\n0 0\n10 0\n10 10\n0 10\nEND\nEND\n";

// Puts content after a valid node that lies in the square, at 5, 5. The input therefore starts
// with something good to select before the rejected form comes.
std::string document(const std::string& content) {
    return "<?xml version=\"1.0\"?>\n<osm version=\"0.6\">\n <node id=\"1\" lat=\"5\" lon=\"5\"/>\n" + content +
           "\n</osm>\n";
}

TEST(E2eRejectedForms, FailWithTheirReport) {
    // The expected exception name, which also decides below whether stdout holds a line.
    const std::string syntax = "Parse_error";
    const std::string lexing = "Failure";
    const struct {
        const char* what;
        std::string input;
        std::string report;
    } cases[] = {
        {"unterminated comment", document("<!-- never closed -- >"), syntax},
        {"comment inside a tag", document("<node id=\"2\" <!-- x --> lat=\"5\" lon=\"5\"/>"), syntax},
        {"DOCTYPE", "<?xml version=\"1.0\"?>\n<!DOCTYPE osm>\n<osm version=\"0.6\">\n</osm>\n", lexing},
        {"CDATA", document("<note><![CDATA[x]]></note>"), lexing},
        {"text element with a child", document("<note>text <b/></note>"), syntax},
        {"text element with a comment", document("<note>text <!-- x --></note>"), syntax},
        {"mismatched closing name", document("<note>text</remark>"), syntax},
        {"text inside an object", document("<node id=\"2\" lat=\"5\" lon=\"5\">text</node>"), syntax},
    };
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    for (const bool complete : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (complete ? ", complete" : ", simple"));
            const std::string out = dir.file("out.osm");
            // The cases share this path, so a file left by one must not count against the next.
            fs::remove(out);
            std::vector<std::string> args{dir.write("in.osm", c.input), poly, out};
            if (complete) args.push_back("complete");
            const RunResult run = run_vantrel(args);
            EXPECT_EQ(run.exit_status, 2);
            // Only the Parse_error cases print on stdout; a Failure leaves it empty.
            EXPECT_EQ(run.out, c.report == syntax ? "Parse error: syntax error\n" : "");
            // Checks up to the colon after the input path, so the position and wording behind it
            // are not pinned.
            EXPECT_TRUE(run.err.starts_with("Fatal error: exception " + c.report + "(\"" + args[0] + ":")) << run.err;
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

}  // namespace
