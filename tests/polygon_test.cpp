#include "polygon/poly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "support/fatal_error.hpp"

namespace {

using polygon::BandIndex;
using polygon::Edge;
using polygon::Point;

using EdgeValues = std::array<double, 4>;

std::vector<EdgeValues> values(const std::vector<Edge>& edges) {
    std::vector<EdgeValues> result;
    for (const Edge& e : edges) {
        result.push_back({e.xa, e.ya, e.xb, e.yb});
    }
    return result;
}

// Named after the running test, as ctest may run tests side by side.
std::string write_file(const std::string& name, const std::string& text) {
    const std::string path =
        testing::TempDir() + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::vector<Edge> edges_of(const std::string& text) { return polygon::sides_of(polygon::read_polygon(write_file("p.poly", text))); }

BandIndex index_of(const std::string& text) { return polygon::build_index(polygon::read_polygon(write_file("p.poly", text))); }

// Each edge as a ring of its own: an index of the edges in their order.
BandIndex index_of(const std::vector<Edge>& edges) {
    polygon::Rings rings;
    for (const Edge& e : edges) {
        rings.points.insert(rings.points.end(), {{e.xa, e.ya}, {e.xb, e.yb}});
        rings.end_ring();
    }
    return polygon::build_index(std::move(rings));
}

// The rings' sides have no order of their own.
std::vector<EdgeValues> sorted(std::vector<EdgeValues> edges) {
    std::sort(edges.begin(), edges.end());
    return edges;
}

std::string report_of(const std::string& path) {
    try {
        polygon::read_polygon(path);
    } catch (const support::FatalError& error) {
        return error.report();
    }
    return "no failure";
}

// Triangle (0 0), (2 1), (1 3): its sides, the closing one included.
const std::vector<EdgeValues> triangle = {{1, 3, 2, 1}, {0, 0, 2, 1}, {0, 0, 1, 3}};
const std::string triangle_ring = "1\n0 0\n2 1\n1 3\nEND\n";

TEST(PolygonReader, ReadsEdges) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<EdgeValues> edges;
    };
    const Case cases[] = {
        {"name looks like a coordinate", "0 0\n" + triangle_ring + "END\n", triangle},
        {"name is END", "END\n" + triangle_ring + "END\n", triangle},
        {"plain", "t\n" + triangle_ring + "END\n", triangle},
        {"no LF after final END", "t\n" + triangle_ring + "END", triangle},
        {"CR LF", "t\r\n1\r\n0 0\r\n2 1\r\n1 3\r\nEND\r\nEND\r\n", triangle},
        {"blank lines after final END", "t\n" + triangle_ring + "END\n\n\r\n", triangle},
        // As cat a.poly b.poly makes it: the second file's name line, its rings, its END.
        {"a second polygon after the final END", "t\n" + triangle_ring + "END\n\nsecond\n2\n5 5\n7 5\n6 6\nEND\nEND\n",
         {{6, 6, 7, 5}, {5, 5, 7, 5}, {5, 5, 6, 6}, {1, 3, 2, 1}, {0, 0, 2, 1}, {0, 0, 1, 3}}},
        {"header with !, blanks, extra numbers, number forms",
         "t\n!hole\n \t0.0E+00\t-0e5 7 8\n+2. 1e0x\n1.0 3\nEND\nEND\n", triangle},
        {"empty header", "t\n\n0 0\n2 1\n1 3\nEND\nEND\n", triangle},
        {"closing point repeated", "t\n1\n0 0\n2 1\n1 3\n0 0\nEND\nEND\n",
         {{0, 0, 1, 3}, {1, 3, 2, 1}, {0, 0, 2, 1}}},
        {"closing point repeated within 1e-10", "t\n1\n0 0\n2 1\n1 3\n0.00000000009 0\nEND\nEND\n",
         {{0.00000000009, 0, 1, 3}, {1, 3, 2, 1}, {0, 0, 2, 1}}},
        {"vertical sides dropped", "s\n1\n0 0\n1 0\n1 1\n0 1\nEND\nEND\n", {{0, 1, 1, 1}, {0, 0, 1, 0}}},
        {"nearly vertical side dropped", "s\n1\n0 0\n2 0\n2.00000000005 1\nEND\nEND\n",
         {{0, 0, 2, 0}, {0, 0, 2.00000000005, 1}}},
        {"all points on one meridian", "m\n1\n3 0\n3 1\n3 5\nEND\nEND\n", {}},
        {"closer to zero than a double", "m\n1\n-1e-400 0\n1.5E+01 5\n2 0\nEND\nEND\n",
         {{0, 0, 15, 5}, {2, 0, 15, 5}, {0, 0, 2, 0}}},
        {"last ring first", "t\n" + triangle_ring + "2\n5 5\n7 5\n6 6\nEND\nEND\n",
         {{6, 6, 7, 5}, {5, 5, 7, 5}, {5, 5, 6, 6}, {1, 3, 2, 1}, {0, 0, 2, 1}, {0, 0, 1, 3}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorted(values(edges_of(c.text))), sorted(c.edges)) << c.what;
    }
}

// Numbers of every length and form, read as strtod reads them, bit for bit:
// the short ones by one exact rounding, the rest by the library.
TEST(PolygonReader, NumbersAgreeWithStrtod) {
    std::mt19937_64 random(11);
    std::vector<std::string> texts{"+1", "1.", "1.e3", "1.7976931348623157e308", "-1e-400", "0.000000000000000000001", "00000000000000000012.5"};
    for (int length = 1; length <= 19; ++length) {
        for (int round = 0; round < 30; ++round) {
            std::string mantissa;
            for (int i = 0; i < length; ++i) mantissa += static_cast<char>('0' + random() % 10);
            if (random() % 2) mantissa.insert(1 + random() % mantissa.size(), ".");
            const int exponent = static_cast<int>(random() % 61) - 30;
            std::string power;
            if (random() % 4 != 0) {
                power = random() % 2 ? "e" : "E";
                if (exponent >= 0 && random() % 2) power += "+";
                power += std::to_string(exponent);
            }
            texts.push_back((random() % 3 == 0 ? "-" : "") + mantissa + power);
        }
    }
    std::string file = "numbers\n";
    for (const std::string& text : texts) file += "1\n" + text + " " + text + "\n-1e308 5\n-1e308 6\nEND\n";
    file += "END\n";
    const std::vector<Edge> edges = edges_of(file);
    // Each ring gives its point (text, text) in two edges, the other end at
    // -1e308; the side between the two points there is vertical.
    std::vector<double> read;
    for (const Edge& e : edges) read.push_back(e.xa == -1e308 ? e.xb : e.xa);
    std::vector<double> expected;
    for (const std::string& text : texts) {
        const double value = std::strtod(text.c_str(), nullptr);
        if (value - -1e308 > 1e-10) expected.insert(expected.end(), 2, value);
    }
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read[i]), std::bit_cast<std::uint64_t>(expected[i])) << i;
}

