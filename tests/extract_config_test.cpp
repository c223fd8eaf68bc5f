// The config of many extracts: every form of area against its polygon-file
// twin, byte for byte, in both modes; where outputs and polygon files are
// looked for; and every way a config fails, with its line.

#include "driver/extract_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "run_binary.hpp"
#include "support/fatal_error.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Nodes on a grid of 0..20 by 0..10, a way along each row and a relation of
// the rows' ends, so that areas that cut the grid cut ways and the relation.
std::string grid_osm() {
    // Node ids are 100 * y + x + 1: the corner 0, 0 is 1, and lon 20, lat 10 is 1021. As x + 1 is
    // at most 21, rows cannot share an id. The ways and the relation below rely on this formula,
    // so a change here must reach them too.
    std::string osm = "<?xml version=\"1.0\"?>\n<osm version=\"0.6\">\n";
    for (int y = 0; y <= 10; ++y)
        for (int x = 0; x <= 20; ++x)
            osm += "  <node id=\"" + std::to_string(100 * y + x + 1) + "\" lat=\"" + std::to_string(y) + "\" lon=\"" +
                   std::to_string(x) + "\"/>\n";
    // Way y + 1 takes every third node of its row, x = 0, 3, up to 18: seven refs, stopping short
    // of x = 20. The nodes between them are in no way.
    for (int y = 0; y <= 10; ++y) {
        osm += "  <way id=\"" + std::to_string(y + 1) + "\">\n";
        for (int x = 0; x <= 20; x += 3) osm += "    <nd ref=\"" + std::to_string(100 * y + x + 1) + "\"/>\n";
        osm += "  </way>\n";
    }
    // The members are the nodes of two opposite corners and way 6, the row at y = 5. An area such
    // as 2..6 by 2..6 holds neither corner and touches the relation only through the way.
    osm += "  <relation id=\"1\">\n    <member type=\"node\" ref=\"1\" role=\"\"/>\n"
           "    <member type=\"node\" ref=\"1021\" role=\"\"/>\n    <member type=\"way\" ref=\"6\" role=\"\"/>\n"
           "  </relation>\n</osm>\n";
    return osm;
}

// Writes a title, then for each ring its number from 1, its points and END, and a last END for the
// file. No ring gets the ! mark, so a hole is written like any other ring. Points are copied as
// given, whether or not the last repeats the first.
std::string poly_of(const std::vector<std::vector<std::pair<int, int>>>& rings) {
    std::string text = "twin\n";
    for (std::size_t k = 0; k < rings.size(); ++k) {
        text += std::to_string(k + 1) + "\n";
        for (const auto& [x, y] : rings[k]) text += std::to_string(x) + " " + std::to_string(y) + "\n";
        text += "END\n";
    }
    return text + "END\n";
}

