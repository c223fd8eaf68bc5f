// GeoJSON polygon files against their polygon-filter twins: the same points
// must give the same edges and the same clip, and every way a GeoJSON file
// can fail must name its place.

#include "polygon/geojson.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "polygon/poly.hpp"
#include "run_binary.hpp"
#include "support/fatal_error.hpp"
#include "temp_dir.hpp"

namespace {

// The two texts give the same points in the same order, so both readers must build identical
// rings. what only labels failures.
struct Twin {
    const char* what;
    std::string geojson;
    std::string poly;
};

// Pieces for the table below: a ring as GeoJSON coordinates, or as a polygon-file section with its
// own END. The title and the last END of the file are added in the table. The hole lies inside the
// square, runs the other way round, and has the ! mark in its name.
const std::string square_ring = "[[0,0],[10,0],[10,10],[0,10],[0,0]]";
const std::string square_poly = "1\n0 0\n10 0\n10 10\n0 10\n0 0\nEND\n";
const std::string hole_ring = "[[3,3],[3,7],[7,7],[7,3],[3,3]]";
const std::string hole_poly = "!2\n3 3\n3 7\n7 7\n7 3\n3 3\nEND\n";

// Beyond the plain forms: a type inside properties must not be taken for a geometry, coordinates
// may come before type, and numbers after the first two of a position are dropped, even -1e999.
// Features with a Point or no geometry are passed over. The CR LF text starts with a UTF-8 byte
// order mark, and the escapes in its names stand for p and g. Its numbers are spelled the same in
// the twin, so both readers must convert them alike.
const Twin twins[] = {
    {"Polygon", R"({"type":"Polygon","coordinates":[)" + square_ring + "]}", "s\n" + square_poly + "END\n"},
    {"Polygon with a hole", R"({"type":"Polygon","coordinates":[)" + square_ring + "," + hole_ring + "]}",
     "h\n" + square_poly + hole_poly + "END\n"},
    {"MultiPolygon of two parts",
     R"({"type":"MultiPolygon","coordinates":[[[[0,0],[4,0],[4,4],[0,4],[0,0]]],[[[6,6],[10,6],[9,10],[6,6]]]]})",
     "m\n1\n0 0\n4 0\n4 4\n0 4\n0 0\nEND\n2\n6 6\n10 6\n9 10\n6 6\nEND\nEND\n"},
    {"Feature, coordinates before type, altitudes",
     R"({"properties":{"name":"x","type":"Point"},"geometry":{"coordinates":[[[0,0,5],[10,0,5.5,1],[5,9,-1e999],[0,0,0]]],)"
     R"("type":"Polygon"},"type":"Feature"})",
     "f\n1\n0 0\n10 0\n5 9\n0 0\nEND\nEND\n"},
    {"FeatureCollection with features of other geometries and none",
     R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[1,1]}},)"
     R"({"type":"Feature","geometry":null},{"type":"Feature","properties":null},)"
     R"({"type":"Feature","geometry":{"type":"MultiPolygon","coordinates":[[)" + square_ring + "]]}}]}",
     "c\n" + square_poly + "END\n"},
    {"CR LF, white space, escaped names, number forms",
     "\xEF\xBB\xBF{\r\n\t\"ty\\u0070e\" : \"Poly\\u0067on\" ,\r\n \"coordinates\" : [ [ [ -0 , 1E+1 ] ,\r\n"
     "  [ 2.5e-1 , 0.000000000012 ] , [ 12345678901234567890123 , 1.5E1 ] , [ -0.0, 10e0 ] ] ]\r\n}\r\n",
     "n\n1\n-0 1E+1\n2.5e-1 0.000000000012\n12345678901234567890123 1.5E1\n-0.0 10e0\nEND\nEND\n"},
    {"ring left open", R"({"type":"Polygon","coordinates":[[[0,0],[10,0],[10,10],[0,10]]]})",
     "o\n1\n0 0\n10 0\n10 10\n0 10\nEND\nEND\n"},
};

TEST(GeoJson, SameRingsAsThePolygonFileTwin) {
    TempDir dir;
    for (const Twin& twin : twins) {
        // Turns rings into something that == can compare: two values for each point, then one last
        // vector of the ring ends. The same points split into rings at other places therefore
        // differ. The doubles are compared exactly, without a tolerance.
        const auto values = [](const polygon::Rings& rings) {
            std::vector<std::vector<double>> result;
            for (const polygon::Point& p : rings.points) result.push_back({p.x, p.y});
            result.emplace_back(rings.ends.begin(), rings.ends.end());
            return result;
        };
        // Both files go through read_polygon, which takes the format from the name, so the two
        // extensions matter here.
        const auto from_geojson = values(polygon::read_polygon(dir.write("p.geojson", twin.geojson)));
        EXPECT_FALSE(from_geojson.empty()) << twin.what;
        EXPECT_EQ(from_geojson, values(polygon::read_polygon(dir.write("p.poly", twin.poly)))) << twin.what;
    }
}