// The file is read in pieces of 64 KiB: a point line cut at every place by
// the end of a piece reads as the same point, with each line end.
// Lines written alike are read from the places of their digits: every value
// must still be strtod's, also where a line differs from the one before in a
// single byte, and where a line's numbers are beyond the quick conversion.
TEST(PolygonReader, LinesWrittenAlikeAgreeWithStrtod) {
    std::mt19937_64 random(23);
    const auto digits = [&random](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += static_cast<char>('0' + random() % 10);
        return text;
    };
    const auto pick = [&random](std::initializer_list<const char*> choices) {
        return std::string(choices.begin()[random() % choices.size()]);
    };
    std::string file = "alike\n";
    std::map<double, std::string> y_text_at;  // each point's x, distinct, and its y as written
    int ring = 0;
    for (int layout = 0; layout < 300; ++layout) {
        const std::string sign = pick({"", "", "-", "+"});
        const int whole = 1 + static_cast<int>(random() % 8);
        const int fraction = random() % 3 == 0 ? -1 : static_cast<int>(random() % 14);  // -1: no point
        const std::string exponent = pick({"", "e", "E", "E+", "e-", "E-"});
        const int exponent_digits = 1 + static_cast<int>(random() % 3);
        // Below e300, as a sign that changes may make it positive: every value stays finite.
        const auto exponent_text = [&] { return exponent_digits == 3 ? std::to_string(random() % 3) + digits(2) : digits(exponent_digits); };
        const std::string before = pick({"", " ", "   ", "\t", " \t "});
        const std::string between = pick({" ", "   ", "\t"});
        const std::string after = pick({"", " ", "\r", " 7 more text", "\t\r"});
        file += std::to_string(++ring) + "\n";
        for (int line = 0; line < 12; ++line) {
            std::string y = sign + digits(whole) + (fraction < 0 ? "" : "." + digits(fraction));
            if (!exponent.empty()) y += exponent + exponent_text();
            // Now and then one byte differs from the layout: a sign or an
            // exponent's letter, or a digit after the first one that is not
            // one, which ends the number there.
            if (line % 5 == 4) {
                const std::size_t at = random() % y.size();
                y[at] = y[at] == '-' ? '+' : y[at] == '+' ? '-' : y[at] == 'e' ? 'E' : y[at];
            }
            const std::size_t first_digit = y.find_first_of("0123456789");
            if (line % 7 == 6 && y.size() > first_digit + 1) {
                const std::size_t at = first_digit + 1 + random() % (y.size() - first_digit - 1);
                if (y[at] >= '0' && y[at] <= '9') y[at] = pick({" ", "z", "."})[0];
            }
            const double x = 1 + 0.0001 * static_cast<double>(y_text_at.size());
            char x_text[32];
            std::snprintf(x_text, sizeof x_text, "%.10E", x);
            file += before + x_text + between + y + after + "\n";
            y_text_at[std::strtod(x_text, nullptr)] = y;
        }
        file += "END\n";
    }
    file += "END\n";
    std::map<double, double> y_at;
    for (const Edge& e : edges_of(file)) {
        y_at[e.xa] = e.ya;
        y_at[e.xb] = e.yb;
    }
    ASSERT_EQ(y_at.size(), y_text_at.size());
    for (const auto& [x, text] : y_text_at) {
        ASSERT_EQ(y_at.count(x), 1u) << x;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(y_at[x]), std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)))
            << text;
    }
}

