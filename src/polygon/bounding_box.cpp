/*
 * Turns the text of a --bbox value into the ring of its four corners and indexes that as a
 * clipping polygon. The text is cut at its commas from left to right, each piece is converted and
 * checked before the next, and the sides are compared only once all four are known to be finite
 * numbers.
 */
#include "polygon/bounding_box.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "polygon/poly.hpp"
#include "support/fatal_error.hpp"

namespace polygon {
namespace {

constexpr std::array<const char*, 4> SIDES{"LEFT", "BOTTOM", "RIGHT", "TOP"};

[[noreturn]] void fail_box(std::string_view box, std::string_view what) {
    support::fail("--bbox " + std::string(box) + ": " + std::string(what));
}

}  // namespace

Rings box_rings(std::string_view box) {
    std::array<double, 4> sides{};
    std::size_t from = 0;
    for (std::size_t side = 0; side < sides.size(); ++side) {
        const std::size_t comma = box.find(',', from);
        const bool last = side + 1 == sides.size();
        // Only the fourth number may lack a comma after it: "1,2,3" fails at the third number and
        // "1,2,3,4,5" at the fourth.
        if ((comma == std::string_view::npos) != last) fail_box(box, "four numbers LEFT,BOTTOM,RIGHT,TOP expected");
        const std::string_view number = box.substr(from, last ? std::string_view::npos : comma - from);
        // Correctly rounded, as the polygon file's numbers are read.
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), sides[side]);
        // std::from_chars takes "inf" and "nan" without an error, so the value itself is tested
        // too.
        if (error == std::errc::result_out_of_range || (error == std::errc() && !std::isfinite(sides[side])))
            fail_box(box, std::string(SIDES[side]) + " is not finite");
        if (number.empty() || error != std::errc() || end != number.data() + number.size())
            fail_box(box, std::string(SIDES[side]) + " is not a number");
        from = comma + 1;
    }
    const auto [left, bottom, right, top] = sides;
    if (!(left < right)) fail_box(box, "LEFT must be less than RIGHT");
    if (!(bottom < top)) fail_box(box, "BOTTOM must be less than TOP");
    Rings rings;
    rings.points = {{left, bottom}, {right, bottom}, {right, top}, {left, top}};
    // The closing side is vertical, so close_ring repeats no corner and the ring keeps four
    // points.
    rings.close_ring(0);
    return rings;
}

BandIndex load_box(std::string_view box) { return build_index(box_rings(box)); }

}  // namespace polygon
