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

// Marks unknown the cells a ring's sides come near, and those where the
// count changes across a column.
class AnswerGrid::SideMarks {
public:
    SideMarks(const AnswerGrid& grid, double margin, std::vector<std::uint8_t>& cells)
        : grid_(grid), margin_(margin), cells_(cells) {}

    // The sides of the ring of points begin .. end - 1, a few at a time: most
    // such stretches of a ring of many points lie in a cell or two.
    void mark_sides(const std::vector<Point>& points, std::uint32_t begin, std::uint32_t end) {
        constexpr std::uint32_t sides_at_once = 16;
        for (std::uint32_t first = begin; first + 1 < end; first += sides_at_once) {
            const std::uint32_t last = std::min(first + sides_at_once, end - 1);
            double left = INFINITY, right = -INFINITY, bottom = INFINITY, top = -INFINITY;
            for (std::uint32_t at = first; at <= last; ++at) {
                left = std::min(left, points[at].x);
                right = std::max(right, points[at].x);
                bottom = std::min(bottom, points[at].y);
                top = std::max(top, points[at].y);
            }
            if (mark_if_small(column(left - margin_), column(right + margin_), row(bottom - margin_), row(top + margin_))) continue;
            for (std::uint32_t at = first; at < last; ++at) mark_side(points[at], points[at + 1]);
        }
    }

    // The count changes across the column below a point that ends an odd
    // number of counted sides.
    void mark_count_changes(const std::vector<Point>& points, std::uint32_t begin, std::uint32_t end) {
        const auto counted = [&points](std::uint32_t start) { return crosses_rays(edge_between(points[start], points[start + 1])); };
        // A ring that ends on its first point has that point once.
        const bool closed = end - begin >= 2 && points[begin].x == points[end - 1].x && points[begin].y == points[end - 1].y;
        bool counted_before = closed && counted(end - 2);
        for (std::uint32_t at = begin; at < end; ++at) {
            const bool counted_after = at + 1 < end && counted(at);
            if (counted_before != counted_after && !(closed && at + 1 == end)) {
                const Point point = points[at];
                mark(column(point.x - margin_), column(point.x + margin_), 0, row(point.y + margin_));
            }
            counted_before = counted_after;
        }
    }

private:
    std::size_t column(double x) const { return grid_.column_of(x); }
    std::size_t row(double y) const { return grid_.row_of(y); }

    void mark(std::size_t first_column, std::size_t last_column, std::size_t low, std::size_t high) {
        for (std::size_t at = first_column; at <= last_column; ++at) {
            std::memset(&cells_[at * grid_.rows_ + low], unknown, high - low + 1);
        }
    }

    // Marks a box of up to four cells whole: hardly more than what is met in it.
    bool mark_if_small(std::size_t first_column, std::size_t last_column, std::size_t low, std::size_t high) {
        if ((last_column - first_column + 1) * (high - low + 1) > 4) return false;
        mark(first_column, last_column, low, high);
        return true;
    }

    // Column by column, the side's y range over the column's x range.
    void mark_side(Point p, Point q) {
        if (q.x < p.x) std::swap(p, q);
        const std::size_t first = column(p.x - margin_);
        const std::size_t last = column(q.x + margin_);
        if (mark_if_small(first, last, row(std::min(p.y, q.y) - margin_), row(std::max(p.y, q.y) + margin_))) return;
        const double dx = q.x - p.x;
        const double dy = q.y - p.y;
        for (std::size_t at = first; at <= last; ++at) {
            double y_from = p.y;
            double y_to = q.y;
            if (dx > 0) {
                const double from = at == first ? p.x : std::max(p.x, column_start(at) - margin_);
                const double to = at == last ? q.x : std::min(q.x, column_start(at + 1) + margin_);
                y_from = p.y + (from - p.x) / dx * dy;
                y_to = p.y + (to - p.x) / dx * dy;
            }
            mark(at, at, row(std::min(y_from, y_to) - margin_), row(std::max(y_from, y_to) + margin_));
        }
    }

