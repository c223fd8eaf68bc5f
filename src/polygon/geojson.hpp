#pragma once
// Polygon files in GeoJSON (RFC 7946): a Polygon or a MultiPolygon, alone, as
// the geometry of a Feature, or as that of the one polygon feature of a
// FeatureCollection.

#include <string>
#include <string_view>

#include "polygon/geometry.hpp"
#include "support/json_document.hpp"

namespace polygon::geojson {

// Whether the file is read as GeoJSON: its name ends in .geojson or .json,
// in any letter case.
bool is_geojson_name(std::string_view path);

// Every linear ring of the polygon, outer rings and holes alike, as the
// polygon-filter reader gives the same points: a position's first two
// numbers are its x and y, converted as that reader converts its numbers.
// Throws support::FatalError.
Rings read_rings(const std::string& path);

// The JSON file at path, read as the coordinate reader needs it.
support::json::Document read_document(const std::string& path);
// The rings of the coordinates of a Polygon (of a MultiPolygon when
// `multi_polygon`) at `coordinates` in `json`, a value skip_value has
// checked, as read_rings takes them.
Rings coordinate_rings(const support::json::Document& json, const char* coordinates, bool multi_polygon);

}  // namespace polygon::geojson