// The text handed to the reader through a pipe, which it reads in pieces.
std::vector<Edge> edges_through_pipe(const std::string& text) {
    const std::string path =
        testing::TempDir() + testing::UnitTest::GetInstance()->current_test_info()->name() + "_pipe";
    std::filesystem::remove(path);
    if (::mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "cannot make " << path;
        return {};
    }
    std::thread writer([&] { std::ofstream(path, std::ios::binary) << text; });
    std::vector<Edge> edges = polygon::sides_of(polygon::read_polygon(path));
    writer.join();
    return edges;
}

TEST(PolygonReader, LinesAcrossReads) {
    // A file is read a mapped window of 1 MiB at a time, a pipe 64 KiB at a time.
    struct Reading {
        std::size_t piece;
        std::vector<Edge> (*edges)(const std::string&);
    };
    const std::string point = " 1.25E+1\t-2.5e-0";
    const std::vector<EdgeValues> expected = {{5, -1, 12.5, -2.5}, {0, 0, 12.5, -2.5}, {0, 0, 5, -1}};
    for (const Reading reading : {Reading{std::size_t{1} << 20, edges_of}, Reading{std::size_t{1} << 16, edges_through_pipe}}) {
        for (const std::string ending : {"\n", "\r\n", ""}) {
            // The line cut: the point line with each line end, or, as the
            // file's last line without one, the final END.
            const std::string line = ending.empty() ? "END" : point + ending;
            const std::string before = ending.empty() ? "1\n0 0\n" + point + "\n5 -1\nEND\n" : "1\n0 0\n";
            const std::string after = ending.empty() ? "" : "5 -1\nEND\nEND\n";
            for (std::size_t cut = 0; cut <= line.size(); ++cut) {
                // The name line fills the file up to the cut line's start.
                const std::string name(reading.piece - cut - before.size() - 1, 'n');
                const std::vector<Edge> edges = reading.edges(name + "\n" + before + line + after);
                EXPECT_EQ(sorted(values(edges)), sorted(expected)) << "piece " << reading.piece << " cut " << cut << " ending " << ending.size();
            }
        }
    }
}

