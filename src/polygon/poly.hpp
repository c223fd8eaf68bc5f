#pragma once
// The clipping polygon: read once from its file, indexed in vertical bands,
// then asked once per node whether a point lies inside (even-odd rule).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace poly {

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

// The non-vertical edges of every ring of the file, last ring first and each
// ring's edges in reverse order. Throws commons::FatalError.
std::vector<Edge> read_polygon(const std::string& path);

// The x axis cut at every endpoint x into bands lo <= x < hi, sorted by x;
// each band lists the edges that span it, the bands' lists one after the
// other in a single array.
class BandIndex {
public:
    BandIndex() = default;

private:
    friend BandIndex build_index(std::vector<Edge> edges);
    friend bool contains(const BandIndex& index, double x, double y);

    // The slice of [x_min_, x_max_) that x falls in; non-decreasing in x.
    std::size_t slice_of(double x) const;
    // contains for a point of the bounding box.
    bool odd_above(double x, double y) const;

    double x_min_ = 0.0;  // every band lies in [x_min_, x_max_); empty at first
    double x_max_ = 0.0;
    // Bounds of the edge y values as odd_above computes them: above y_top_ no
    // edge counts, at or below y_floor_ every edge of the band does, which
    // makes an even count; y_floor_ is NaN, never reached, if some band holds
    // an odd number of edges.
    double y_top_ = 0.0;
    double y_floor_ = 0.0;

    std::vector<double> lo_;          // band i is lo_[i] <= x < hi_[i]
    std::vector<double> hi_;
    // Band i holds the edges edges_[members_[k]], k in first_[i] .. first_[i + 1]:
    // an index is an eighth of an edge, and an edge spans many bands.
    std::vector<std::size_t> first_;
    std::vector<std::uint32_t> members_;
    std::vector<Edge> edges_;

    // [x_min_, x_max_) cut in equal slices, one per band, so that a lookup
    // searches only a few bands: slice_start_[k] counts the bands whose lo
    // falls in a slice before k.
    double slices_per_x_ = 0.0;
    std::vector<std::size_t> slice_start_;
};

// Takes edges as read_polygon makes them (no NaN).
BandIndex build_index(std::vector<Edge> edges);

// Even-odd rule: inside when an odd number of the band's edges lie on or above
// the point.
inline bool contains(const BandIndex& index, double x, double y) {
    // Most nodes lie outside the polygon's bounding box. Also rejects a NaN x
    // and every point of an empty index.
    if (!(x >= index.x_min_ && x < index.x_max_) || y > index.y_top_ || y <= index.y_floor_) {
        return false;
    }
    return index.odd_above(x, y);
}

// Replaces the process-wide polygon with the one in the file at path.
void load_polygon(const std::string& path);
// The polygon of the last load_polygon; empty (contains nothing) before it.
const BandIndex& current_polygon();

}  // namespace poly
