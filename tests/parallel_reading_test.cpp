// A run with many threads, in chunks small and large, must give what one
// thread gives: the output file's bytes, and on failure the same report, the
// same standard output and, written into a pipe, the same bytes before it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "clipping/chunk_pipeline.hpp"
#include "clipping_fixtures.hpp"
#include "driver/run_modes.hpp"
#include "support/fatal_error.hpp"
#include "run_binary.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const std::string shared_data = VANTREL_SHARED_DATA;

enum class Mode { Simple, Complete };

struct Outcome {
    std::string output;  // the output file's bytes, or what a failure left in it
    std::string printed;
    std::string failure;  // the report; empty when the run is done
};

// The run's report and printed lines; `out` is written, not read.
Outcome run_into(Mode mode, const std::string& in, const std::string& poly, const std::string& out,
                 const clipping::Parallelism& parallelism) {
    Outcome outcome;
    testing::internal::CaptureStdout();
    try {
        if (mode == Mode::Simple)
            driver::run_simple(in, poly, out, &parallelism);
        else
            driver::run_complete(in, poly, out, &parallelism);
    } catch (const support::FatalError& error) {
        outcome.failure = error.report();
    }
    outcome.printed = testing::internal::GetCapturedStdout();
    return outcome;
}

// What a run writes into the pipe made at `path`, however the run ends.
class PipeReader {
public:
    explicit PipeReader(const std::string& path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        read_end_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        // Held open here, the pipe ends only once the run is over, whether it opened the pipe or not.
        write_end_ = ::open(path.c_str(), O_WRONLY);
        ::fcntl(read_end_, F_SETFL, 0);
        reading_ = std::thread([this] {
            char piece[65536];
            for (ssize_t got; (got = ::read(read_end_, piece, sizeof piece)) > 0;)
                bytes_.append(piece, static_cast<std::size_t>(got));
        });
    }
    std::string finish() {
        ::close(write_end_);
        reading_.join();
        ::close(read_end_);
        return bytes_;
    }

private:
    int read_end_ = -1, write_end_ = -1;
    std::string bytes_;
    std::thread reading_;
};

// Writes `bytes` into the FIFO at `path` once a run opens it; a run that
// stops reading early leaves the rest unwritten.
class FifoWriter {
public:
    FifoWriter(const std::string& path, const std::string& bytes)
        : writing_([path, &bytes] {
              const int fd = ::open(path.c_str(), O_WRONLY);
              for (std::size_t at = 0; fd >= 0 && at < bytes.size();) {
                  const ssize_t wrote = ::write(fd, bytes.data() + at, bytes.size() - at);
                  if (wrote <= 0) break;
                  at += static_cast<std::size_t>(wrote);
              }
              ::close(fd);
          }) {}

private:
    std::jthread writing_;
};

enum class Into { file, pipe };

// A file shows a run's output only when the run is done; a pipe also what
// a failed run had written. With `fed`, `in` is a FIFO the run reads it from.
Outcome run_mode(Mode mode, const std::string& in, const std::string& poly, const std::string& out,
                 const clipping::Parallelism& parallelism, Into into, const std::string* fed = nullptr) {
    std::remove(out.c_str());
    std::optional<FifoWriter> feeding;
    if (fed != nullptr) feeding.emplace(in, *fed);
    if (into == Into::file) {
        Outcome outcome = run_into(mode, in, poly, out, parallelism);
        outcome.output = TempDir::read(out);
        return outcome;
    }
    PipeReader pipe(out);
    Outcome outcome = run_into(mode, in, poly, out, parallelism);
    outcome.output = pipe.finish();
    return outcome;
}

// Where two texts part, told briefly: outputs can be megabytes long.
std::string difference(const char* what, const std::string& one, const std::string& many) {
    if (one == many) return "";
    std::size_t at = 0;
    while (at < one.size() && at < many.size() && one[at] == many[at]) ++at;
    const std::size_t from = at < 40 ? 0 : at - 40;
    return std::string(what) + " differ at byte " + std::to_string(at) + " (sizes " + std::to_string(one.size()) +
           ", " + std::to_string(many.size()) + "): one thread \"" + one.substr(from, 80) + "\", many \"" +
           many.substr(from, 80) + "\"\n";
}