// Every form of area, nested and overlapping: each output is the bytes of a
// run with its twin polygon file, in both modes. Keys osmium reads and
// vantrel does not use are listed once.
TEST(ExtractConfig, EveryFormClipsAsItsPolygonFile) {
    TempDir dir;
    const std::string in = dir.write("in.osm", grid_osm());
    // The config names areas/ and out/ relative to the folder it lies in, so both are made there
    // before the run.
    fs::create_directories(dir.file("areas"));
    fs::create_directories(dir.file("out"));
    // left and middle share x from 5 to 10 and whole covers the entire grid, so one node can
    // belong to several outputs of the same run. The sides lie on grid nodes, which makes the
    // treatment of border points part of the comparison.
    const std::vector<std::pair<int, int>> left{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    const std::vector<std::pair<int, int>> middle{{5, 0}, {15, 0}, {15, 10}, {5, 10}, {5, 0}};
    const std::vector<std::pair<int, int>> whole{{0, 0}, {20, 0}, {20, 10}, {0, 10}, {0, 0}};
    const std::vector<std::pair<int, int>> hole{{8, 4}, {12, 4}, {12, 6}, {8, 6}, {8, 4}};
    // Left open here, while the GeoJSON file below repeats its first point; both must clip alike.
    const std::vector<std::pair<int, int>> right{{11, 1}, {19, 1}, {19, 9}, {11, 9}};
    dir.write("areas/left.poly", poly_of({left}));
    dir.write("areas/right.geojson", R"({"type":"Polygon","coordinates":[[[11,1],[19,1],[19,9],[11,9],[11,1]]]})");
    // One row for each extract in the config below, matched by output name, with the text of a
    // polygon file for the same area. An extract added to the config needs a row here, or its
    // output goes unchecked.
    const struct {
        const char* output;
        std::string twin;
    } extracts[] = {
        {"left.osm", poly_of({left})},
        {"middle.osm", poly_of({middle})},
        {"holed.osm", poly_of({whole, hole})},
        {"small.osm", poly_of({{{2, 2}, {6, 2}, {6, 6}, {2, 6}}})},
        {"right.osm", poly_of({right})},
        {"right_geojson.osm", poly_of({right})},
        {"left_typed.osm", poly_of({left})},
    };
    // The entries vary the spelling as well as the form: 6.0 and 6e0 stand for the twin's 6, the
    // bbox object lists its sides in another order than the array, and file_type comes before or
    // after file_name. description occurs twice and output_format once, which the check of stderr
    // relies on.
    const std::string config = dir.write("extracts.json", R"({
  "directory": "out",
  "extracts": [
    {"output": "left.osm", "description": "a file", "polygon": {"file_name": "areas/left.poly"}},
    {"output": "middle.osm", "output_format": "xml", "polygon": [[[5,0],[15,0],[15,10],[5,10],[5,0]]]},
    {"output": "holed.osm", "multipolygon": [[[[0,0],[20,0],[20,10],[0,10],[0,0]], [[8,4],[12,4],[12,6],[8,6],[8,4]]]]},
    {"output": "small.osm", "description": "nested", "bbox": [2, 2, 6.0, 6e0]},
    {"output": "right.osm", "bbox": {"top": 9, "left": 11, "bottom": 1, "right": 19}},
    {"output": "right_geojson.osm", "multipolygon": {"file_name": "areas/right.geojson", "file_type": "geojson"}},
    {"output": "left_typed.osm", "polygon": {"file_type": "poly", "file_name": "areas/left.poly"}}
  ]
})");
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        // Either spelling of the option.
        const std::vector<std::string> args =
            complete ? std::vector<std::string>{"--config=" + config, in, "complete"} : std::vector<std::string>{"--config", config, in};
        // One run writes all the outputs. The second mode writes over those of the first, so a
        // failed run has to end the test: the comparison could otherwise read old files.
        const RunResult run = run_vantrel(args);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(run.out, complete ? "Clipping with complete objects done.\n" : "Simple clipping done.\n");
        // Unused keys do not fail the run. Both share one line, and description is named once
        // although two extracts have it.
        EXPECT_EQ(run.err, config + ": ignored keys, of no use to vantrel: description, output_format\n");
        for (const auto& extract : extracts) {
            SCOPED_TRACE(extract.output);
            // The single runs reuse twin.poly and twin.osm, so each twin is compared before the
            // next one is made.
            std::vector<std::string> one{in, dir.write("twin.poly", extract.twin), dir.file("twin.osm")};
            if (complete) one.push_back("complete");
            ASSERT_EQ(run_vantrel(one).exit_status, 0);
            const std::string bytes = TempDir::read(dir.file("out/" + std::string(extract.output)));
            // Two clips that both lost every node would also be equal, so the output must hold at
            // least one.
            EXPECT_NE(bytes.find("<node"), std::string::npos);
            EXPECT_EQ(bytes, TempDir::read(dir.file("twin.osm")));
        }
    }
}