TEST(PolygonReader, MalformedFilesFail) {
    struct Case {
        std::string text;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"p\n1\n0 0\n\n1 1\nEND\nEND\n", 4, "expected two numbers"},
        {"p\n1\n0 0\n5\nEND\nEND\n", 4, "expected two numbers"},
        {"p\n1\n0,0\nEND\nEND\n", 3, "expected two numbers"},
        {"p\n1\n0 0\n1 1\nEND \nEND\n", 5, "expected two numbers"},
        {"p\r\n1\r\n0 0\r\n1 1\r\n END\r\nEND\r\n", 5, "expected two numbers"},
        {"p\n1\n0 0\n1 1\n2 0\n2\n5 5\nEND\nEND\n", 6, "expected two numbers"},      // ring END missing
        {"p\n1\n0 0\n1 1\n2 0\nEND\n\n2\n5 5\nEND\nEND\n", 8, "expected two numbers"},  // blank before header
        {"p\n1\n0x1 0\n", 3, "expected two numbers"},
        {"p\n1\ninf 0\n", 3, "expected two numbers"},
        {"p\n1\n0 nan\n", 3, "expected two numbers"},
        {"p\n1\n.5 1\n", 3, "expected two numbers"},
        {"p\n1\n+-1 0\n", 3, "expected two numbers"},
        {"p\n1\n1e 2\n", 3, "expected two numbers"},
        // Too few points, named by their ring's header line.
        {"p\n1\nEND\nEND\n", 2, "ring 1 has 0 points, a ring needs at least 3"},
        {"p\n1\n0 0\n1 0\nEND\nEND\n", 2, "ring 1 has 2 points, a ring needs at least 3"},
        {"p\n" + triangle_ring + "!hole\n5 5\nEND\nEND\n", 7, "ring 2 has 1 point, a ring needs at least 3"},
        // Beyond the double range, read by the scan or after a learned layout.
        {"p\n1\n0 0\n1e400 0\n1 1\nEND\nEND\n", 4, "coordinate is not finite"},
        {"p\n1\n0.5 0.5\n1.5 0.5\n2.5 -9e999\nEND\nEND\n", 5, "coordinate is not finite"},
        // Cut short: where the file ends, its last line is named.
        {"", 1, "the file is empty"},
        {"p\n", 1, "missing the final END"},
        {"p\nEND\n", 2, "no ring before the final END"},
        {"p\n1\n0 0\n1 0\n1 1\n", 5, "ring 1 is not closed by END"},
        {"p\n1\n0 0\n1 0\n1 1", 5, "ring 1 is not closed by END"},
        {"p\n" + triangle_ring + "\n", 7, "ring 2 is not closed by END"},  // a blank line heads a ring
        {"p\n" + triangle_ring, 6, "missing the final END"},
        {"p\r\n1\r\n0 0\r\n2 1\r\n1 3\r\nEND\r\n", 6, "missing the final END"},
        // After the final END only blank lines or another polygon.
        {"p\n" + triangle_ring + "END\nnot a ring\n", 8, "text after the final END"},
        {"p\n" + triangle_ring + "END\n\nEND", 9, "text after the final END"},
        {"p\n" + triangle_ring + "END\nnot a ring\n1\n,\n", 10, "expected two numbers"},
        {"p\n" + triangle_ring + "END\nq\nEND\n", 9, "no ring before the final END"},
        {"p\n" + triangle_ring + "END\nq\n1\n5 5\n6 5\n", 11, "ring 2 is not closed by END"},
        {"p\n" + triangle_ring + "END\nq\n" + triangle_ring, 13, "missing the final END"},
    };
    for (const Case& c : cases) {
        const std::string path = write_file("bad.poly", c.text);
        EXPECT_EQ(report_of(path),
                  "Failure(\"" + path + ":" + std::to_string(c.line) + ": " + c.message + "\")")
            << c.text;
    }
}

TEST(PolygonReader, UnreadableFilesFail) {
    const std::string absent = testing::TempDir() + "polygon_absent.poly";
    std::remove(absent.c_str());
    EXPECT_EQ(report_of(absent), "Sys_error(\"" + absent + ": No such file or directory\")");
    const std::string directory = testing::TempDir();
    EXPECT_EQ(report_of(directory), "Sys_error(\"" + directory + ": Is a directory\")");
}

struct Probe {
    double x;
    double y;
    bool inside;
};

