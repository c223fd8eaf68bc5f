// The polygon readers on arbitrary bytes, through a real file read as a
// polygon-filter file and as GeoJSON. When a file is accepted, the rings'
// sides must keep the edge invariants, and both the index of the sides as
// rings of their own and the one loaded from the file must answer every probe
// exactly as a direct crossing count over all sides (on the 180th meridian,
// at either of its values). The points of an accepted GeoJSON file, written
// as a polygon-filter file, must give the same rings.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "polygon/geojson.hpp"
#include "polygon/poly.hpp"
#include "support/fatal_error.hpp"
#include "scratch_files.hpp"

namespace {

using fuzz_scratch::scratch_dir;
using fuzz_scratch::write_file;

constexpr double tolerance = 1e-10;

// No index: the band is the gap between the two sorted endpoint x values
// around x (left end included), and must be at least the tolerance wide.
bool expected_inside(const std::vector<polygon::Edge>& edges, const std::vector<double>& xs, double x, double y) {
    const auto above = std::upper_bound(xs.begin(), xs.end(), x);
    if (above == xs.begin() || above == xs.end()) return false;
    if (!(*above - *(above - 1) >= tolerance)) return false;
    bool odd = false;
    for (const polygon::Edge& e : edges)
        if (e.xa <= x && x < e.xb && y <= ((x - e.xa) / (e.xb - e.xa)) * (e.yb - e.ya) + e.ya) odd = !odd;
    return odd;
}

// Each side as a ring of its own.
polygon::Rings each_side_alone(const std::vector<polygon::Edge>& edges) {
    polygon::Rings rings;
    for (const polygon::Edge& e : edges) {
        rings.points.insert(rings.points.end(), {{e.xa, e.ya}, {e.xb, e.yb}});
        rings.end_ring();
    }
    return rings;
}

// Longitude 180 and -180 are one meridian: a point on it is inside at either value.
// Both indexes: built from the edges, and loaded from the file.
void probe(const polygon::BandIndex (&indexes)[2], const std::vector<polygon::Edge>& edges, const std::vector<double>& xs,
           double x, double y) {
    const bool expected =
        expected_inside(edges, xs, x, y) || ((x == 180 || x == -180) && expected_inside(edges, xs, -x, y));
    if (polygon::contains(indexes[0], x, y) != expected || polygon::contains(indexes[1], x, y) != expected) {
        std::fprintf(stderr, "contains(%.17g, %.17g) disagrees with the direct count\n", x, y);
        __builtin_trap();
    }
}

// The checks on the polygon file at path; false when it is rejected.
bool check_polygon(const std::string& path) {
    std::vector<polygon::Edge> edges;
    try {
        edges = polygon::sides_of(polygon::read_polygon(path));
    } catch (const support::FatalError&) {
        return false;  // a rejected file is a normal outcome
    }
    for (const polygon::Edge& e : edges) {
        if (!(e.xa <= e.xb) || !(e.xb - e.xa > tolerance)) {
            std::fprintf(stderr, "edge (%.17g %.17g) (%.17g %.17g) breaks the edge invariant\n", e.xa, e.ya, e.xb,
                         e.yb);
            __builtin_trap();
        }
    }
    const polygon::BandIndex indexes[2] = {polygon::build_index(each_side_alone(edges)), polygon::load_polygon(path)};
    std::vector<double> xs;
    for (const polygon::Edge& e : edges) xs.push_back(e.xa), xs.push_back(e.xb);
    std::sort(xs.begin(), xs.end());

    // On and around every endpoint and midpoint of the first edges: the places
    // where a band lookup or the boundary rule can go wrong.
    const std::size_t probed = std::min<std::size_t>(edges.size(), 24);
    for (std::size_t i = 0; i < probed; ++i) {
        const polygon::Edge& e = edges[i];
        const double mx = e.xa + (e.xb - e.xa) / 2;
        const double my = e.ya + (e.yb - e.ya) / 2;
        for (const double x : {e.xa, e.xb, mx, std::nextafter(e.xa, -INFINITY), std::nextafter(e.xb, -INFINITY),
                               std::nextafter(e.xa, INFINITY)}) {
            for (const double y : {e.ya, e.yb, my, std::nextafter(my, INFINITY), my - 1, my + 1}) {
                probe(indexes, edges, xs, x, y);
            }
        }
    }
    for (std::size_t i = 0; i + 1 < xs.size() && i < 48; ++i)
        probe(indexes, edges, xs, xs[i] + (xs[i + 1] - xs[i]) / 2, 0);
    for (const double x : {180.0, -180.0}) probe(indexes, edges, xs, x, edges.empty() ? 0 : edges[0].ya);
    probe(indexes, edges, xs, NAN, 0);
    probe(indexes, edges, xs, 0, NAN);
    return true;
}

// The points of the GeoJSON file at path written as a polygon-filter file:
// read, it must give exactly the same rings.
void check_twin(const std::string& path) {
    const polygon::Rings rings = polygon::geojson::read_rings(path);
    std::string text = "twin\n";
    char line[64];
    std::uint32_t begin = 0;
    for (const std::uint32_t end : rings.ends) {
        text += "1\n";
        for (std::uint32_t at = begin; at < end; ++at) {
            std::snprintf(line, sizeof line, "%.17g %.17g\n", rings.points[at].x, rings.points[at].y);
            text += line;
        }
        text += "END\n";
        begin = end;
    }
    text += "END\n";
    const std::string twin = scratch_dir() + "/twin.poly";
    write_file(twin, text.data(), text.size());
    const polygon::Rings twin_rings = polygon::read_polygon(twin);
    if (twin_rings.ends != rings.ends || twin_rings.points.size() != rings.points.size() ||
        std::memcmp(twin_rings.points.data(), rings.points.data(), rings.points.size() * sizeof(polygon::Point)) != 0) {
        std::fprintf(stderr, "the GeoJSON file and its polygon-filter twin differ in their rings\n");
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string poly_path = scratch_dir() + "/in.poly";
    static const std::string geojson_path = scratch_dir() + "/in.geojson";
    write_file(poly_path, data, size);
    check_polygon(poly_path);
    write_file(geojson_path, data, size);
    if (check_polygon(geojson_path)) check_twin(geojson_path);
    return 0;
}