// Outputs are taken from "directory", itself from the config's folder, or
// from that folder; polygon files from the config's folder. Absolute names
// stay.
TEST(ExtractConfig, WhereNamesAreTaken) {
    // This test only reads configs and compares names. No clip is run, so /tmp can stand among the
    // outputs without being written to.
    TempDir dir;
    fs::create_directories(dir.file("conf"));
    // a.poly lies beside the config and must be found there in all three cases: directory moves
    // the outputs, not the polygon files.
    dir.write("conf/a.poly", poly_of({{{0, 0}, {1, 0}, {1, 1}}}));
    const std::string absolute = dir.file("abs.osm");
    // directory is a raw piece of JSON, with its comma, put in front of extracts. The expected
    // outputs follow the order of the extracts.
    const struct {
        const char* directory;
        std::vector<std::string> outputs;
    } cases[] = {
        {"", {dir.file("conf/x.osm"), dir.file("conf/sub/y.osm"), absolute}},
        {R"("directory": "out",)", {dir.file("conf/out/x.osm"), dir.file("conf/out/sub/y.osm"), absolute}},
        {R"("directory": "/tmp",)", {"/tmp/x.osm", "/tmp/sub/y.osm", absolute}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        const std::string config = dir.write("conf/c.json", std::string("{") + c.directory + R"("extracts": [
            {"output": "x.osm", "polygon": {"file_name": "a.poly"}},
            {"output": "sub/y.osm", "bbox": [0, 0, 1, 1]},
            {"output": ")" + absolute + R"(", "bbox": [0, 0, 1, 1]}]})");
        // The second argument is the path of the input. This test never creates in.osm, so reading
        // a config must not depend on the input being there.
        const driver::ExtractConfig read = driver::read_extract_config(config, dir.file("in.osm"));
        std::vector<std::string> outputs;
        for (const driver::ExtractTarget& extract : read.extracts) outputs.push_back(extract.output_path);
        EXPECT_EQ(outputs, c.outputs);
        EXPECT_TRUE(read.ignored_keys.empty());
    }
}