    double column_start(std::size_t at) const { return grid_.x_origin_ + static_cast<double>(at) / grid_.columns_per_x_; }

    const AnswerGrid& grid_;
    const double margin_;
    std::vector<std::uint8_t>& cells_;
};

AnswerGrid::AnswerGrid(const std::vector<Point>& points, const std::vector<std::uint32_t>& ends,
                       const std::function<bool(double, double)>& count) {
    const double margin = cut_cells(points);
    if (margin == 0) return;
    mark_near_ends(points);
    std::vector<std::uint8_t> cells(columns_ * rows_, not_asked);
    SideMarks marks(*this, margin, cells);
    std::uint32_t ring_begin = 0;
    for (const std::uint32_t ring_end : ends) {
        marks.mark_sides(points, ring_begin, ring_end);
        marks.mark_count_changes(points, ring_begin, ring_end);
        ring_begin = ring_end;
    }
    ask_clear_cells(cells, count);
    cells_ = std::move(cells);
}

double AnswerGrid::cut_cells(const std::vector<Point>& points) {
    double x_lo = INFINITY, x_hi = -INFINITY, y_lo = INFINITY, y_hi = -INFINITY;
    for (const Point& point : points) {
        x_lo = std::min(x_lo, point.x);
        x_hi = std::max(x_hi, point.x);
        y_lo = std::min(y_lo, point.y);
        y_hi = std::max(y_hi, point.y);
    }
    const double magnitude = std::max({-x_lo, x_hi, -y_lo, y_hi});  // points are never NaN
    if (points.empty() || !(magnitude <= largest_coordinate)) return 0;
    // A side nearer a cell than this counts as meeting it: far more than any
    // rounding of a computed position, so that a cell left clear is clear.
    const double margin = std::ldexp(1.0 + magnitude, -30);
    const double width = x_hi - x_lo;
    const double height = y_hi - y_lo;
    if (!(width > margin && height > margin)) return 0;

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
    columns_ = columns;
    rows_ = rows;
    // Stretches of x at least 64 times the tolerance wide.
    const double wanted_bits = std::min(static_cast<double>(bits_per_point * points.size()), width / (64 * tolerance));
    const auto words = static_cast<std::size_t>(std::ceil(wanted_bits / 64));
    bits_per_x_ = static_cast<double>(64 * words) / width;
    last_bit_ = static_cast<double>(64 * words - 1);
    near_ends_.assign(words, 0);
    return margin;
}

void AnswerGrid::mark_near_ends(const std::vector<Point>& points) {
    for (const Point& point : points) {
        const std::size_t bit = part_of(point.x, x_origin_, bits_per_x_, last_bit_);
        near_ends_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
}

double AnswerGrid::sample_x(std::size_t column) const {
    for (const double part : {0.5, 0.25, 0.75, 0.125, 0.875}) {
        const double x = x_origin_ + (static_cast<double>(column) + part) / columns_per_x_;
        if (column_of(x) == column && !near_end(x)) return x;
    }
    return NAN;
}

// Cells next to each other in a column, all clear, share their answer: one
// count per stretch, at a point of its first cell next to no endpoint x.
void AnswerGrid::ask_clear_cells(std::vector<std::uint8_t>& cells, const std::function<bool(double, double)>& count) const {
    for (std::size_t at = 0; at < columns_; ++at) {
        const double x = sample_x(at);
        std::uint8_t* const column_cells = &cells[at * rows_];
        for (std::size_t low = 0; low < rows_;) {
            if (column_cells[low] != not_asked) {
                ++low;
                continue;
            }
            std::size_t high = low;
            while (high < rows_ && column_cells[high] == not_asked) ++high;
            std::uint8_t answer = unknown;
            const double y = y_origin_ + (static_cast<double>(low) + 0.5) / rows_per_y_;
            if (!std::isnan(x) && row_of(y) == low) {
                answer = count(x, y) ? inside : outside;
            }
            std::memset(column_cells + low, answer, high - low);
            low = high;
        }
    }
}

}  // namespace poly