std::string difference(const Outcome& one, const Outcome& many) {
    return difference("failures", one.failure, many.failure) + difference("printed lines", one.printed, many.printed) +
           difference("output files", one.output, many.output);
}

// Runs `mode` with one thread, then with each of `parallelisms`, and expects
// the same outcome. Returns the one-thread outcome.
Outcome expect_same_as_one_thread(Mode mode, const std::string& in, const std::string& poly, const TempDir& dir,
                                  const std::vector<clipping::Parallelism>& parallelisms, Into into = Into::file,
                                  const std::string* fed = nullptr) {
    const std::string out = dir.file("out.osm");
    const Outcome one = run_mode(mode, in, poly, out, clipping::Parallelism{1}, into, fed);
    for (const clipping::Parallelism& parallelism : parallelisms) {
        const Outcome many = run_mode(mode, in, poly, out, parallelism, into, fed);
        EXPECT_EQ(difference(one, many), "")
            << (mode == Mode::Simple ? "simple" : "complete") << " mode, " << parallelism.threads
            << " threads, chunks of " << parallelism.chunk_bytes << " bytes"
            << (parallelism.background_writer ? ", a writer thread" : "");
    }
    return one;
}

std::vector<clipping::Parallelism> small_chunks() {
    std::vector<clipping::Parallelism> parallelisms;
    for (const unsigned threads : {2u, 4u})
        for (const std::size_t chunk_bytes : {std::size_t{1}, std::size_t{61}, std::size_t{4096}})
            parallelisms.push_back({threads, chunk_bytes});
    parallelisms.push_back({3, 61, true});
    return parallelisms;
}

class ParallelFixture : public testing::TestWithParam<std::string> {};

TEST_P(ParallelFixture, BothModesAsOneThread) {
    const fs::path folder = clipping_fixture_root / GetParam();
    const TempDir dir;
    for (const Mode mode : {Mode::Simple, Mode::Complete})
        expect_same_as_one_thread(mode, (folder / "in.osm").string(), (folder / "poly").string(), dir, small_chunks());
}