// Each failure names the config, the place, and from the extract on its
// index and output; nothing is written.
TEST(ExtractConfig, FailuresNameTheConfigAndTheExtract) {
    TempDir dir;
    const std::string in = dir.write("in.osm", grid_osm());
    dir.write("sq.poly", poly_of({{{0, 0}, {1, 0}, {1, 1}}}));
    dir.write("bad.poly", "bad\n1\n0 0\nx\nEND\nEND\n");
    fs::create_directories(dir.file("out"));
    dir.write("out/existing.osm", "");
    // A hard link gives one file two names. out/existing.osm and out/other_name.osm must count as
    // the same output, which a comparison of the path texts cannot find.
    fs::create_hard_link(dir.file("out/existing.osm"), dir.file("out/other_name.osm"));
    const std::string box = R"("bbox": [0, 0, 1, 1])";
    // Places are line and column, from 1. With output a.osm first and bbox second, the array opens
    // at 14, the extract at 15, the output's value is at 26 and the bbox's value at 43. A missing
    // member is placed at the object that lacks it, a wrong value at that value, and an unknown
    // key at its value, not its name: up is placed at 61, where its 0 stands.
    const struct {
        std::string config;
        // A report can hold a parenthesis followed by a quote, as after (a.osm), which would end a
        // plain raw string; hence the ~ in the delimiters.
        std::string report;  // {c} for the config's path, {d} for its folder
    } cases[] = {
        {"[]", R"~(Failure("{c}:1:1: expected an object"))~"},
        {R"({"extracts": [{"output": "a.osm", )" + box + "}]} x", R"~(Failure("{c}:1:59: malformed JSON: expected the end of the file"))~"},
        {R"({"extract": []})", R"~(Failure("{c}:1:13: unknown key "extract""))~"},
        {R"({"directory": 1, "extracts": []})", R"~(Failure("{c}:1:15: "directory" is not a string"))~"},
        {R"({})", R"~(Failure("{c}:1:1: no "extracts""))~"},
        {R"({"extracts": {}})", R"~(Failure("{c}:1:14: expected an array of extracts"))~"},
        {R"({"extracts": []})", R"~(Failure("{c}:1:14: no extracts"))~"},
        {R"({"extracts": [3]})", R"~(Failure("{c}:1:15: extract 1: expected an extract: an object"))~"},
        {R"({"extracts": [{)" + box + "}]}", R"~(Failure("{c}:1:15: extract 1: no "output""))~"},
        {R"({"extracts": [{"output": 5, )" + box + "}]}", R"~(Failure("{c}:1:26: extract 1: "output" is not a string"))~"},
        {R"({"extracts": [{"output": "", )" + box + "}]}", R"~(Failure("{c}:1:26: extract 1: "output" is empty"))~"},
        {R"({"extracts": [{"bbox": [0, 0, 1, 1], "output": "a.osm", "name": "x"}]})",
         R"~(Failure("{c}:1:65: extract 1 (a.osm): unknown key "name""))~"},
        {R"({"extracts": [{"output": "a.osm"}]})", R"~(Failure("{c}:1:15: extract 1 (a.osm): no "polygon", "multipolygon" or "bbox""))~"},
        {R"({"extracts": [{"output": "a.osm", )" + box + R"(, "polygon": [[[0,0],[1,0],[1,1],[0,0]]]}]})",
         R"~(Failure("{c}:1:68: extract 1 (a.osm): "bbox" and "polygon": an extract has one area"))~"},
        {R"({"extracts": [{"output": "a.osm", "bbox": [0, 0, 1]}]})",
         R"~(Failure("{c}:1:43: extract 1 (a.osm): "bbox": four numbers [left, bottom, right, top] expected"))~"},
        {R"({"extracts": [{"output": "a.osm", "bbox": [0, "0", 1, 1]}]})",
         R"~(Failure("{c}:1:47: extract 1 (a.osm): "bbox": expected a number"))~"},
        {R"({"extracts": [{"output": "a.osm", "bbox": {"left": 0, "bottom": 0, "right": 1}}]})",
         R"~(Failure("{c}:1:43: extract 1 (a.osm): "bbox": no "top""))~"},
        {R"({"extracts": [{"output": "a.osm", "bbox": {"left": 0, "up": 0}}]})",
         R"~(Failure("{c}:1:61: extract 1 (a.osm): "bbox": unknown key "up""))~"},
        {R"({"extracts": [{"output": "a.osm", "bbox": {"left": null}}]})",
         R"~(Failure("{c}:1:52: extract 1 (a.osm): "bbox": "left" is not a number"))~"},
        {R"({"extracts": [{"output": "a.osm", "bbox": 3}]})",
         R"~(Failure("{c}:1:43: extract 1 (a.osm): "bbox": expected [left, bottom, right, top] or an object"))~"},
        {R"({"extracts": [{"output": "a.osm", "bbox": [1, 0, 0, 1]}]})",
         R"~(Failure("{c}:1:43: extract 1 (a.osm): bbox 1,0,0,1: LEFT must be less than RIGHT"))~"},
        {R"({"extracts": [{"output": "a.osm", "bbox": [0, 0, 1, 1e999]}]})",
         R"~(Failure("{c}:1:43: extract 1 (a.osm): bbox 0,0,1,1e999: TOP is not finite"))~"},
        {R"({"extracts": [{"output": "a.osm", "polygon": "sq.poly"}]})",
         R"~(Failure("{c}:1:46: extract 1 (a.osm): "polygon": expected coordinates or a file"))~"},
        {R"({"extracts": [{"output": "a.osm", "polygon": [[[0,0],[1,0],[0,0]]]}]})",
         R"~(Failure("{c}:1:47: extract 1 (a.osm): ring of 3 positions, a ring needs at least 4"))~"},
        {R"({"extracts": [{"output": "a.osm", "multipolygon": []}]})",
         R"~(Failure("{c}:1:51: extract 1 (a.osm): MultiPolygon without polygons"))~"},
        {R"({"extracts": [{"output": "a.osm", "polygon": {"file_type": "poly"}}]})",
         R"~(Failure("{c}:1:46: extract 1 (a.osm): no "file_name" for the polygon file"))~"},
        {R"({"extracts": [{"output": "a.osm", "polygon": {"file_name": "sq.poly", "file_type": "osm"}}]})",
         R"~(Failure("{c}:1:84: extract 1 (a.osm): file_type "osm": vantrel reads "poly" and "geojson""))~"},
        {R"({"extracts": [{"output": "a.osm", "polygon": {"file_name": "sq.poly", "type": "poly"}}]})",
         R"~(Failure("{c}:1:79: extract 1 (a.osm): unknown key "type" in a polygon file"))~"},
        {R"({"extracts": [{"output": "a.osm", "polygon": {"file_name": "bad.poly"}}]})",
         R"~(Failure("{c}:1:60: extract 1 (a.osm): {d}/bad.poly:4: expected two numbers"))~"},
        {R"({"extracts": [{"output": "a.osm", "polygon": {"file_name": "sq.poly", "file_type": "geojson"}}]})",
         R"~(Failure("{c}:1:60: extract 1 (a.osm): {d}/sq.poly:1:1: expected a GeoJSON object"))~"},
        {R"({"extracts": [{"output": "a.osm", "polygon": {"file_name": "none.poly"}}]})",
         R"~(Sys_error("{c}:1:60: extract 1 (a.osm): {d}/none.poly: No such file or directory"))~"},
        {R"({"directory": "out", "extracts": [{"output": "a.osm", )" + box + R"(}, {"output": "./a.osm", )" + box + "}]}",
         R"~(Failure("{c}:1:89: extract 2 (./a.osm): the same output as extract 1 (a.osm)"))~"},
        {R"({"extracts": [{"output": "out/existing.osm", )" + box + R"(}, {"output": "out/other_name.osm", )" + box + "}]}",
         R"~(Failure("{c}:1:80: extract 2 (out/other_name.osm): the same output as extract 1 (out/existing.osm)"))~"},
        {R"({"extracts": [{"output": "in.osm", )" + box + "}]}",
         R"~(Failure("{c}:1:26: extract 1 (in.osm): the output is the input file {d}/in.osm"))~"},
        {R"({"extracts": [{"output": "c.json", )" + box + "}]}",
         R"~(Failure("{c}:1:26: extract 1 (c.json): the output is the config file"))~"},
        {R"({"extracts": [{"output": "sq.poly", )" + box + R"(}, {"output": "b.osm", "polygon": {"file_name": "sq.poly"}}]})",
         R"~(Failure("{c}:1:26: extract 1 (sq.poly): the output is the polygon file {d}/sq.poly"))~"},
    };
    // The configs are written beside in.osm, so its folder is also the one that relative names in
    // them start from.
    const std::string folder = fs::path(in).parent_path().string();
    const auto placed = [&](std::string text, const std::string& config) {
        for (const auto& [mark, value] : {std::pair{std::string("{c}"), config}, {std::string("{d}"), folder}}) {
            // The search goes on behind the text just put in, so a value that itself held the mark
            // could not make the loop endless.
            for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
                text.replace(at, mark.size(), value);
        }
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        const std::string config = dir.write("c.json", c.config);
        // Stays empty when the config is accepted, so a missing failure shows as a mismatch.
        std::string report;
        try {
            driver::read_extract_config(config, in);
        } catch (const support::FatalError& error) {
            report = error.report();
        }
        EXPECT_EQ(report, placed(c.report, config));
    }
    // Through the binary: the one failure line, and no file written.
    dir.write("c.json", R"({"extracts": [{"output": "x.osm", )" + box + R"(}, {"output": "y.osm", "bbox": [1, 0, 0, 1]}]})");
    // The first extract is good and only the second fails, so x.osm must be missing too: one bad
    // extract stops them all.
    const RunResult run = run_vantrel({"--config", dir.file("c.json"), in});
    EXPECT_EQ(run.exit_status, 2);
    // Column 86 is the bbox value of the second extract: the first takes up columns 15 to 55, the
    // second opens at 58 and its output's value is at 69.
    EXPECT_EQ(run.err, "Fatal error: exception Failure(\"" + dir.file("c.json") +
                           ":1:86: extract 2 (y.osm): bbox 1,0,0,1: LEFT must be less than RIGHT\")\n");
    // The set holds the names directly in the folder, so x.osm, y.osm or a temporary left there
    // would make it differ.
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"in.osm", "sq.poly", "bad.poly", "out", "c.json"}));
}

}  // namespace