// A grid of nodes every half unit over the twins' area, on their vertices and
// sides too, with a way along each row and a relation of every way.
std::string grid_document() {
    // Rows and columns from -2 to 22, times 0.5, run from -1 to 11, so the square 0..10 has nodes
    // outside it on each side. That makes 25 * 25 = 625 nodes, numbered from 1, and ways 98 to
    // 122.
    std::string text = "<?xml version=\"1.0\"?>\n<osm version=\"0.6\">\n";
    // Ways and the relation are gathered apart while the nodes are written, so that the text ends
    // up with all nodes first, then the ways, then the relation.
    std::string ways;
    std::string relation = " <relation id=\"1\">\n";
    int id = 0;
    for (int row = -2; row <= 22; ++row) {
        ways += " <way id=\"" + std::to_string(100 + row) + "\">\n";
        relation += "  <member type=\"way\" ref=\"" + std::to_string(100 + row) + "\" role=\"\"/>\n";
        for (int column = -2; column <= 22; ++column) {
            const std::string node = std::to_string(++id);
            text += " <node id=\"" + node + "\" lat=\"" + std::to_string(row * 0.5) + "\" lon=\"" +
                    std::to_string(column * 0.5) + "\"/>\n";
            ways += "  <nd ref=\"" + node + "\"/>\n";
        }
        ways += " </way>\n";
    }
    return text + ways + relation + " </relation>\n</osm>";
}

TEST(GeoJson, ClipsAsThePolygonFileTwin) {
    TempDir dir;
    const std::string in = dir.write("grid.osm", grid_document());
    for (const Twin& twin : twins) {
        // The mixed case of the first extension must still choose the GeoJSON reader when the name
        // comes from the command line.
        const std::string polygons[] = {dir.write("twin.GeoJSON", twin.geojson), dir.write("twin.poly", twin.poly)};
        for (const bool complete : {false, true}) {
            std::string outputs[2];
            for (int k = 0; k < 2; ++k) {
                const std::string out = dir.file("out" + std::to_string(k) + ".osm");
                std::vector<std::string> args{in, polygons[k], out};
                if (complete) args.push_back("complete");
                const RunResult run = run_vantrel(args);
                EXPECT_EQ(run.exit_status, 0) << twin.what << ": " << run.err;
                outputs[k] = TempDir::read(out);
            }
            // Guards against two clips that are equal because both are empty. One side is enough,
            // as the next line compares them.
            EXPECT_NE(outputs[0].find("<node"), std::string::npos) << twin.what;
            EXPECT_EQ(outputs[0], outputs[1]) << twin.what << (complete ? ", complete" : ", simple");
        }
    }
}

TEST(GeoJson, ChosenByTheFileName) {
    // Only the last extension counts, in upper or lower case: the .poly of the folder does not
    // matter, and a.json.poly and a.geojson.txt are not GeoJSON names. ajson and json have no dot
    // and so no extension.
    for (const char* name : {"a.geojson", "a.json", "dir.poly/A.GeoJSON", "a.JSON"}) EXPECT_TRUE(polygon::geojson::is_geojson_name(name)) << name;
    for (const char* name : {"a.poly", "a.json.poly", "a.geojson.txt", "ajson", "json", ""}) EXPECT_FALSE(polygon::geojson::is_geojson_name(name)) << name;
}

