#pragma once
// For a polygon of many points, the answer over most of its bounding box in
// one byte per cell of a fine grid, so that most lookups read that byte
// instead of a slice and the points of its sides, which have left the caches.
//
// Where no side of a ring comes near a cell, and no ring point above the cell
// in its column ends an odd number of the sides that cross rays (as where a
// vertical side was left out), the even-odd count is the same for every
// point of the cell: the cell is wholly inside or wholly outside. Only an x
// next to an endpoint x can then still change the answer, as a band gap
// narrower than the tolerance puts its points outside; such x values are
// marked in a bit set.

#include <cstdint>
#include <functional>
#include <vector>

#include "polygon/geometry.hpp"

namespace poly {

class AnswerGrid {
public:
    enum class Answer : std::uint8_t { outside, inside, unknown };

    AnswerGrid() = default;
    // Over the rings of points, ring k ending before ends[k] and its sides
    // joining neighbouring points; count(x, y) is the even-odd answer for a
    // point, asked once per stretch of cells that share theirs. Empty, and so
    // answering unknown, where the points are not finite, are beyond any
    // coordinate's range, or span no area.
    AnswerGrid(const std::vector<Point>& points, const std::vector<std::uint32_t>& ends,
               const std::function<bool(double, double)>& count);

    bool empty() const { return cells_.empty(); }

    // For a point of the points' x range.
    Answer answer(double x, double y) const {
        const bool near = near_end(x);
        const std::size_t cell = column_of(x) * rows_ + row_of(y);
        const auto answer = static_cast<Answer>(cells_[cell]);
        // A NaN y lands in the last row; its answer is outside all the same.
        if (answer == Answer::inside && (near || y != y)) return Answer::unknown;
        return answer;
    }

private:
    // The steps of the constructor, in order. Cuts the points' bounding box
    // into cells; the margin of a side's cells, or 0 where no grid is made.
    double cut_cells(const std::vector<Point>& points);
    void mark_near_ends(const std::vector<Point>& points);
    // Cells left clear of sides get the answer of count, the others unknown.
    void ask_clear_cells(std::vector<std::uint8_t>& cells, const std::function<bool(double, double)>& count) const;

    class SideMarks;
    // Where in column to ask the count: a point next to no endpoint x, or NaN.
    double sample_x(std::size_t column) const;

    std::size_t column_of(double x) const { return part_of(x, x_origin_, columns_per_x_, last_column_); }
    std::size_t row_of(double y) const { return part_of(y, y_origin_, rows_per_y_, last_row_); }

    // Whether an endpoint x may lie less than the tolerance below x, as the
    // one that begins a narrow gap around x does. The stretches are wider
    // than the tolerance: it reaches back at most one.
    bool near_end(double x) const {
        const std::size_t low = part_of(x - tolerance, x_origin_, bits_per_x_, last_bit_);
        const std::size_t high = part_of(x, x_origin_, bits_per_x_, last_bit_);
        return ((near_ends_[low / 64] >> (low % 64)) | (near_ends_[high / 64] >> (high % 64))) & 1;
    }

    double x_origin_ = 0.0;
    double y_origin_ = 0.0;
    double columns_per_x_ = 0.0;
    double rows_per_y_ = 0.0;
    double last_column_ = 0.0;
    double last_row_ = 0.0;
    std::size_t columns_ = 0;
    std::size_t rows_ = 0;
    std::vector<std::uint8_t> cells_;  // an Answer per cell, column after column

    // A bit per stretch of x: set where an endpoint x lies.
    double bits_per_x_ = 0.0;
    double last_bit_ = 0.0;
    std::vector<std::uint64_t> near_ends_;
};

}  // namespace poly
