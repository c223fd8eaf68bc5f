// The polygon reader on arbitrary bytes, through a real file. When the file is
// accepted, the rings' sides must keep the edge invariants, and both the index
// of the sides as rings of their own and the one loaded from the file must
// answer every probe exactly as a direct crossing count over all sides (on the 180th meridian, at either of
// its values); and the answer grid, built over points taken from the edges,
// must agree with the count where it answers.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "polygon/poly.hpp"
#include "support/fatal_error.hpp"

namespace {

constexpr double tolerance = 1e-10;

std::string scratch_file() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantrel-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    static const std::string* dir = new std::string(pattern);  // outlives the exit handler
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return pattern + "/in.poly";
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) || ::close(fd) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

// No index: the band is the gap between the two sorted endpoint x values
// around x (left end included), and must be at least the tolerance wide.
bool expected_inside(const std::vector<poly::Edge>& edges, const std::vector<double>& xs, double x, double y) {
    const auto above = std::upper_bound(xs.begin(), xs.end(), x);
    if (above == xs.begin() || above == xs.end()) return false;
    if (!(*above - *(above - 1) >= tolerance)) return false;
    bool odd = false;
    for (const poly::Edge& e : edges)
        if (e.xa <= x && x < e.xb && y <= ((x - e.xa) / (e.xb - e.xa)) * (e.yb - e.ya) + e.ya) odd = !odd;
    return odd;
}

// Each side as a ring of its own.
poly::Rings each_side_alone(const std::vector<poly::Edge>& edges) {
    poly::Rings rings;
    for (const poly::Edge& e : edges) {
        rings.points.insert(rings.points.end(), {{e.xa, e.ya}, {e.xb, e.yb}});
        rings.end_ring();
    }
    return rings;
}

// Longitude 180 and -180 are one meridian: a point on it is inside at either value.
void probe(const poly::BandIndex& index, const std::vector<poly::Edge>& edges, const std::vector<double>& xs, double x,
           double y) {
    const bool expected =
        expected_inside(edges, xs, x, y) || ((x == 180 || x == -180) && expected_inside(edges, xs, -x, y));
    if (poly::contains(index, x, y) != expected || poly::contains(poly::current_polygon(), x, y) != expected) {
        std::fprintf(stderr, "contains(%.17g, %.17g) disagrees with the direct count\n", x, y);
        __builtin_trap();
    }
}

// The answer grid over the edges' ends taken as two rings of points, sides
// between neighbours: where it answers, it must answer as the direct count
// over those sides does.
void check_grid(const std::vector<poly::Edge>& edges) {
    std::vector<poly::Point> points;
    for (const poly::Edge& e : edges) points.push_back({e.xa, e.ya}), points.push_back({e.xb, e.yb});
    const std::vector<std::uint32_t> ends{static_cast<std::uint32_t>(points.size() / 2), static_cast<std::uint32_t>(points.size())};
    std::vector<poly::Edge> sides;
    std::uint32_t begin = 0;
    for (const std::uint32_t end : ends) {
        for (std::uint32_t at = begin; at + 1 < end; ++at) {
            const poly::Point p = points[at], q = points[at + 1];
            if (std::fabs(p.x - q.x) > tolerance) sides.push_back(p.x < q.x ? poly::Edge{p.x, p.y, q.x, q.y} : poly::Edge{q.x, q.y, p.x, p.y});
        }
        begin = end;
    }
    std::vector<double> xs;
    for (const poly::Edge& e : sides) xs.push_back(e.xa), xs.push_back(e.xb);
    std::sort(xs.begin(), xs.end());
    const auto count = [&](double x, double y) { return expected_inside(sides, xs, x, y); };
    const poly::AnswerGrid grid(points, ends, count);
    if (grid.empty()) return;
    double x_min = INFINITY, x_max = -INFINITY, y_min = INFINITY, y_max = -INFINITY;
    for (const poly::Point& p : points) {
        x_min = std::min(x_min, p.x), x_max = std::max(x_max, p.x);
        y_min = std::min(y_min, p.y), y_max = std::max(y_max, p.y);
    }
    const auto check = [&](double x, double y) {
        if (!(x >= x_min && x < x_max)) return;  // the index asks the grid inside its x range only
        const poly::AnswerGrid::Answer answer = grid.answer(x, y);
        if (answer != poly::AnswerGrid::Answer::unknown && (answer == poly::AnswerGrid::Answer::inside) != count(x, y)) {
            std::fprintf(stderr, "grid answer at (%.17g, %.17g) disagrees with the direct count\n", x, y);
            __builtin_trap();
        }
    };
    for (std::size_t i = 0; i < points.size() && i < 32; ++i) {
        const poly::Point p = points[i];
        for (const double x : {p.x, std::nextafter(p.x, -INFINITY), std::nextafter(p.x, INFINITY), p.x + 5e-11})
            for (const double y : {p.y, p.y - 1e-9, p.y + 1e-9, (y_min + y_max) / 2}) check(x, y);
    }
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            check(x_min + (x_max - x_min) * (i + 0.37) / 16, y_min + (y_max - y_min) * (j + 0.61) / 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = scratch_file();
    write_file(path, data, size);
    std::vector<poly::Edge> edges;
    try {
        edges = poly::sides_of(poly::read_polygon(path));
    } catch (const commons::FatalError&) {
        return 0;  // a rejected file is a normal outcome
    }
    for (const poly::Edge& e : edges) {
        if (!(e.xa <= e.xb) || !(e.xb - e.xa > tolerance)) {
            std::fprintf(stderr, "edge (%.17g %.17g) (%.17g %.17g) breaks the edge invariant\n", e.xa, e.ya, e.xb,
                         e.yb);
            __builtin_trap();
        }
    }
    const poly::BandIndex index = poly::build_index(each_side_alone(edges));
    poly::load_polygon(path);
    std::vector<double> xs;
    for (const poly::Edge& e : edges) xs.push_back(e.xa), xs.push_back(e.xb);
    std::sort(xs.begin(), xs.end());

    // On and around every endpoint and midpoint of the first edges: the places
    // where a band lookup or the boundary rule can go wrong.
    const std::size_t probed = std::min<std::size_t>(edges.size(), 24);
    for (std::size_t i = 0; i < probed; ++i) {
        const poly::Edge& e = edges[i];
        const double mx = e.xa + (e.xb - e.xa) / 2;
        const double my = e.ya + (e.yb - e.ya) / 2;
        for (const double x : {e.xa, e.xb, mx, std::nextafter(e.xa, -INFINITY), std::nextafter(e.xb, -INFINITY),
                               std::nextafter(e.xa, INFINITY)}) {
            for (const double y : {e.ya, e.yb, my, std::nextafter(my, INFINITY), my - 1, my + 1}) {
                probe(index, edges, xs, x, y);
            }
        }
    }
    for (std::size_t i = 0; i + 1 < xs.size() && i < 48; ++i) probe(index, edges, xs, xs[i] + (xs[i + 1] - xs[i]) / 2, 0);
    for (const double x : {180.0, -180.0}) probe(index, edges, xs, x, edges.empty() ? 0 : edges[0].ya);
    probe(index, edges, xs, NAN, 0);
    probe(index, edges, xs, 0, NAN);
    check_grid(edges);
    return 0;
}