TEST(GeoJson, FailuresNameTheirPlace) {
    struct Case {
        std::string text;
        const char* where;  // "line:column", or "" for the whole file
        const char* message;
    };
    // The shortest ring that is accepted: three corners and the first again, 4 positions. Cases
    // that use it fail for another reason.
    const std::string ring = "[[0,0],[1,0],[1,1],[0,0]]";
    const std::string feature = R"({"type":"Feature","geometry":{"type":"Polygon","coordinates":[)" + ring + "]}}";
    const Case cases[] = {
        {"", "1:1", "expected a GeoJSON object"},
        {"[1]", "1:1", "expected a GeoJSON object"},
        {"{\"type\":\"Polygon\",\n\"coordinates\":[[[0,0],[1,0],[1,1],[0,0]],]}", "2:42", "malformed JSON: expected a value"},
        {"{\"type\":\"Polygon\" \"coordinates\":[]}", "1:19", "malformed JSON: expected ',' or '}'"},
        {"{\"type\":\"Polygon\",\"coordinates\":[1 2]}", "1:36", "malformed JSON: expected ',' or ']'"},
        {"{\"type\":\"Polygon\",\"coordinates\":[01]}", "1:35", "malformed JSON: expected ',' or ']'"},
        {"{\"type\":\"Polygon\",\"coordinates\":[1.]}", "1:34", "malformed JSON: bad number"},
        {"{\"type\":\"Polygon\",\"coordinates\":[+1]}", "1:34", "malformed JSON: expected a value"},
        {"{\"type\":\"Polygon\",\"a\":\"\\x\"}", "1:24", "malformed JSON: bad escape in a string"},
        {"{\"type\":\"Polygon\",\"a\":\"\t\"}", "1:24", "malformed JSON: control character in a string"},
        {"{\"type\":\"Polygon\",\"a\":\"", "1:24", "malformed JSON: unterminated string"},
        {"{\"type\" \"Polygon\"}", "1:9", "malformed JSON: expected ':'"},
        {"{1:2}", "1:2", "malformed JSON: expected a member name"},
        {feature + "\r\n}", "2:1", "malformed JSON: expected the end of the file"},
        {"{\"coordinates\":[]}", "1:1", "object without a type"},
        {"{\"type\":7}", "1:9", "type is not a string"},
        {"{\"type\":\"polygon\"}", "1:9", "unknown type polygon"},
        {R"({"type":"FeatureCollection","features":[{"type":"Polygon"}]})", "1:49", "a Polygon where a Feature is expected"},
        {R"({"type":"Feature","geometry":{"type":"Feature"}})", "1:38", "a Feature where a geometry is expected"},
        {R"({"type":"Point","coordinates":[0,0]})", "", "no Polygon or MultiPolygon"},
        {R"({"type":"Feature","geometry":null})", "", "no Polygon or MultiPolygon"},
        {R"({"type":"FeatureCollection","features":[]})", "", "no Polygon or MultiPolygon"},
        {R"({"type":"FeatureCollection","features":[)" + feature + ",\n" + feature + "," + feature + "]}", "2:1",
         "3 polygon features, expected one"},
        {R"({"type":"FeatureCollection"})", "1:1", "FeatureCollection without features"},
        {R"({"type":"Polygon"})", "1:1", "Polygon without coordinates"},
        {R"({"type":"Polygon","coordinates":[]})", "1:33", "polygon without rings"},
        {R"({"type":"MultiPolygon","coordinates":[]})", "1:38", "MultiPolygon without polygons"},
        {R"({"type":"MultiPolygon","coordinates":[[]]})", "1:39", "polygon without rings"},
        {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[0,0]]]})", "1:34", "ring of 3 positions, a ring needs at least 4"},
        {R"({"type":"Polygon","coordinates":[[[0,0],[1],[1,1],[0,0]]]})", "1:41", "position of 1 number, a position needs 2"},
        {R"({"type":"Polygon","coordinates":[[[0,0],[1,"0"],[1,1],[0,0]]]})", "1:44", "expected a number"},
        {R"({"type":"Polygon","coordinates":[5]})", "1:34", "expected a ring: an array of positions"},
        {R"({"type":"Polygon","coordinates":[[0,0]]})", "1:35", "expected a position: an array of numbers"},
        {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,-1e309]]]})", "1:56", "number out of range"},
        {R"({"type":"Polygon","coordinates":[[[0,0],[1e400,0],[1,1],[0,0]]]})", "1:42", "number out of range"},
    };
    TempDir dir;
    const std::string path = dir.file("bad.geojson");
    for (const Case& c : cases) {
        dir.write("bad.geojson", c.text);
        // Remains when nothing is thrown, so a bad file that is read without a failure shows in
        // the comparison.
        std::string report = "no failure";
        try {
            polygon::read_polygon(path);
        } catch (const support::FatalError& error) {
            report = error.report();
        }
        // Finding no polygon concerns the whole file, so that report goes from the path straight
        // to the message, without line and column.
        const std::string place = *c.where == '\0' ? ": " : ":" + std::string(c.where) + ": ";
        EXPECT_EQ(report, "Failure(\"" + path + place + c.message + "\")") << c.text;
    }
}

// Through the binary: one line, exit status 2, and no output file.
TEST(GeoJson, RunFailsBeforeCreatingTheOutput) {
    TempDir dir;
    const std::string in = dir.write("in.osm", grid_document());
    // Column 34 is the opening bracket of the ring. It has three positions, the last repeating the
    // first, one short of the four a ring needs.
    const std::string polygon = dir.write("p.json", R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[0,0]]]})");
    const std::string out = dir.file("out.osm");
    for (const bool complete : {false, true}) {
        std::vector<std::string> args{in, polygon, out};
        if (complete) args.push_back("complete");
        const RunResult run = run_vantrel(args);
        EXPECT_EQ(run.exit_status, 2);
        // A finished run prints a line here, and so does a syntax error in the OSM input, but a
        // bad polygon file must print nothing.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Fatal error: exception Failure(\"" + polygon + ":1:34: ring of 3 positions, a ring needs at least 4\")\n");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

}  // namespace
