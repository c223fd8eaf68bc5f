#pragma once
// A box given on the command line (--bbox LEFT,BOTTOM,RIGHT,TOP) as the
// polygon of its four corners.

#include <string_view>

#include "polygon/geometry.hpp"
#include "polygon/poly.hpp"

namespace polygon {

// The rings a polygon file of the corners (LEFT BOTTOM) (RIGHT BOTTOM)
// (RIGHT TOP) (LEFT TOP), in this order, gives, so that a box clips as that
// file does. Fails unless `box` holds four finite numbers, LEFT below RIGHT
// and BOTTOM below TOP. Failures name the box as `shown_as`, as
// "--bbox LEFT,BOTTOM,RIGHT,TOP" when it is empty.
Rings box_rings(std::string_view box, std::string_view shown_as = {});

// The box, indexed for a run.
BandIndex load_box(std::string_view box, std::string_view shown_as = {});

}  // namespace polygon
