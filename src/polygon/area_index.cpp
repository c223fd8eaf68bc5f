#include "polygon/area_index.hpp"

#include <algorithm>

namespace polygon {
namespace {

// Columns for each area: enough that a column of boxes in a row holds few
// of them, few enough that the lists stay small.
constexpr std::size_t COLUMNS_PER_AREA = 4;
constexpr std::size_t MOST_COLUMNS = 1 << 16;

}  // namespace

AreaIndex::AreaIndex(std::span<const BandIndex* const> areas) : areas_(areas.begin(), areas.end()) {
    bool any = false;
    for (const BandIndex* area : areas_) {
        if (!(area->x_min() < area->x_max())) continue;  // holds no point
        x_min_ = any ? std::min(x_min_, area->x_min()) : area->x_min();
        x_max_ = any ? std::max(x_max_, area->x_max()) : area->x_max();
        any = true;
    }
    const std::size_t columns = std::clamp<std::size_t>(areas_.size() * COLUMNS_PER_AREA, 1, MOST_COLUMNS);
    last_column_ = static_cast<double>(columns - 1);
    columns_per_x_ = any ? static_cast<double>(columns) / (x_max_ - x_min_) : 0.0;
    // An area is listed in every column from that of its x_min to that of
    // its x_max, as for_each_holding finds the column of a point.
    const auto column_of = [this](double x) {
        return static_cast<std::size_t>(std::clamp((x - x_min_) * columns_per_x_, 0.0, last_column_));
    };
    std::vector<std::vector<std::uint32_t>> listed(columns);
    for (std::uint32_t area = 0; area < areas_.size(); ++area) {
        const BandIndex& band = *areas_[area];
        if (!(band.x_min() < band.x_max())) continue;
        for (std::size_t column = column_of(band.x_min()); column <= column_of(band.x_max()); ++column)
            listed[column].push_back(area);
    }
    column_starts_.push_back(0);
    for (const std::vector<std::uint32_t>& column : listed) {
        column_areas_.insert(column_areas_.end(), column.begin(), column.end());
        column_starts_.push_back(static_cast<std::uint32_t>(column_areas_.size()));
    }
}

}  // namespace polygon
