#pragma once
// Points and sides of the clipping polygon, and the rules that all of its
// parts must apply alike.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/fatal_error.hpp"

namespace polygon {

struct Point {
    double x;  // longitude
    double y;  // latitude
};

// One side of a ring, the endpoint with the smaller x first: xa <= xb.
struct Edge {
    double xa;
    double ya;
    double xb;
    double yb;
};

// A polygon's rings as read from its file: ring k's points end before
// ends[k], where ring k + 1's begin, and its sides join neighbouring points
// (an open ring has its first point repeated after its last, so that its
// closing side comes last). Positions are held in 32 bits: a polygon of more
// points could not be held in memory anyway.
struct Rings {
    std::vector<Point> points;
    std::vector<std::uint32_t> ends;

    // Ends the ring at the last point.
    void end_ring() {
        if (points.size() > UINT32_MAX) support::fail("polygon has too many edges");
        ends.push_back(static_cast<std::uint32_t>(points.size()));
    }
    // Ends the ring that starts at points[first_point]: an open ring gets its
    // first point again, so that its closing side comes last.
    void close_ring(std::size_t first_point);
};

// Coordinates closer than this count as equal.
inline constexpr double tolerance = 1e-10;

inline Edge edge_between(Point p, Point q) {
    return p.x < q.x ? Edge{p.x, p.y, q.x, q.y} : Edge{q.x, q.y, p.x, p.y};
}

// Vertical sides never cross a northward ray: they are left out.
inline bool crosses_rays(const Edge& edge) { return edge.xb - edge.xa > tolerance; }

// Where x falls among the parts 0 .. last of a stretch cut from origin on,
// per_x parts per unit of x; non-decreasing in x. A NaN, which only a
// stretch of one part can make, lands in the last part.
inline std::size_t part_of(double x, double origin, double per_x, double last) {
    const double at = std::max(0.0, std::min(last, (x - origin) * per_x));
    return static_cast<std::size_t>(static_cast<std::int64_t>(at));
}

inline bool same_point(Point p, Point q) {
    return std::fabs(p.x - q.x) < tolerance && std::fabs(p.y - q.y) < tolerance;
}

inline void Rings::close_ring(std::size_t first_point) {
    const Point first = points[first_point];
    const Point last = points.back();
    if (!same_point(first, last) && crosses_rays(edge_between(last, first))) points.push_back(first);
    end_ring();
}

}  // namespace polygon
