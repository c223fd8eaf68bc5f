#include "polygon/answer_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace poly {
namespace {

// A cell per point, up to 16 MiB of cells: a ring crosses few of a column's
// cells, so most of the grid, and most points looked up, fall in cells of one
// answer, and the grid stays smaller than the points.
constexpr std::size_t most_cells = std::size_t{1} << 24;
// About one stretch of x in sixteen lies next to a point: rarely is a point
// inside sent to the sides for nothing.
constexpr std::size_t bits_per_point = 16;
// Past this, the coordinates are not degrees: the grid stands aside.
constexpr double largest_coordinate = 1e9;

constexpr auto outside = static_cast<std::uint8_t>(AnswerGrid::Answer::outside);
constexpr auto inside = static_cast<std::uint8_t>(AnswerGrid::Answer::inside);
constexpr auto unknown = static_cast<std::uint8_t>(AnswerGrid::Answer::unknown);
constexpr std::uint8_t not_asked = 3;  // no side near; the answer is still to be asked

}  // namespace

AnswerGrid::AnswerGrid(const std::vector<Point>& points, const std::vector<std::uint32_t>& ends,
                       const std::function<bool(double, double)>& count) {
    double x_lo = INFINITY, x_hi = -INFINITY, y_lo = INFINITY, y_hi = -INFINITY;
    for (const Point& point : points) {
        x_lo = std::min(x_lo, point.x);
        x_hi = std::max(x_hi, point.x);
        y_lo = std::min(y_lo, point.y);
        y_hi = std::max(y_hi, point.y);
    }
    const double magnitude = std::max({-x_lo, x_hi, -y_lo, y_hi});  // points are never NaN
    if (points.empty() || !(magnitude <= largest_coordinate)) return;
    // A side nearer a cell than this counts as meeting it: far more than any
    // rounding of a computed position, so that a cell left clear is clear.
    const double margin = std::ldexp(1.0 + magnitude, -30);
    const double width = x_hi - x_lo;
    const double height = y_hi - y_lo;
    if (!(width > margin && height > margin)) return;

    // Cells about square.
    const std::size_t cell_count = std::min(points.size(), most_cells);
    const double across = std::round(std::sqrt(static_cast<double>(cell_count) * (width / height)));
    const auto columns = static_cast<std::size_t>(std::clamp(across, 1.0, static_cast<double>(cell_count)));
    const std::size_t rows = std::max<std::size_t>(1, cell_count / columns);
    x_origin_ = x_lo;
    y_origin_ = y_lo;
    columns_per_x_ = static_cast<double>(columns) / width;
    rows_per_y_ = static_cast<double>(rows) / height;
    last_column_ = static_cast<double>(columns - 1);
    last_row_ = static_cast<double>(rows - 1);
    rows_ = rows;

    // Stretches of x at least 64 times the tolerance wide.
    const double wanted_bits = std::min(static_cast<double>(bits_per_point * points.size()), width / (64 * tolerance));
    const auto words = static_cast<std::size_t>(std::ceil(wanted_bits / 64));
    bits_per_x_ = static_cast<double>(64 * words) / width;
    last_bit_ = static_cast<double>(64 * words - 1);
    near_ends_.assign(words, 0);
    for (const Point& point : points) {
        const std::size_t bit = part_of(point.x, x_origin_, bits_per_x_, last_bit_);
        near_ends_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }

    std::vector<std::uint8_t> cells(columns * rows, not_asked);
    const auto column = [this](double x) { return part_of(x, x_origin_, columns_per_x_, last_column_); };
    const auto row = [this](double y) { return part_of(y, y_origin_, rows_per_y_, last_row_); };
    const auto mark = [&cells, rows](std::size_t first_column, std::size_t last_column, std::size_t low, std::size_t high) {
        for (std::size_t at = first_column; at <= last_column; ++at) {
            std::memset(&cells[at * rows + low], unknown, high - low + 1);
        }
    };
    // Marks a box of up to four cells whole: hardly more than what is met in it.
    const auto mark_if_small = [&mark](std::size_t first_column, std::size_t last_column, std::size_t low, std::size_t high) {
        if ((last_column - first_column + 1) * (high - low + 1) > 4) return false;
        mark(first_column, last_column, low, high);
        return true;
    };
    const auto mark_side = [&](Point p, Point q) {
        if (q.x < p.x) std::swap(p, q);
        const std::size_t first = column(p.x - margin);
        const std::size_t last = column(q.x + margin);
        const std::size_t low = row(std::min(p.y, q.y) - margin);
        const std::size_t high = row(std::max(p.y, q.y) + margin);
        if (mark_if_small(first, last, low, high)) return;
        // Column by column, the side's y range over the column's x range.
        const double dx = q.x - p.x;
        const double dy = q.y - p.y;
        for (std::size_t at = first; at <= last; ++at) {
            double y_from = p.y;
            double y_to = q.y;
            if (dx > 0) {
                const double from = at == first ? p.x : std::max(p.x, x_origin_ + static_cast<double>(at) / columns_per_x_ - margin);
                const double to = at == last ? q.x : std::min(q.x, x_origin_ + static_cast<double>(at + 1) / columns_per_x_ + margin);
                y_from = p.y + (from - p.x) / dx * dy;
                y_to = p.y + (to - p.x) / dx * dy;
            }
            mark(at, at, row(std::min(y_from, y_to) - margin), row(std::max(y_from, y_to) + margin));
        }
    };
    // The count changes across the column below a point that ends an odd
    // number of counted sides.
    const auto mark_below = [&](Point point) { mark(column(point.x - margin), column(point.x + margin), 0, row(point.y + margin)); };

    // Sides a few at a time: most such stretches of a ring of many points lie
    // in a cell or two.
    constexpr std::uint32_t sides_at_once = 16;
    const auto mark_sides = [&](std::uint32_t first, std::uint32_t last) {
        double left = INFINITY, right = -INFINITY, bottom = INFINITY, top = -INFINITY;
        for (std::uint32_t at = first; at <= last; ++at) {
            left = std::min(left, points[at].x);
            right = std::max(right, points[at].x);
            bottom = std::min(bottom, points[at].y);
            top = std::max(top, points[at].y);
        }
        if (mark_if_small(column(left - margin), column(right + margin), row(bottom - margin), row(top + margin))) return;
        for (std::uint32_t at = first; at < last; ++at) mark_side(points[at], points[at + 1]);
    };

    std::uint32_t ring_begin = 0;
    for (const std::uint32_t ring_end : ends) {
        for (std::uint32_t first = ring_begin; first + 1 < ring_end; first += sides_at_once) {
            mark_sides(first, std::min(first + sides_at_once, ring_end - 1));
        }
        const std::uint32_t count_of_points = ring_end - ring_begin;
        const auto counted = [&points](std::uint32_t start) { return crosses_rays(edge_between(points[start], points[start + 1])); };
        // A ring that ends on its first point has that point once.
        const bool closed = count_of_points >= 2 && points[ring_begin].x == points[ring_end - 1].x &&
                            points[ring_begin].y == points[ring_end - 1].y;
        bool counted_before = closed && counted(ring_end - 2);
        for (std::uint32_t at = ring_begin; at < ring_end; ++at) {
            const bool counted_after = at + 1 < ring_end && counted(at);
            if (counted_before != counted_after && !(closed && at + 1 == ring_end)) mark_below(points[at]);
            counted_before = counted_after;
        }
        ring_begin = ring_end;
    }

    // Cells next to each other in a column, all clear, share their answer:
    // one count per stretch, at a point of its first cell next to no endpoint x.
    for (std::size_t at = 0; at < columns; ++at) {
        double sample_x = NAN;
        for (const double part : {0.5, 0.25, 0.75, 0.125, 0.875}) {
            const double x = x_origin_ + (static_cast<double>(at) + part) / columns_per_x_;
            if (column(x) == at && !near_end(x)) {
                sample_x = x;
                break;
            }
        }
        std::uint8_t* const column_cells = &cells[at * rows];
        for (std::size_t low = 0; low < rows;) {
            if (column_cells[low] != not_asked) {
                ++low;
                continue;
            }
            std::size_t high = low;
            while (high < rows && column_cells[high] == not_asked) ++high;
            std::uint8_t answer = unknown;
            const double sample_y = y_origin_ + (static_cast<double>(low) + 0.5) / rows_per_y_;
            if (!std::isnan(sample_x) && row(sample_y) == low) {
                answer = count(sample_x, sample_y) ? inside : outside;
            }
            std::memset(column_cells + low, answer, high - low);
            low = high;
        }
    }
    cells_ = std::move(cells);
}

}  // namespace poly
