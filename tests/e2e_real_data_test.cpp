// Both modes on a real extract, checked for properties that must hold on any
// real input: the outputs read back to themselves, they are
// reference-complete, and relations that reach beyond the extract survive.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const std::string shared_data = VANTREL_SHARED_DATA;
const std::string archive = shared_data + "/liechtenstein.osm.bz2";
const std::string polygon = shared_data + "/liechtenstein.poly";
// Wider than the world, so that no coordinate lies on its border.
const std::string world = "world\n1\n-181 -91\n181 -91\n181 91\n-181 91\nEND\nEND\n";

// The content of attribute `name` on one element line, without its quotes.
std::string attribute(std::string_view line, std::string_view name) {
    const std::string key = " " + std::string(name) + "=";
    const std::size_t at = line.find(key);
    const std::size_t open = at + key.size();
    if (at == std::string_view::npos || open >= line.size()) return "";
    const std::size_t close = line.find(line[open], open + 1);
    return std::string(line.substr(open + 1, close - open - 1));
}

// Nodes, ways and relations of an OSM text that holds one element or child
// per line, as both the extract and our own output do.
struct Extract {
    std::set<std::string> nodes;
    std::map<std::string, std::vector<std::string>> ways;  // id -> nd refs
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> relations;  // id -> (type, ref)

    explicit Extract(const std::string& text) {
        std::vector<std::string>* way = nullptr;
        std::vector<std::pair<std::string, std::string>>* relation = nullptr;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + start, end - start);
            start = end + 1;
            line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
            if (line.starts_with("<node ")) {
                nodes.insert(attribute(line, "id"));
            } else if (line.starts_with("<way ")) {
                way = &ways[attribute(line, "id")];
            } else if (line.starts_with("<nd ") && way) {
                way->push_back(attribute(line, "ref"));
            } else if (line.starts_with("<relation ")) {
                relation = &relations[attribute(line, "id")];
            } else if (line.starts_with("<member ") && relation) {
                relation->emplace_back(attribute(line, "type"), attribute(line, "ref"));
            }
        }
    }

    bool holds(const std::string& type, const std::string& id) const {
        if (type == "node") return nodes.contains(id);
        if (type == "way") return ways.contains(id);
        return type == "relation" && relations.contains(id);
    }
};

