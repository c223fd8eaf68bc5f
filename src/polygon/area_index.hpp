#pragma once
// Which of many areas hold a point, without asking every one: the x range
// the areas span is cut into columns, each listing the areas whose x range
// meets it, so that a point is tested only against the areas of its column.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "polygon/poly.hpp"

namespace polygon {

class AreaIndex {
public:
    // The areas stay where they are while the index is used.
    explicit AreaIndex(std::span<const BandIndex* const> areas);

    // Calls hold(area) for each area, by its place in the list, that contains
    // (lon, lat), in the order of the list.
    template <class Hold>
    void for_each_holding(double lon, double lat, Hold&& hold) const {
        // A point on the meridian 180 may lie in an area at -180 (contains).
        if (std::fabs(lon) == 180.0) [[unlikely]] {
            for (std::uint32_t area = 0; area < areas_.size(); ++area)
                if (contains(*areas_[area], lon, lat)) hold(area);
            return;
        }
        if (!(lon >= x_min_ && lon < x_max_)) return;
        const auto column = static_cast<std::size_t>(std::min((lon - x_min_) * columns_per_x_, last_column_));
        for (std::uint32_t i = column_starts_[column]; i < column_starts_[column + 1]; ++i) {
            const std::uint32_t area = column_areas_[i];
            if (contains_in_plane(*areas_[area], lon, lat)) hold(area);
        }
    }

private:
    std::vector<const BandIndex*> areas_;
    double x_min_ = 0.0;  // of every area; empty when there is none
    double x_max_ = 0.0;
    double columns_per_x_ = 0.0;
    double last_column_ = 0.0;  // a whole number; a double for the clamping
    std::vector<std::uint32_t> column_starts_;  // each column's first in column_areas_, and the end
    std::vector<std::uint32_t> column_areas_;
};

}  // namespace polygon
