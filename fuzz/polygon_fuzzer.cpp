// The polygon reader on arbitrary bytes, through a real file. When the file is
// accepted, the rings' sides must keep the edge invariants, and both the index
// of the sides as rings of their own and the one loaded from the file must
// answer every probe exactly as a direct crossing count over all sides (on
// the 180th meridian, at either of its values).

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
    return 0;
}