// The first line where two large texts differ, or "" when they are equal;
// gtest's own diff of megabyte strings would take far too much memory.
// With `ways_turned`, the start lines of ways and relations only need to
// hold the same attributes.
std::string first_difference(const std::string& got, const std::string& want, bool ways_turned) {
    auto split = [](const std::string& text) {
        std::vector<std::string_view> lines;
        for (std::size_t start = 0; start <= text.size();) {
            std::size_t end = std::min(text.find('\n', start), text.size());
            lines.emplace_back(text.data() + start, end - start);
            start = end + 1;
        }
        return lines;
    };
    auto attributes = [](std::string_view line) {
        if (line.ends_with(">")) line.remove_suffix(1);
        std::multiset<std::string_view> parts;
        for (std::size_t at = line.find(' ', 2); at != std::string_view::npos;) {
            const std::size_t next = line.find(' ', at + 1);
            parts.insert(line.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
            at = next;
        }
        return parts;
    };
    const auto got_lines = split(got), want_lines = split(want);
    for (std::size_t i = 0; i < std::max(got_lines.size(), want_lines.size()); ++i) {
        const std::string_view g = i < got_lines.size() ? got_lines[i] : "<none>";
        const std::string_view w = i < want_lines.size() ? want_lines[i] : "<none>";
        if (g == w) continue;
        const bool start_line = g.starts_with("  <way ") || g.starts_with("  <relation ");
        if (ways_turned && start_line && attributes(g) == attributes(w)) continue;
        return "line " + std::to_string(i + 1) + ": got " + std::string(g) + ", want " + std::string(w);
    }
    return "";
}

// The same text with its nodes, ways and relations sorted by kind and id
// (what comes before the first of them and the closing tag stay in place).
std::string in_id_order(const std::string& text) {
    struct Element {
        int kind;
        long long id;
        std::string_view text;
    };
    std::vector<Element> elements;
    const std::size_t first = std::min({text.find("\n  <node "), text.find("\n  <way "), text.find("\n  <relation ")});
    const std::size_t closing = text.rfind("\n</osm>");
    if (first == std::string::npos || closing == std::string::npos || closing < first) return text;
    for (std::size_t start = first + 1; start < closing + 1;) {
        const auto starts_object = [&text](std::size_t at) {
            return text.compare(at, 8, "  <node ") == 0 || text.compare(at, 7, "  <way ") == 0 ||
                   text.compare(at, 12, "  <relation ") == 0;
        };
        std::size_t end = start;
        do end = text.find('\n', end) + 1;
        while (end < closing + 1 && !starts_object(end));
        const std::string_view element(text.data() + start, end - start);
        const int kind = element.starts_with("  <node ") ? 0 : element.starts_with("  <way ") ? 1 : 2;
        elements.push_back({kind, std::stoll(attribute(element.substr(0, element.find('\n')), "id")), element});
        start = end;
    }
    std::stable_sort(elements.begin(), elements.end(),
                     [](const Element& a, const Element& b) { return std::tie(a.kind, a.id) < std::tie(b.kind, b.id); });
    std::string sorted = text.substr(0, first + 1);
    for (const Element& element : elements) sorted += element.text;
    return sorted + text.substr(closing + 1);
}

// The polygon file as a GeoJSON MultiPolygon of a polygon per ring, its
// numbers copied as they are written.
std::string as_geojson(const std::string& poly_text) {
    std::istringstream lines(poly_text);
    std::string line;
    std::getline(lines, line);  // the name
    std::string rings;
    while (std::getline(lines, line) && line.rfind("END", 0) != 0) {
        std::string ring;
        while (std::getline(lines, line) && line.rfind("END", 0) != 0) {
            std::istringstream numbers(line);
            std::string x, y;
            numbers >> x >> y;
            ring += (ring.empty() ? "[" : ",[") + x + "," + y + "]";
        }
        rings += (rings.empty() ? "[[" : ",[[") + ring + "]]";
    }
    return R"({"type":"Feature","properties":{},"geometry":{"type":"MultiPolygon","coordinates":[)" + rings + "]}}";
}

struct Runs {
    TempDir dir;
    std::string input_path;
    std::string input, simple, complete;
};

class E2eRealData : public testing::Test {
protected:
    static void TearDownTestSuite() { runs.reset(); }

    void SetUp() override {
        if (!fs::exists(archive) || !fs::exists(polygon)) {
            GTEST_SKIP() << "../shared/data is absent (" << shared_data << "): no real extract to clip";
        }
        if (runs) return;
        auto fresh = std::make_unique<Runs>();
        const RunResult unpacked = run_program("bzcat", {archive});
        ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
        fresh->input = unpacked.out;
        fresh->input_path = fresh->dir.write("liechtenstein.osm", fresh->input);
        fresh->simple = clip(*fresh, fresh->input_path, polygon, false);
        fresh->complete = clip(*fresh, fresh->input_path, polygon, true);
        runs = std::move(fresh);
    }

    static std::string clip(const Runs& r, const std::string& in, const std::string& poly, bool complete) {
        const std::string out = r.dir.file(complete ? "complete.osm" : "simple.osm");
        std::vector<std::string> args{in, poly, out};
        if (complete) args.push_back("complete");
        const RunResult run = run_vantrel(args);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(run.out, complete ? "Clipping with complete objects done.\n" : "Simple clipping done.\n");
        std::string text = TempDir::read(out);
        fs::remove(out);
        return text;
    }

    static std::unique_ptr<Runs> runs;
};

std::unique_ptr<Runs> E2eRealData::runs;

// Reading an output again keeps every element, but turns the attributes of
// ways and relations around once more (they are written last to first), so
// it takes two rounds to come back to the same bytes. Simple clipping writes
// the relations decided at the end after the rest, in document order, where a
// relation may come before one it names; read back, it is decided at the end
// again, so the elements are compared in id order.
TEST_F(E2eRealData, OutputsReadBackToThemselvesUnderAWorldPolygon) {
    const std::string world_poly = runs->dir.write("world.poly", world);
    for (bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        const std::string& first = complete ? runs->complete : runs->simple;
        const std::string once = clip(*runs, runs->dir.write("again.osm", first), world_poly, complete);
        const std::string twice = clip(*runs, runs->dir.write("again.osm", once), world_poly, complete);
        EXPECT_EQ(first_difference(in_id_order(once), in_id_order(first), true), "");
        EXPECT_EQ(first_difference(in_id_order(twice), in_id_order(first), false), "");
    }
}

TEST_F(E2eRealData, GeoJsonBorderClipsAsThePolygonFile) {
    const std::string geojson = runs->dir.write("liechtenstein.geojson", as_geojson(TempDir::read(polygon)));
    for (bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        const std::string clipped = clip(*runs, runs->input_path, geojson, complete);
        EXPECT_EQ(first_difference(clipped, complete ? runs->complete : runs->simple, false), "");
    }
}

TEST_F(E2eRealData, EveryWrittenReferenceNamesAWrittenObject) {
    const Extract input(runs->input);
    for (bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "simple");
        const Extract output(complete ? runs->complete : runs->simple);
        EXPECT_FALSE(output.ways.empty());
        EXPECT_FALSE(output.relations.empty());
        for (const auto& [way, nds] : output.ways) {
            // Complete clipping writes each way whole, even nodes the extract lacks.
            if (complete) {
                EXPECT_EQ(nds, input.ways.at(way)) << "way " << way;
            }
            for (const std::string& nd : nds) {
                const bool absent_from_input = !input.nodes.contains(nd);
                EXPECT_TRUE(output.nodes.contains(nd) || (complete && absent_from_input))
                    << "way " << way << " names node " << nd;
            }
        }
        for (const auto& [relation, members] : output.relations) {
            for (const auto& [type, ref] : members) {
                EXPECT_TRUE(output.holds(type, ref)) << "relation " << relation << " names " << type << " " << ref;
            }
        }
    }
}

