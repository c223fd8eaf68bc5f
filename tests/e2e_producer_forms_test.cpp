// The XML forms that producers write beyond the plain one, run through the
// real binary in both modes: a byte order mark, namespaced names and
// Overpass's out center, out bb and out geom. Each document holds node 1
// inside the square and node 2 outside, a way over both and a relation over
// the way and node 2; the geometry Overpass adds leaves what is kept as it
// is without it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

// Builds small OSM documents from shared string pieces, runs the clipping binary on each in simple
// and then complete mode, and compares the exit status, both output streams and the written file
// exactly. The pieces go through objects() into most inputs, while simple_output() and
// complete_output() spell out the expected text, so a form that should change nothing is held to
// their defaults. Corners are given longitude first, and node 2 falls outside because its
// longitude 15 is past 10.
const std::string square = "square\n1\n0 0\n10 0\n10 10\n0 10\nEND\nEND\n";
// Used in the inputs and at the start of the expected outputs, so the declaration and root tag
// must come back unchanged.
const std::string head = "<?xml version=\"1.0\"?>\n<osm version=\"0.6\">\n";
const std::string nodes = " <node id=\"1\" lat=\"5\" lon=\"5\"/>\n <node id=\"2\" lat=\"5\" lon=\"15\"/>\n";

// The two objects with `way` and `relation` as their children.
std::string objects(const std::string& way, const std::string& relation) {
    // This also closes the root, so it has to be the last piece of a document. Objects are
    // indented by one space here but by two in the expected output, so the layout cannot simply be
    // copied through.
    return " <way id=\"10\">\n" + way + " </way>\n <relation id=\"20\">\n" + relation + " </relation>\n</osm>\n";
}

const std::string plain_way = "  <nd ref=\"1\"/>\n  <nd ref=\"2\"/>\n  <tag k=\"a\" v=\"b\"/>\n";
const std::string plain_relation =
    "  <member type=\"way\" ref=\"10\" role=\"outer\"/>\n  <member type=\"node\" ref=\"2\" role=\"\"/>\n";

// What each mode writes of the document, `way_extra` and `relation_extra`
// being the copied children that come first in each object.
std::string simple_output(const std::string& way_extra = "", const std::string& relation_extra = "") {
    // Everything that names node 2 goes: its own line, the nd and the member. The relation stays
    // because way 10 does. Unlike the input, the output has no newline after the closing tag.
    return head + "  <node id=\"1\" lat=\"5\" lon=\"5\"/>\n  <way id=\"10\">\n" + way_extra +
           "   <nd ref=\"1\"/>\n  <tag k=\"a\" v=\"b\"/>\n  </way>\n  <relation id=\"20\">\n" + relation_extra +
           "   <member type=\"way\" ref=\"10\" role=\"outer\"/>\n  </relation>\n</osm>";
}
// Way 10 is kept for node 1 and written whole, which brings in node 2 from outside the square, so
// the relation keeps both members.
std::string complete_output(const std::string& way_extra = "", const std::string& relation_extra = "") {
    return head + "  <node id=\"1\" lat=\"5\" lon=\"5\"/>\n  <node id=\"2\" lat=\"5\" lon=\"15\"/>\n  <way id=\"10\">\n" +
           way_extra + "   <nd ref=\"1\"/>\n   <nd ref=\"2\"/>\n  <tag k=\"a\" v=\"b\"/>\n  </way>\n  <relation id=\"20\">\n" +
           relation_extra +
           "   <member type=\"way\" ref=\"10\" role=\"outer\"/>\n   <member type=\"node\" ref=\"2\" role=\"\"/>\n"
           "  </relation>\n</osm>";
}