TEST(PolygonContains, EvenOddRule) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<Probe> probes;
    };
    const Case cases[] = {
        {"square", "s\n1\n0 0\n1 0\n1 1\n0 1\nEND\nEND\n",
         {{0.5, 0.5, true},
          {0.5, 1.0, true},  // top edge
          {0.5, 0.0, false},  // bottom edge
          {0.0, 0.5, true},  // left side belongs to the band on its right
          {1.0, 0.5, false},
          {std::nextafter(1.0, 0.0), 0.5, true},
          {0.0, 0.0, false},
          {0.0, 1.0, true},
          {1.0, 1.0, false},
          {0.5, 1.5, false},
          {0.5, -0.5, false},
          {-0.5, 0.5, false},
          {1.5, 0.5, false},
          {std::numeric_limits<double>::quiet_NaN(), 0.5, false},
          {0.5, std::numeric_limits<double>::quiet_NaN(), false}}},
        {"square with hole", "h\n1\n0 0\n10 0\n10 10\n0 10\nEND\n!2\n4 4\n6 4\n6 6\n4 6\nEND\nEND\n",
         {{5, 5, false}, {5, 8, true}, {2, 5, true}, {4, 5, false}, {6, 5, true}, {5, 6, false}, {5, 4, true}}},
        {"overlapping rings", "o\n1\n0 0\n2 0\n2 2\n0 2\nEND\n2\n1 1\n3 1\n3 3\n1 3\nEND\nEND\n",
         {{0.5, 0.5, true}, {1.5, 1.5, false}, {2.5, 2.5, true}, {2.5, 0.5, false}, {1, 1.5, false}}},
        // Vertex meridians x = 2 cross the interior far from the vertex.
        {"roof and notch", "r\n1\n0 0\n2 1\n4 0\n4 4\n2 5\n0 4\nEND\nEND\n",
         {{2, 3, true}, {2, 1.5, true}, {2, 0.5, false}, {2, 1, false}, {2, 5, true}, {2, 5.5, false}, {0, 2, true},
          {4, 2, false}}},
        // x = 1 and 1 + 5e-11 are closer than 1e-10: no band between them.
        {"narrow gap", "g\n1\n0 0\n1 0\n1.00000000005 2\n2 2\n2 3\n0 3\nEND\nEND\n",
         {{0.5, 1, true}, {1.5, 2.5, true}, {1.000000000025, 2.5, false}, {1, 2.5, false},
          {1.00000000005, 2.5, true}}},
        // The same gap, now across x = 1, half the x range, where a lookup may
        // cut it in two.
        {"narrow gap across the middle", "g\n1\n0 0\n0.999999999975 0\n1.000000000025 2\n2 2\n2 3\n0 3\nEND\nEND\n",
         {{0.5, 1, true}, {1.5, 2.5, true}, {1, 2.5, false}, {0.99999999999, 2.5, false}, {0.999999999975, 2.5, false},
          {1.000000000025, 2.5, true}}},
        // The side from (0 0) to (1e-10 1) is dropped, yet a band (0, 1e-10) is made,
        // holding one edge: the points below it are inside.
        {"band with one edge", "b\n1\n-1 0\n0 0\n0.0000000001 1\n1 1\nEND\nEND\n",
         {{0.00000000005, -5, true}, {0.00000000005, 0.6, false}, {0.5, -5, false}, {-0.5, -5, false}}},
        // Rounded, the top edge reaches above its higher end: 0.2 at x = 1 computes
        // as 0.20000000000000007 just left of it.
        {"rounding above an end", "r\n1\n-1000 -0.9\n1 0.2\n1 -5\n-1000 -5\nEND\nEND\n",
         {{std::nextafter(1.0, 0.0), 0.20000000000000007, true},
          {std::nextafter(1.0, 0.0), std::nextafter(0.20000000000000007, 1.0), false}}},
        // Longitude 180 and -180 are one meridian, inside where the polygon
        // holds either value; no other x changes its answer.
        {"split at the antimeridian", "a\n1\n170 50\n180 50\n180 60\n170 60\nEND\n2\n-180 50\n-170 50\n-170 60\n-180 60\nEND\nEND\n",
         {{180, 55, true}, {-180, 55, true}, {180, 60, true}, {180, 50, false}, {180, 61, false},
          {std::nextafter(180.0, 0.0), 55, true}, {std::nextafter(180.0, INFINITY), 55, false},
          {std::nextafter(-180.0, -INFINITY), 55, false}}},
        {"only west of the antimeridian", "w\n1\n-180 50\n-170 50\n-170 60\n-180 60\nEND\nEND\n",
         {{180, 55, true}, {-180, 55, true}}},
        {"across 180 in the plane", "b\n1\n170 50\n190 50\n190 60\n170 60\nEND\nEND\n",
         {{180, 55, true}, {-180, 55, true}, {-180, 61, false}, {-179.5, 55, false}}},
    };
    for (const Case& c : cases) {
        const BandIndex index = index_of(c.text);
        for (const Probe& p : c.probes) {
            EXPECT_EQ(polygon::contains(index, p.x, p.y), p.inside) << c.what << " (" << p.x << ", " << p.y << ")";
        }
    }
    EXPECT_FALSE(polygon::contains(BandIndex{}, 0, 0));
}