TEST_F(E2eRealData, CompleteOutputHoldsEverySimpleNodeAndWay) {
    const Extract simple(runs->simple), complete(runs->complete);
    EXPECT_FALSE(simple.nodes.empty());
    EXPECT_TRUE(std::includes(complete.nodes.begin(), complete.nodes.end(), simple.nodes.begin(), simple.nodes.end()));
    for (const auto& [way, nds] : simple.ways) EXPECT_TRUE(complete.ways.contains(way)) << "way " << way;
}

TEST_F(E2eRealData, RelationsReachingBeyondTheExtractAreKeptByTheirInsideMembers) {
    const Extract input(runs->input), simple(runs->simple), complete(runs->complete);
    std::size_t reaching_out = 0, with_inside_member = 0;
    for (const auto& [relation, members] : input.relations) {
        const bool reaches_out = std::any_of(members.begin(), members.end(),
                                             [&](const auto& m) { return !input.holds(m.first, m.second); });
        if (!reaches_out) continue;
        ++reaching_out;
        // Inside nodes and the ways through them are exactly what simple clipping writes.
        const bool inside_member = std::any_of(members.begin(), members.end(), [&](const auto& m) {
            return (m.first == "node" || m.first == "way") && simple.holds(m.first, m.second);
        });
        if (!inside_member) continue;
        ++with_inside_member;
        EXPECT_TRUE(simple.relations.contains(relation)) << "simple lost relation " << relation;
        EXPECT_TRUE(complete.relations.contains(relation)) << "complete lost relation " << relation;
    }
    EXPECT_EQ(reaching_out, 65u);
    EXPECT_GT(with_inside_member, 0u);
}

// A relation is in the output exactly when one of its members is, whatever
// the order of the file, and lists exactly those members (but itself), in
// input order: under the border and two boxes that cut through the
// relations' members (a town, and the country's western half).
TEST_F(E2eRealData, RelationsAreKeptExactlyWhenAMemberIsKept) {
    const Extract input(runs->input);
    const std::vector<std::pair<std::string, std::string>> borders{
        {"border", polygon},
        {"town", runs->dir.write("town.poly", "town\n1\n9.50 47.12\n9.54 47.12\n9.54 47.16\n9.50 47.16\nEND\nEND\n")},
        {"west", runs->dir.write("west.poly", "west\n1\n9.40 47.00\n9.56 47.00\n9.56 47.30\n9.40 47.30\nEND\nEND\n")}};
    for (const auto& [name, border] : borders) {
        for (bool complete : {false, true}) {
            SCOPED_TRACE(name + (complete ? ", complete" : ", simple"));
            const std::string text = border == polygon ? (complete ? runs->complete : runs->simple)
                                                       : clip(*runs, runs->input_path, border, complete);
            const Extract output(text);
            std::size_t kept = 0;
            for (const auto& [relation, members] : input.relations) {
                std::vector<std::pair<std::string, std::string>> in_output;
                for (const auto& member : members)
                    if (output.holds(member.first, member.second) &&
                        !(member.first == "relation" && member.second == relation))
                        in_output.push_back(member);
                const auto written = output.relations.find(relation);
                ASSERT_EQ(written != output.relations.end(), !in_output.empty()) << "relation " << relation;
                if (in_output.empty()) continue;
                ++kept;
                EXPECT_EQ(written->second, in_output) << "relation " << relation;
            }
            EXPECT_GT(kept, 0u);
        }
    }
}

}  // namespace