TEST(E2eProducerForms, ReadAndWrittenInTheFixedLayout) {
    // Longitude 10.5 lies outside the square, yet both modes must copy this line as it stands. The
    // same string goes into input and expected output, so its indent and newline count too.
    const std::string center = "  <center lat=\"5.5\" lon=\"10.5\"/>\n";
    // The box still reaches longitude 15 in simple output, where node 2 is gone: it is not
    // recomputed from the nodes that remain.
    const std::string bounds = "  <bounds minlat=\"5\" minlon=\"5\" maxlat=\"5\" maxlon=\"15\"/>\n";
    // In the "out geom" case the coordinates on nd and member, and the nd children inside a
    // member, are dropped, so the expected texts are the plain ones. Center and bounds are
    // children of their own and stay.
    const struct {
        const char* what;
        std::string input;
        // The byte order mark is read past and not written back, so that case expects the plain
        // text too.
        std::string simple;
        // For namespaced names this equals the simple text: x:nd is not an nd, so its ref to node
        // 2 is neither removed in simple mode nor followed in complete mode. Likewise my:role is
        // copied without a role being added.
        std::string complete;
    } cases[] = {
        {"byte order mark", "\xEF\xBB\xBF" + head + nodes + objects(plain_way, plain_relation), simple_output(),
         complete_output()},
        {"namespaced names",
         "<?xml version=\"1.0\"?>\n<osm version=\"0.6\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         " <node id=\"1\" lat=\"5\" lon=\"5\" osm:x-y.z=\"n\">\n  <tag k=\"name\" v=\"Vaduz\" xml:lang=\"de\"/>\n </node>\n"
         " <node id=\"2\" lat=\"5\" lon=\"15\"/>\n <way id=\"10\" _v=\"1\">\n  <nd ref=\"1\"/>\n  <x:nd ref=\"2\"/>\n"
         " </way>\n <relation id=\"20\">\n  <member type=\"way\" ref=\"10\" my:role=\"r\"/>\n </relation>\n</osm>\n",
         "<?xml version=\"1.0\"?>\n<osm version=\"0.6\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "  <node id=\"1\" lat=\"5\" lon=\"5\" osm:x-y.z=\"n\">\n  <tag k=\"name\" v=\"Vaduz\" xml:lang=\"de\"/>\n  </node>\n"
         "  <way id=\"10\" _v=\"1\">\n   <nd ref=\"1\"/>\n  <x:nd ref=\"2\"/>\n  </way>\n  <relation id=\"20\">\n"
         "   <member type=\"way\" ref=\"10\" my:role=\"r\"/>\n  </relation>\n</osm>",
         "<?xml version=\"1.0\"?>\n<osm version=\"0.6\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "  <node id=\"1\" lat=\"5\" lon=\"5\" osm:x-y.z=\"n\">\n  <tag k=\"name\" v=\"Vaduz\" xml:lang=\"de\"/>\n  </node>\n"
         "  <way id=\"10\" _v=\"1\">\n   <nd ref=\"1\"/>\n  <x:nd ref=\"2\"/>\n  </way>\n  <relation id=\"20\">\n"
         "   <member type=\"way\" ref=\"10\" my:role=\"r\"/>\n  </relation>\n</osm>"},
        {"out center", head + nodes + objects(center + plain_way, center + plain_relation), simple_output(center, center),
         complete_output(center, center)},
        {"out bb", head + nodes + objects(bounds + plain_way, bounds + plain_relation), simple_output(bounds, bounds),
         complete_output(bounds, bounds)},
        {"out geom",
         head + nodes +
             objects("  <nd ref=\"1\" lat=\"5\" lon=\"5\"/>\n  <nd ref=\"2\" lat=\"5\" lon=\"15\"/>\n  <tag k=\"a\" v=\"b\"/>\n",
                     "  <member type=\"way\" ref=\"10\" role=\"outer\">\n   <nd lat=\"5\" lon=\"5\"/>\n"
                     "   <nd lat=\"5\" lon=\"15\"/>\n  </member>\n"
                     "  <member type=\"node\" ref=\"2\" role=\"\" lat=\"5\" lon=\"15\"/>\n"),
         simple_output(), complete_output()},
    };
    TempDir dir;
    const std::string poly = dir.write("in.poly", square);
    for (const auto& c : cases) {
        const std::string in = dir.write("in.osm", c.input);
        for (const bool complete : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (complete ? ", complete" : ", simple"));
            // The same path serves each run, so the result has to be read before the next one
            // starts.
            const std::string out = dir.file("out.osm");
            std::vector<std::string> args{in, poly, out};
            // Simple mode is chosen by leaving the fourth argument out.
            if (complete) args.push_back("complete");
            const RunResult run = run_vantrel(args);
            EXPECT_EQ(run.exit_status, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.out, complete ? "Clipping with complete objects done.\n" : "Simple clipping done.\n");
            EXPECT_EQ(TempDir::read(out), complete ? c.complete : c.simple);
        }
    }
}

}  // namespace