TEST(PolygonContains, SharedBorderClaimedByExactlyOne) {
    // North and south of one zigzag border; the two rings run in opposite senses.
    const BandIndex north = index_of("n\n1\n0 0\n1 2\n2 1\n3 3\n4 0\n4 10\n0 10\nEND\nEND\n");
    const BandIndex south = index_of("s\n1\n0 -10\n4 -10\n4 0\n3 3\n2 1\n1 2\n0 0\nEND\nEND\n");
    const std::vector<Point> border = {{0, 0}, {1, 2}, {2, 1}, {3, 3}, {4, 0}};
    for (std::size_t i = 0; i + 1 < border.size(); ++i) {
        const Point a = border[i];
        const Point b = border[i + 1];
        for (int step = 0; step < 16; ++step) {
            const double x = a.x + (b.x - a.x) * step / 16;
            const double y = ((x - a.x) / (b.x - a.x)) * (b.y - a.y) + a.y;
            for (const double dy : {0.0, -1e-12, 1e-12, 0.5, -0.5}) {
                EXPECT_NE(polygon::contains(north, x, y + dy), polygon::contains(south, x, y + dy))
                    << "(" << x << ", " << y + dy << ")";
            }
        }
    }
}

TEST(PolygonContains, IndependentOfEdgeOrder) {
    std::vector<Edge> edges = edges_of(
        "x\n1\n0 0\n10 0\n10 10\n0 10\nEND\n!2\n4 4\n6 4\n6 6\n4 6\nEND\n"
        "3\n5 -2\n12 3\n7 12\nEND\n4\n1 1\n2 1.00000000005\n2.00000000005 3\nEND\nEND\n");
    const BandIndex reference = index_of(edges);
    std::mt19937 random(7);
    for (int round = 0; round < 4; ++round) {
        std::shuffle(edges.begin(), edges.end(), random);
        const BandIndex shuffled = index_of(edges);
        for (double x = -1; x <= 13; x += 0.25) {
            for (double y = -3; y <= 13; y += 0.25) {
                ASSERT_EQ(polygon::contains(shuffled, x, y), polygon::contains(reference, x, y)) << x << " " << y;
            }
        }
    }
}

// The crossing count over all edges, no index: what every band lookup must agree with
// where endpoint x values are never closer than 1e-10.
bool crossed_odd(const std::vector<Edge>& edges, double x, double y) {
    bool odd = false;
    for (const Edge& e : edges) {
        if (e.xa <= x && x < e.xb && y <= ((x - e.xa) / (e.xb - e.xa)) * (e.yb - e.ya) + e.ya) {
            odd = !odd;
        }
    }
    return odd;
}

