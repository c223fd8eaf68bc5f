#pragma once
// Polygon files in GeoJSON (RFC 7946): a Polygon or a MultiPolygon, alone, as
// the geometry of a Feature, or as that of the one polygon feature of a
// FeatureCollection.

#include <string>
#include <string_view>

#include "polygon/geometry.hpp"

namespace polygon::geojson {

// Whether the file is read as GeoJSON: its name ends in .geojson or .json,
// in any letter case.
bool is_geojson_name(std::string_view path);

// Every linear ring of the polygon, outer rings and holes alike, as the
// polygon-filter reader gives the same points: a position's first two
// numbers are its x and y, converted as that reader converts its numbers.
// Throws support::FatalError.
Rings read_rings(const std::string& path);

}  // namespace polygon::geojson