INSTANTIATE_TEST_SUITE_P(, ParallelFixture, testing::ValuesIn(clipping_fixture_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(ParallelExtract, BothModesAsOneThread) {
    const std::string archive = shared_data + "/liechtenstein.osm.bz2";
    const std::string polygon = shared_data + "/liechtenstein.poly";
    if (!fs::exists(archive) || !fs::exists(polygon)) GTEST_SKIP() << "no shared extract at " << archive;
    const TempDir dir;
    const std::string in = dir.file("extract.osm");
    ASSERT_EQ(std::system(("bzcat '" + archive + "' > '" + in + "'").c_str()), 0) << "bzcat " << archive;
    for (const Mode mode : {Mode::Simple, Mode::Complete}) {
        const Outcome one =
            expect_same_as_one_thread(mode, in, polygon, dir, {{4, 64 << 10}, {4, 1 << 20, true}, {8, 64 << 10, true}});
        EXPECT_EQ(one.failure, "");
    }
}

// A small document of the accepted form, one element per line: nodes inside
// and outside the square, ways over both, relations over all three kinds.
std::vector<std::string> valid_elements() {
    std::vector<std::string> elements{"  <bounds minlat=\"0\" minlon=\"0\" maxlat=\"10\" maxlon=\"10\"/>\n"};
    for (int id = 1; id <= 6; ++id) {
        const std::string lon = id % 2 == 1 ? "5" : "15";
        if (id % 3 == 0)
            elements.push_back("  <node id=\"" + std::to_string(id) + "\" lat=\"5\" lon=\"" + lon + "\"/>\n");
        else
            elements.push_back("  <node id=\"" + std::to_string(id) + "\" version=\"1\" lat=\"5\" lon=\"" + lon +
                               "\">\n    <tag k=\"name\" v=\"n" + std::to_string(id) + "\"/>\n  </node>\n");
    }
    elements.push_back(
        "  <way id=\"10\">\n    <nd ref=\"1\"/>\n    <nd ref=\"2\"/>\n    <tag k=\"a\" v=\"b\"/>\n  </way>\n");
    elements.push_back("  <way id=\"11\">\n    <nd ref=\"4\"/>\n    <nd ref=\"6\"/>\n  </way>\n");
    elements.push_back("  <way id=\"12\">\n    <nd ref=\"3\"/>\n    <nd ref=\"5\"/>\n  </way>\n");
    elements.push_back(
        "  <relation id=\"20\">\n    <member type=\"way\" ref=\"11\" role=\"\"/>\n"
        "    <member type=\"node\" ref=\"3\" role=\"x\"/>\n  </relation>\n");
    elements.push_back("  <relation id=\"21\">\n    <member type=\"relation\" ref=\"20\" role=\"\"/>\n  </relation>\n");
    elements.push_back(
        "  <relation id=\"22\">\n    <member type=\"way\" ref=\"10\" role=\"\"/>\n"
        "    <tag k=\"type\" v=\"route\"/>\n  </relation>\n");
    return elements;
}

const std::string square = "square\n1\n0 0\n10 0\n10 10\n0 10\nEND\nEND\n";

// Overpass's geometry after a byte order mark: the lines of center, bounds
// and nd children inside objects, of members holding nd children, are never
// a chunk's start, whatever the chunks.
TEST(ParallelProducerForms, BothModesAsOneThread) {
    std::string text = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<osm version=\"0.6\" xmlns:x=\"u\">\n";
    const auto position = [](int node) { return std::string(" lat=\"5\" lon=\"") + (node % 3 == 0 ? "15" : "5") + "\""; };
    for (int id = 1; id <= 40; ++id) text += "  <node id=\"" + std::to_string(id) + "\"" + position(id) + "/>\n";
    for (int id = 1; id <= 20; ++id) {
        const int first = 2 * id - 1, second = 2 * id;
        text += "  <way id=\"" + std::to_string(100 + id) + "\">\n    <bounds minlat=\"5\" minlon=\"5\" maxlat=\"5\" "
                "maxlon=\"15\"/>\n    <center lat=\"5\" lon=\"10\"/>\n    <nd ref=\"" + std::to_string(first) + "\"" +
                position(first) + "/>\n    <nd ref=\"" + std::to_string(second) + "\"" + position(second) +
                "/>\n    <tag k=\"x:a\" v=\"b\"/>\n  </way>\n";
    }
    for (int id = 1; id <= 10; ++id)
        text += "  <relation id=\"" + std::to_string(200 + id) + "\">\n    <bounds minlat=\"5\"/>\n"
                "    <member type=\"way\" ref=\"" + std::to_string(100 + 2 * id) + "\" role=\"outer\">\n"
                "      <nd lat=\"5\" lon=\"5\"/>\n      <nd lat=\"5\" lon=\"15\"/>\n    </member>\n"
                "    <member type=\"node\" ref=\"" + std::to_string(3 * id) + "\" role=\"\"" + position(3 * id) +
                "/>\n  </relation>\n";
    text += "</osm>\n";
    const TempDir dir;
    const std::string poly = dir.write("square.poly", square);
    const std::string in = dir.write("in.osm", text);
    std::vector<clipping::Parallelism> parallelisms = small_chunks();
    parallelisms.push_back({4, 7});
    for (const Mode mode : {Mode::Simple, Mode::Complete}) {
        const Outcome one = expect_same_as_one_thread(mode, in, poly, dir, parallelisms);
        EXPECT_EQ(one.failure, "");
    }
}

// Text put in before the element at some position, and text put in before
// the closing tag of osm (what a postponed element names).
struct Fault {
    const char* name;
    std::string before_element;
    std::string before_end;
    bool fails;  // in one thread, at whatever position
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

const Fault faults[] = {
    {"bad_coordinate", "  <node id=\"901\" lat=\"5\" lon=\"5x\"/>\n", "", true},
    {"bad_nd_ref", "  <way id=\"902\">\n    <nd ref=\"1\"/>\n    <nd ref=\"2y\"/>\n  </way>\n", "", true},
    {"bad_way_id", "  <way id=\"9z3\">\n    <nd ref=\"1\"/>\n  </way>\n", "", true},
    {"bad_member_type", "  <relation id=\"904\">\n    <member type=\"area\" ref=\"1\" role=\"\"/>\n  </relation>\n", "",
     true},
    {"syntax_error", "  <node id=\"905\" lat=\"5\" lon=\"5\">\n    <tag k=\"a\" v=\"b\">\n  </node>\n", "", true},
    {"unterminated_comment", "  <!-- never closed\n", "", true},
    {"cr_lf_in_element", "  <node id=\"906\" lat=\"5\" lon=\"5\">\r\n    <tag k=\"a\" v=\"b\"/>\r\n  </node>\n", "",
     false},
    {"lone_cr", "  <node id=\"913\" lat=\"5\"\r lon=\"5\"/>\n", "", true},
    {"lone_sub", "  <node id=\"907\" lat=\"5\" lon=\"5\">\n    <tag k=\"a\" v=\"\x1a\"/>\n  </node>\n", "", true},
    {"early_end_then_junk", "</osm>\n<junk <<< \"\n", "", false},
    {"comment_between_elements", "  <!-- <node id=\"908\" lat=\"5\" lon=\"5\"/> -->\n", "", false},
    {"text_element", "  <note>a text inside osm</note>\n", "", false},
    {"spaced_end_then_elements", "  <\n /osm>\n  <node id=\"911\" lat=\"5\" lon=\"5\"/>\n", "", false},
    {"way_naming_later_node", "  <way id=\"909\">\n    <nd ref=\"950\"/>\n    <nd ref=\"1\"/>\n  </way>\n",
     "  <node id=\"950\" lat=\"5\" lon=\"5\"/>\n", false},
    {"relation_naming_later_relation",
     "  <relation id=\"910\">\n    <member type=\"relation\" ref=\"951\" role=\"\"/>\n  </relation>\n",
     "  <relation id=\"951\">\n    <member type=\"node\" ref=\"1\" role=\"\"/>\n  </relation>\n", false},
    // Node 4 read again, now inside: way 11, over nodes 4 and 6, is then written.
    {"node_moved_in_among_ways", "  <node id=\"4\" lat=\"5\" lon=\"5\"/>\n", "", false},
    // Values that one thread converts only when the postponed way is retried.
    {"postponed_way_bad_id", "  <way id=\"9q1\">\n    <nd ref=\"952\"/>\n  </way>\n",
     "  <node id=\"952\" lat=\"5\" lon=\"5\"/>\n", true},
    {"postponed_way_bad_nd_ref", "  <way id=\"912\">\n    <nd ref=\"953\"/>\n    <nd ref=\"r2\"/>\n  </way>\n",
     "  <node id=\"953\" lat=\"5\" lon=\"5\"/>\n", true},
    {"postponed_relation_bad_member_ref",
     "  <relation id=\"914\">\n    <member type=\"relation\" ref=\"954\" role=\"\"/>\n"
     "    <member type=\"node\" ref=\"x1\" role=\"\"/>\n  </relation>\n",
     "  <relation id=\"954\">\n    <member type=\"node\" ref=\"1\" role=\"\"/>\n  </relation>\n", true},
    {"postponed_relation_bad_member_type",
     "  <relation id=\"915\">\n    <member type=\"node\" ref=\"955\" role=\"\"/>\n"
     "    <member type=\"area\" ref=\"1\" role=\"\"/>\n  </relation>\n",
     "  <node id=\"955\" lat=\"5\" lon=\"5\"/>\n", true},
    // Read again at the end, from where it stands, and written with node 1.
    {"relation_naming_missing_node",
     "  <relation id=\"916\">\n    <member type=\"node\" ref=\"999\" role=\"a\"/>\n"
     "    <member type=\"node\" ref=\"1\" role=\"b\"/>\n    <tag k=\"type\" v=\"site\"/>\n  </relation>\n",
     "", false},
    // Failures that name their line, which many threads must find as one does.
    {"node_without_lat", "  <node id=\"917\"\n    lon=\"5\"/>\n", "", true},
    {"deleted_way", "  <way id=\"918\" visible=\"false\">\n    <nd ref=\"1\"/>\n  </way>\n", "", true},
    {"overpass_area", "  <area id=\"919\">\n    <tag k=\"a\" v=\"b\"/>\n  </area>\n", "", true},
};

std::string document_with(const Fault& fault, std::size_t position) {
    const std::vector<std::string> elements = valid_elements();
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<osm version=\"0.6\" generator=\"test\">\n";
    for (std::size_t i = 0; i <= elements.size(); ++i) {
        if (i == position) text += fault.before_element;
        if (i < elements.size()) text += elements[i];
    }
    return text + fault.before_end + "</osm>\n";
}

// The line before each element's is 7 bytes long at least, so with chunks
// of 7 bytes, as with 1, every element starts a chunk: at a seventh of them.
const std::vector<clipping::Parallelism> fault_chunks{{2, 7}, {4, 7}, {2, 61}, {4, 4096}, {3, 7, true}};

class ParallelFault : public testing::TestWithParam<Fault> {};

TEST_P(ParallelFault, AtEveryPositionAsOneThread) {
    const Fault& fault = GetParam();
    const TempDir dir;
    const std::string poly = dir.write("square.poly", square);
    for (std::size_t position = 0; position <= valid_elements().size(); ++position) {
        SCOPED_TRACE("the fault before element " + std::to_string(position));
        const std::string in = dir.write("in.osm", document_with(fault, position));
        for (const Mode mode : {Mode::Simple, Mode::Complete}) {
            const Outcome one = expect_same_as_one_thread(mode, in, poly, dir, fault_chunks);
            EXPECT_EQ(one.failure.empty(), !fault.fails) << one.failure;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, ParallelFault, testing::ValuesIn(faults),
                         [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// Nodes read again among the ways, moved inside or outside, change what the
// ways after them make of the same nodes; workers read those ways ahead
// meanwhile.
TEST(ParallelNodesAmongWays, WaysSeeTheNodesBeforeThem) {
    std::string text = "<?xml version=\"1.0\"?>\n<osm version=\"0.6\">\n";
    const auto node = [](int id, const char* lon) {
        return "  <node id=\"" + std::to_string(id) + "\" lat=\"5\" lon=\"" + lon + "\"/>\n";
    };
    const auto way = [](int id, int node) {
        return "  <way id=\"" + std::to_string(id) + "\">\n    <nd ref=\"" + std::to_string(node) + "\"/>\n  </way>\n";
    };
    const int nodes = 300;
    const auto lon = [](int id, bool moved) { return (id % 2 == 0) == moved ? "5" : "15"; };
    for (int id = 1; id <= nodes; ++id) text += node(id, lon(id, false));
    for (int id = 1; id <= nodes; ++id) text += way(2 * id, id) + node(id, lon(id, true)) + way(2 * id + 1, id);
    text += "</osm>\n";
    const TempDir dir;
    const std::string poly = dir.write("square.poly", square);
    const std::string in = dir.write("in.osm", text);
    for (int repeat = 0; repeat < 3; ++repeat)
        for (const Mode mode : {Mode::Simple, Mode::Complete})
            expect_same_as_one_thread(mode, in, poly, dir, {{4, 7}, {3, 61}});
}

// Nodes among the ways that fill the gaps between the ids of the nodes
// before them move where those nodes' marks lie: a worker that looked one
// up while the ways before were read must look again.
TEST(ParallelNodesAmongWays, NewNodesMoveTheMarksOfEarlierOnes) {
    std::string text = "<?xml version=\"1.0\"?>\n<osm version=\"0.6\">\n";
    const auto node = [](int id, bool inside) {
        return "  <node id=\"" + std::to_string(id) + "\" lat=\"5\" lon=\"" + (inside ? "5" : "15") + "\"/>\n";
    };
    const auto ways = [](int first, int count, int node) {
        std::string text;
        for (int id = first; id < first + count; ++id)
            text += "  <way id=\"" + std::to_string(id) + "\">\n    <nd ref=\"" + std::to_string(node) + "\"/>\n  </way>\n";
        return text;
    };
    const int last_even = 402;  // outside, the others inside
    for (int id = 2; id <= last_even; id += 2) text += node(id, id != last_even);
    text += ways(1, 400, last_even);
    for (int id = 1; id < last_even; id += 2) text += node(id, true);
    text += ways(401, 400, last_even);
    text += "</osm>\n";
    const TempDir dir;
    const std::string poly = dir.write("square.poly", square);
    const std::string in = dir.write("in.osm", text);
    for (const Mode mode : {Mode::Simple, Mode::Complete})
        expect_same_as_one_thread(mode, in, poly, dir, {{4, 61}, {3, 400}, {2, 4096}});
}

// Nodes 1..relations, every seventh inside the square, and as many
// relations, each naming a missing node (so it is postponed) and its own
// node, every fifth also an earlier and a later relation.
std::string postponed_relations_document(int relations, const std::string& relation_tags) {
    std::string text = "<?xml version=\"1.0\"?>\n<osm version=\"0.6\">\n";
    for (int id = 1; id <= relations; ++id)
        text += "  <node id=\"" + std::to_string(id) + "\" lat=\"5\" lon=\"" + (id % 7 == 0 ? "5" : "15") + "\"/>\n";
    const auto member = [](const char* type, int ref) {
        return "    <member type=\"" + std::string(type) + "\" ref=\"" + std::to_string(ref) + "\" role=\"r\"/>\n";
    };
    for (int id = 1; id <= relations; ++id) {
        text += "  <relation id=\"" + std::to_string(id) + "\">\n" + member("node", 100000 + id) + member("node", id);
        if (id % 5 == 0) text += member("relation", id - 3) + member("relation", id + 1);
        text += relation_tags + "  </relation>\n";
    }
    return text + "</osm>\n";
}

// Relations postponed by hundreds, each naming a missing node, are read
// again at the end in batches shared by the threads: the earlier relations
// they name are decided before them, the later ones are not yet.
TEST(ParallelPostponedRelations, DecidedInOrderInBatches) {
    const std::string text = postponed_relations_document(600, "    <tag k=\"type\" v=\"t\"/>\n");
    const TempDir dir;
    const std::string poly = dir.write("square.poly", square);
    const std::string in = dir.write("in.osm", text);
    for (const Mode mode : {Mode::Simple, Mode::Complete})
        expect_same_as_one_thread(mode, in, poly, dir, {{4, 7}, {4, 4096}, {3, 61, true}, {8, 64 << 10}});
}

// The output passes its 2 MiB flush limit long before the failure, so the
// failed run has written pieces of it into the pipe: in complete mode only
// when the failure comes in the second pass, at a member that the first did
// not look at. After a CR LF the rest is read by the input stream once more.
TEST(ParallelLargeOutput, FailureLeavesTheSameBytes) {
    std::string nodes = "<?xml version=\"1.0\"?>\n<osm version=\"0.6\">\n";
    const std::string long_value(80, 'v');
    for (int id = 1; id <= 70000; ++id)
        nodes += "  <node id=\"" + std::to_string(id) + "\" lat=\"5." + std::to_string(id) +
                 "\" lon=\"5\">\n    <tag k=\"t\" v=\"" + long_value + "\"/>\n  </node>\n";
    const std::string bad_coordinate = "  <node id=\"70001\" lat=\"5\" lon=\"five\"/>\n";
    const std::string crlf_node = "  <node id=\"70002\" lat=\"5\" lon=\"5\"/>\r\n";
    const std::string bad_second_member =
        "  <relation id=\"1\">\n    <member type=\"node\" ref=\"1\" role=\"\"/>\n"
        "    <member type=\"area\" ref=\"2\" role=\"\"/>\n  </relation>\n";
    const struct {
        std::string tail;
        bool fails_in_second_pass;
    } cases[] = {{bad_coordinate, false}, {crlf_node + bad_coordinate, false}, {crlf_node + bad_second_member, true}};
    const TempDir dir;
    const std::string poly = dir.write("square.poly", square);
    for (const auto& [tail, fails_in_second_pass] : cases) {
        const std::string in =
            dir.write("in.osm", nodes + tail + "  <node id=\"70003\" lat=\"5\" lon=\"5\"/>\n</osm>\n");
        const std::vector<clipping::Parallelism> parallelisms{{4, 64 << 10}, {3, 4096}, {3, 4096, true}};
        const Outcome simple = expect_same_as_one_thread(Mode::Simple, in, poly, dir, parallelisms, Into::pipe);
        EXPECT_NE(simple.failure, "");
        EXPECT_GT(simple.output.size(), std::size_t{4} << 20);
        const Outcome complete = expect_same_as_one_thread(Mode::Complete, in, poly, dir, parallelisms, Into::pipe);
        EXPECT_NE(complete.failure, "");
        EXPECT_EQ(complete.output.size() > (std::size_t{4} << 20), fails_in_second_pass);
    }
}

// A write that fails, here on a full device, ends the run before the input
// fails later on, though another thread writes: the same report, and no
// syntax error line. Complete mode meets its input failure in the second
// pass, at a member the first did not look at.
TEST(ParallelWriteFailure, ComesBeforeALaterInputFailure) {
    const std::string full = "/dev/full";
    if (!fs::is_character_file(full)) GTEST_SKIP() << "no " << full;
    // Output enough for one write, the rest held until the run fails.
    std::string nodes = "<?xml version=\"1.0\"?>\n<osm version=\"0.6\">\n";
    for (int id = 1; id <= 32000; ++id)
        nodes += "  <node id=\"" + std::to_string(id) + "\" lat=\"5\" lon=\"5\">\n    <tag k=\"t\" v=\"" +
                 std::string(80, 'v') + "\"/>\n  </node>\n";
    ASSERT_GT(nodes.size(), std::size_t{4} << 20);
    ASSERT_LT(nodes.size(), std::size_t{8} << 20);
    const TempDir dir;
    const std::string poly = dir.write("square.poly", square);
    const struct {
        Mode mode;
        std::string tail;
    } cases[] = {{Mode::Simple, "  <node id=\"70001\" lat=\"5\" lon=\"5\">\n  </way>\n"},
                 {Mode::Complete,
                  "  <relation id=\"1\">\n    <member type=\"node\" ref=\"1\" role=\"\"/>\n"
                  "    <member type=\"area\" ref=\"2\" role=\"\"/>\n  </relation>\n"}};
    for (const auto& [mode, tail] : cases) {
        const std::string in = dir.write("in.osm", nodes + tail + "</osm>\n");
        const Outcome one = run_into(mode, in, poly, full, clipping::Parallelism{1});
        EXPECT_EQ(one.failure, "Sys_error(\"/dev/full: No space left on device\")");
        for (const clipping::Parallelism& parallelism :
             {clipping::Parallelism{4, 64 << 10, true}, clipping::Parallelism{2, 4096, true}}) {
            const Outcome many = run_into(mode, in, poly, full, parallelism);
            EXPECT_EQ(difference("failures", one.failure, many.failure) +
                          difference("printed lines", one.printed, many.printed),
                      "");
        }
    }
}

// A stream (a compressed file, a pipe) is cut into chunks of its bytes as
// they come: the same outcome as one thread, for documents that clip or
// fail, and for compressed files cut short or damaged.
struct StreamForm {
    const char* name;
    const char* tool;  // compresses standard input to standard output; null: a pipe
    bool read;         // by this build
};

void PrintTo(const StreamForm& form, std::ostream* out) { *out << form.name; }

const StreamForm stream_forms[] = {
    {"pipe", nullptr, true},
#if defined(VANTREL_WITH_BZIP2)
    {"bzip2", "bzip2 -c", true},
#endif
#if defined(VANTREL_WITH_ZLIB) || defined(VANTREL_WITH_ISAL)
    {"gzip", "gzip -c", true},
#endif
#if defined(VANTREL_WITH_ZSTD)
    {"zstd", "zstd -q -c", true},
#endif
#if defined(VANTREL_WITH_LZMA)
    {"xz", "xz -c", true},
#endif
};

class ParallelStream : public testing::TestWithParam<StreamForm> {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // a run that fails stops reading its FIFO
        if (const char* tool = GetParam().tool) {
            const std::string name = std::string(tool).substr(0, std::string(tool).find(' '));
            if (!have_command(name)) GTEST_SKIP() << name << " is not installed";
        }
    }

    // Both modes, a pipe in simple mode only, as one thread; `damage`
    // changes the compressed bytes (or the piped ones). Returns the failure
    // of simple mode with one thread.
    std::string expect_as_one_thread(const std::string& document, const std::vector<clipping::Parallelism>& parallelisms,
                                     std::string (*damage)(std::string) = nullptr) {
        const std::string poly = dir.write("square.poly", square);
        const std::string plain = dir.write("plain.osm", document);
        std::string bytes = document;
        if (GetParam().tool != nullptr) {
            const std::string compressed = dir.file("compressed");
            EXPECT_EQ(std::system((std::string(GetParam().tool) + " < '" + plain + "' > '" + compressed + "'").c_str()), 0);
            bytes = TempDir::read(compressed);
        }
        if (damage != nullptr) bytes = damage(bytes);
        if (GetParam().tool == nullptr) {
            const std::string fifo = dir.file("in.fifo");
            fs::remove(fifo);
            EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            return expect_same_as_one_thread(Mode::Simple, fifo, poly, dir, parallelisms, Into::pipe, &bytes).failure;
        }
        const std::string in = dir.write("in.osm.z", bytes);
        const std::string failure = expect_same_as_one_thread(Mode::Simple, in, poly, dir, parallelisms, Into::pipe).failure;
        expect_same_as_one_thread(Mode::Complete, in, poly, dir, parallelisms, Into::pipe);
        return failure;
    }

    TempDir dir;
};

// Nodes in and out of the square, ways over them, relations over ways,
// nodes and a later relation: a few hundred chunks of 4 KiB.
std::string many_elements() {
    std::string text = "<?xml version=\"1.0\"?>\n<osm version=\"0.6\">\n";
    for (int id = 1; id <= 6000; ++id)
        text += "  <node id=\"" + std::to_string(id) + "\" lat=\"5\" lon=\"" + (id % 3 == 0 ? "15" : "5") +
                "\">\n    <tag k=\"n\" v=\"" + std::to_string(id) + "\"/>\n  </node>\n";
    for (int id = 1; id <= 2000; ++id)
        text += "  <way id=\"" + std::to_string(id) + "\">\n    <nd ref=\"" + std::to_string(3 * id - 2) +
                "\"/>\n    <nd ref=\"" + std::to_string(3 * id) + "\"/>\n  </way>\n";
    for (int id = 1; id <= 500; ++id)
        text += "  <relation id=\"" + std::to_string(id) + "\">\n    <member type=\"relation\" ref=\"" +
                std::to_string(id + 1) + "\" role=\"\"/>\n    <member type=\"way\" ref=\"" + std::to_string(4 * id) +
                "\" role=\"\"/>\n  </relation>\n";
    return text + "</osm>\n";
}

std::string cut_in_half(std::string bytes) { return bytes.substr(0, bytes.size() / 2); }
std::string damaged(std::string bytes) {
    for (std::size_t at = bytes.size() / 3; at < bytes.size() / 3 + 16; ++at) bytes[at] = static_cast<char>(~bytes[at]);
    return bytes;
}

const std::vector<clipping::Parallelism> stream_chunks{{4, 4096}, {3, 61, true}, {8, 64 << 10}};

TEST_P(ParallelStream, ManyElementsAsOneThread) {
    EXPECT_EQ(expect_as_one_thread(many_elements(), stream_chunks), "");
}

TEST_P(ParallelStream, CutShortOrDamagedAsOneThread) {
    for (const auto damage : {cut_in_half, damaged}) EXPECT_NE(expect_as_one_thread(many_elements(), stream_chunks, damage), "");
}

TEST_P(ParallelStream, FaultsAsOneThread) {
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        for (const std::size_t position : {std::size_t{2}, std::size_t{9}})
            EXPECT_EQ(expect_as_one_thread(document_with(fault, position), fault_chunks).empty(), !fault.fails);
    }
}

// A stream's postponed relations, past the queue's spill to its file, are
// retried in stretches shared by the threads: the earlier relations they
// name are decided before them, the later ones are not yet. The decoder
// makes no difference here.
TEST_P(ParallelStream, PostponedRelationsPastTheSpillAsOneThread) {
    if (GetParam().tool != nullptr && std::string(GetParam().name) != "gzip") GTEST_SKIP() << "a pipe and gzip suffice";
    EXPECT_EQ(expect_as_one_thread(postponed_relations_document(30000, ""), {{3, 64 << 10}, {4, 1 << 20, true}}), "");
}

INSTANTIATE_TEST_SUITE_P(, ParallelStream, testing::ValuesIn(stream_forms),
                         [](const testing::TestParamInfo<StreamForm>& info) { return std::string(info.param.name); });

}  // namespace