TEST(PolygonContains, LargeRingAgreesWithDirectCount) {
    // A wavy border of 100,000 points on the 1e-7 grid of OSM coordinates.
    constexpr int count = 100000;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> jitter(-0.01, 0.01);
    std::vector<Point> points;
    std::string text = "wavy\n1\n";
    char line[64];
    for (int i = 0; i < count; ++i) {
        const double angle = 2 * std::numbers::pi * i / count;
        const double radius = 1 + 0.2 * std::sin(41 * angle) + jitter(random);
        const Point p{std::round((9.5 + radius * std::cos(angle)) * 1e7) / 1e7,
                      std::round((47.1 + radius * std::sin(angle)) * 1e7) / 1e7};
        points.push_back(p);
        std::snprintf(line, sizeof line, "%.17g %.17g\n", p.x, p.y);
        text += line;
    }
    text += "END\nEND\n";

    const std::string path = write_file("large.poly", text);
    std::vector<Edge> edges = polygon::sides_of(polygon::read_polygon(path));
    std::vector<EdgeValues> expected;
    for (int i = 0; i < count; ++i) {
        const Point p = points[i];
        const Point q = points[(i + 1) % count];
        if (std::fabs(p.x - q.x) > 1e-10) {
            expected.push_back(p.x < q.x ? EdgeValues{p.x, p.y, q.x, q.y} : EdgeValues{q.x, q.y, p.x, p.y});
        }
    }
    std::vector<EdgeValues> read = values(edges);
    std::sort(read.begin(), read.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(read, expected);

    // Once alone, and once with a small triangle far east that crowds all the
    // ring's bands into a few of the lookup's equal slices of the x range.
    std::vector<Edge> crowded = edges;
    crowded.insert(crowded.end(), {{1000, 47, 1000.5, 47}, {1000, 47, 1000.2, 47.5}, {1000.2, 47.5, 1000.5, 47}});
    std::uniform_real_distribution<double> across(8.2, 10.8);
    std::uniform_real_distribution<double> up(45.8, 48.4);
    std::uniform_int_distribution<int> vertex(0, count - 1);
    // Loaded from the file, the index lists runs of consecutive sides; built
    // from edges, runs of one side each.
    const BandIndex loaded = polygon::load_polygon(path);
    const BandIndex built = index_of(edges);
    const BandIndex built_crowded = index_of(crowded);
    const std::pair<const BandIndex*, const std::vector<Edge>*> cases[] = {
        {&loaded, &edges}, {&built, &edges}, {&built_crowded, &crowded}};
    for (const auto& [index_of_case, polygon] : cases) {
        const BandIndex& index = *index_of_case;
        int inside = 0;
        for (int i = 0; i < 100; ++i) {
            const double y = up(random);
            for (const double x : {across(random), points[vertex(random)].x}) {
                const bool in = polygon::contains(index, x, y);
                ASSERT_EQ(in, crossed_odd(*polygon, x, y)) << "(" << x << ", " << y << ")";
                inside += in;
            }
        }
        EXPECT_GT(inside, 40);  // the probes do reach the interior
    }
    EXPECT_TRUE(polygon::contains(built_crowded, 1000.2, 47.2));
    EXPECT_FALSE(polygon::contains(built_crowded, 1000.2, 47.6));
}

// crossed_odd with the narrow-gap rule: there is no band where the endpoint x
// values on either side of x are closer than the tolerance.
bool inside_by_sorted_ends(const std::vector<Edge>& edges, const std::vector<double>& sorted_ends, double x, double y) {
    const auto above = std::upper_bound(sorted_ends.begin(), sorted_ends.end(), x);
    if (above == sorted_ends.begin() || above == sorted_ends.end()) return false;
    return *above - *(above - 1) >= 1e-10 && crossed_odd(edges, x, y);
}

// A file with every shape the reader turns into sides: an open ring with
// vertical sides and narrow gaps (points 5e-11 apart in x) all along it, a
// closed hole, and a ring whose closing side is vertical. Loaded from the file
// and built from the rings' sides, the index must answer as the reference.
TEST(PolygonLoad, AgreesWithEdgesOnNarrowGapsAndVerticalSides) {
    constexpr int count = 20000;
    std::mt19937 random(5);
    std::vector<Point> points;
    std::string text = "gaps\n1\n";
    char line[80];
    auto add = [&](Point p) {
        points.push_back(p);
        std::snprintf(line, sizeof line, "%.17g %.17g\n", p.x, p.y);
        text += line;
    };
    for (int i = 0; i < count; ++i) {
        const double angle = 2 * std::numbers::pi * i / count;
        const double radius = 1 + 0.1 * std::sin(29 * angle);
        const Point p{std::round((9.5 + radius * std::cos(angle)) * 1e7) / 1e7,
                      std::round((47.1 + radius * std::sin(angle)) * 1e7) / 1e7};
        add(p);
        if (i % 7 == 0) add({p.x + 5e-11, p.y + 3e-4});
        if (i % 11 == 0) add({p.x, p.y - 2e-4});
    }
    text += "END\n!2\n";
    for (int i = 0; i <= 500; ++i) {
        const double angle = 2 * std::numbers::pi * (i % 500) / 500;
        add({9.5 + 0.3 * std::cos(angle), 47.1 + 0.3 * std::sin(angle)});
    }
    text += "END\n3\n";
    for (const Point p : std::vector<Point>{{10.2, 46.5}, {11, 46.5}, {11, 47}, {10.2, 47}, {10.2, 46.8}}) add(p);
    text += "END\nEND\n";
    const std::string path = write_file("gaps.poly", text);

    const std::vector<Edge> edges = polygon::sides_of(polygon::read_polygon(path));
    std::vector<double> sorted_ends;
    for (const Edge& e : edges) sorted_ends.insert(sorted_ends.end(), {e.xa, e.xb});
    std::sort(sorted_ends.begin(), sorted_ends.end());
    const BandIndex built = index_of(edges);
    const BandIndex loaded = polygon::load_polygon(path);

    std::uniform_int_distribution<std::size_t> vertex(0, points.size() - 1);
    std::uniform_real_distribution<double> up(45.8, 48.4);
    int inside = 0;
    int in_narrow_gaps = 0;
    for (int i = 0; i < 800; ++i) {
        const double x0 = points[vertex(random)].x;
        const double y = up(random);
        for (const double x : {x0, x0 + 2.5e-11, x0 + 5e-11, x0 - 1e-10, std::nextafter(x0, -INFINITY),
                               std::nextafter(x0 + 5e-11, INFINITY)}) {
            const bool expected = inside_by_sorted_ends(edges, sorted_ends, x, y);
            ASSERT_EQ(polygon::contains(built, x, y), expected) << "(" << x << ", " << y << ")";
            ASSERT_EQ(polygon::contains(loaded, x, y), expected) << "(" << x << ", " << y << ")";
            inside += expected;
            in_narrow_gaps += !expected && crossed_odd(edges, x, y);
        }
    }
    EXPECT_GT(inside, 500);  // the probes do reach the interior
    EXPECT_GT(in_narrow_gaps, 20);  // and the narrow gaps
}

// Coordinates that overflow the y formula (infinite, which no polygon file
// gives, or differences beyond the double range) make it give NaN or
// infinity: the quick rejects must then stand aside and leave the answer to
// the count.
TEST(PolygonContains, OverflowingCoordinatesAgreeWithDirectCount) {
    const std::vector<std::vector<Point>> rings = {{{9, 0}, {0, INFINITY}, {0, 1}},
                                                   {{-INFINITY, 0}, {INFINITY, 0}, {0, 1e308}, {1e-320, -1e-320}},
                                                   {{0, -1.7e308}, {1, 1.7e308}, {2, -1.7e308}}};
    for (std::size_t ring = 0; ring < rings.size(); ++ring) {
        polygon::Rings read;
        read.points = rings[ring];
        read.close_ring(0);
        const std::vector<Edge> edges = polygon::sides_of(read);
        const BandIndex index = index_of(edges);
        for (const double x : {-1.7976931348623157e308, -1.0, 0.5, 1.0, 1.5, 9.0, 1e300, 1.7976931348623157e308})
            for (const double y : {-1e308, -1.0, 0.0, 1.0, 1e308})
                EXPECT_EQ(polygon::contains(index, x, y), crossed_odd(edges, x, y)) << "ring " << ring << " (" << x << ", " << y << ")";
    }
}

TEST(PolygonLoad, RealBorder) {
    const std::string path = VANTREL_SHARED_DATA "/liechtenstein.poly";
    if (!std::filesystem::exists(path)) {
        GTEST_SKIP() << path << " is absent";
    }
    const polygon::BandIndex polygon = polygon::load_polygon(path);
    EXPECT_TRUE(polygon::contains(polygon, 9.52, 47.15));
    EXPECT_FALSE(polygon::contains(polygon, 9.0, 47.0));
}

}  // namespace
