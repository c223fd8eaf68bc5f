#pragma once
// The clipping polygon: read once from its file, indexed in vertical bands,
// then asked once per node whether a point lies inside (even-odd rule).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "polygon/geometry.hpp"

namespace polygon {

// The rings of the polygon file at path. Throws support::FatalError.
Rings read_polygon(const std::string& path);

// The sides of the rings that cross rays, as edges: those the even-odd rule
// counts.
std::vector<Edge> sides_of(const Rings& rings);

// Answers which edges span a given x. Conceptually the x axis is cut at every
// endpoint x into bands lo <= x < hi; a point in a band gap narrower than the
// tolerance, or outside every band, is outside the polygon. The index itself
// cuts the points' x range into slices of about two points each, sixteen in
// a polygon of many points (equal
// within a cell of a coarse grid, so that a crowded stretch gets narrow
// slices) and lists with each slice the runs of a ring's consecutive sides
// whose x ranges, widened by twice the tolerance, meet it. Building needs no
// sort, and a lookup is a few multiplications, a line of the slice and the
// points of its runs, which lie together.
class BandIndex {
public:
    BandIndex() = default;

private:
    friend BandIndex build_index(Rings rings);
    friend bool contains_in_plane(const BandIndex& index, double x, double y);

    // The steps of build_index, in order. Sets the bounding box's x range;
    // the range of the finite x values.
    std::pair<double, double> span_x();
    // Cuts the finite x range into cells, and each cell into slices of
    // about points_per_slice of its points.
    void cut_cells(double finite_min, double finite_max);
    void cut_slices(std::size_t points_per_slice);
    // Lists with each slice the runs of sides that meet it; sets y_top_.
    void place_runs(const std::vector<std::uint32_t>& ends);

    // A stretch of the coarse grid, cut into slices first .. first + last
    // from lo on, slices_per_x slices per unit of x.
    struct Cell {
        double lo;
        double slices_per_x;
        double last;  // a whole number; a double for the clamping
        std::size_t first;
    };

    // The sides starting at points_[start] .. points_[end - 1].
    struct Run {
        std::uint32_t start;
        std::uint32_t end;
    };
    static constexpr std::size_t INLINE_RUNS = 7;
    // A slice's runs, the first of them in the slice's own cache line: a
    // lookup reads that line, then the points, which it can ask for at once.
    struct alignas(64) Slice {
        std::uint32_t count;
        std::uint32_t more;  // where in more_runs_ the runs after the inline ones begin
        Run runs[INLINE_RUNS];
    };

    class RunPlacer;
    void place_ring_runs(std::uint32_t ring_begin, std::uint32_t ring_end, RunPlacer& placer);
    void raise_top(const Edge& side);

    std::size_t cell_of(double x) const { return part_of(x, cell_origin_, cells_per_x_, last_cell_); }
    // Non-decreasing in x, so an edge lies in every slice between those of its ends.
    std::size_t slice_of(double x) const;
    // The k-th run of a slice, inline or in more_runs.
    template <typename SliceOf, typename Runs>
    static auto& nth_run(SliceOf& slice, Runs& more_runs, std::uint32_t k) {
        return k < INLINE_RUNS ? slice.runs[k] : more_runs[slice.more + k - INLINE_RUNS];
    }
    // Calls visit(edge) for each side of the slice's runs.
    template <typename Visit>
    void for_each_edge(const Slice& slice, Visit visit) const;
    // contains_in_plane for a point of the bounding box.
    bool odd_above(double x, double y) const;

    double x_min_ = 0.0;  // smallest and largest endpoint x; empty at first
    double x_max_ = 0.0;
    // Above y_top_, as odd_above computes an edge's y, no edge counts.
    double y_top_ = 0.0;

    double cell_origin_ = 0.0;
    double cells_per_x_ = 0.0;
    double last_cell_ = 0.0;
    std::vector<Cell> cells_;
    std::vector<Slice> slices_;
    std::vector<Run> more_runs_;
    std::vector<Point> points_;
};

// Takes rings as read_polygon makes them (no NaN).
BandIndex build_index(Rings rings);

// Even-odd rule: inside when x lies in a band and an odd number of the edges
// spanning x lie on or above the point.
inline bool contains_in_plane(const BandIndex& index, double x, double y) {
    // Most nodes lie outside the polygon's bounding box. Also rejects a NaN x
    // and every point of an empty index.
    if (!(x >= index.x_min_ && x < index.x_max_) || y > index.y_top_) {
        return false;
    }
    return index.odd_above(x, y);
}

// Whether a node at longitude x, latitude y lies in the polygon. Longitude 180
// and -180 are one meridian: a point on it is inside where the polygon holds
// it at either value, so that an area cut in two rings there keeps it,
// although of the ring that ends at 180 it lies on the east side.
inline bool contains(const BandIndex& index, double x, double y) {
    if (contains_in_plane(index, x, y)) return true;
    return std::fabs(x) == 180.0 && contains_in_plane(index, -x, y);
}

// The polygon in the file at path, indexed for a run.
BandIndex load_polygon(const std::string& path);

}  // namespace polygon
