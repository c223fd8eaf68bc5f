#include "polygon/geojson.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "polygon/point_text.hpp"
#include "support/fatal_error.hpp"
#include "support/json_document.hpp"

namespace polygon::geojson {
namespace {

using point_text::is_digit;

enum class Kind { polygon, multi_polygon, other_geometry, feature, feature_collection };

// What the reader looks at of a GeoJSON object: where it and the values of
// these members start, nullptr for a member it lacks.
struct Members {
    const char* object;
    const char* type;
    std::string type_name;
    const char* coordinates;
    const char* geometry;
    const char* features;
    const char* end;  // after the object
};

// The file is first checked as JSON all through; the polygon is then taken
// from the members it needs, at the places that check found.
class GeojsonParser {
public:
    explicit GeojsonParser(const support::json::Document& json) : json_(json) {}

    Rings read() const;
    void take_coordinates(const char* coordinates, bool multi_polygon, Rings& rings) const;

private:
    [[noreturn]] void fail_at(const char* at, const std::string& message) const { json_.fail_at(at, message); }
    [[noreturn]] void fail_type(const Members& object, const char* expected) const {
        fail_at(object.type, "a " + object.type_name + " where " + expected + " is expected");
    }
    [[noreturn]] void fail_no_polygon() const { support::fail(json_.path() + ": no Polygon or MultiPolygon"); }

    Members members_at(const char* p) const;
    Kind kind_of(const Members& object) const;
    std::optional<Members> polygon_of_feature(const Members& feature) const;
    Members polygon_of_collection(const Members& collection) const;

    void take_polygons(const Members& geometry, Rings& rings) const;
    const char* polygon_at(const char* p, Rings& rings) const;
    const char* ring_at(const char* p, Rings& rings) const;
    const char* position_at(const char* p, std::vector<Point>& points) const;

    const support::json::Document& json_;
};

Members GeojsonParser::members_at(const char* p) const {
    Members members{json_.skip_space(p), nullptr, {}, nullptr, nullptr, nullptr, nullptr};
    members.end = json_.for_each_member(p, "expected a GeoJSON object", [&](const std::string& name, const char* value) {
        if (name == "type") {
            if (*value != '"') fail_at(value, "type is not a string");
            members.type = value;
            return json_.string_at(value, members.type_name);
        }
        const char** const kept = name == "coordinates" ? &members.coordinates
                                  : name == "geometry"  ? &members.geometry
                                  : name == "features"  ? &members.features
                                                        : nullptr;
        if (kept != nullptr) *kept = value;
        return json_.skip_value(value);
    });
    return members;
}

Kind GeojsonParser::kind_of(const Members& object) const {
    if (object.type == nullptr) fail_at(object.object, "object without a type");
    const std::string& name = object.type_name;
    if (name == "Polygon") return Kind::polygon;
    if (name == "MultiPolygon") return Kind::multi_polygon;
    if (name == "Feature") return Kind::feature;
    if (name == "FeatureCollection") return Kind::feature_collection;
    for (const char* other : {"Point", "MultiPoint", "LineString", "MultiLineString", "GeometryCollection"}) {
        if (name == other) return Kind::other_geometry;
    }
    fail_at(object.type, "unknown type " + name);
}

// The geometry of the feature, when it is a Polygon or a MultiPolygon.
std::optional<Members> GeojsonParser::polygon_of_feature(const Members& feature) const {
    if (feature.geometry == nullptr || *feature.geometry == 'n') return std::nullopt;  // none, or null
    Members geometry = members_at(feature.geometry);
    switch (kind_of(geometry)) {
        case Kind::polygon:
        case Kind::multi_polygon:
            return geometry;
        case Kind::other_geometry:
            return std::nullopt;
        default:
            fail_type(geometry, "a geometry");
    }
}

// The geometry of the collection's one polygon feature; features of other
// geometries, or of none, are passed over.
Members GeojsonParser::polygon_of_collection(const Members& collection) const {
    if (collection.features == nullptr) fail_at(collection.object, "FeatureCollection without features");
    std::optional<Members> polygon;
    std::size_t count = 0;
    const char* second = nullptr;
    const char* p = collection.features;
    json_.for_each_element(p, "an array of features", [&](const char* element) {
        const Members feature = members_at(element);
        if (kind_of(feature) != Kind::feature) fail_type(feature, "a Feature");
        if (std::optional<Members> geometry = polygon_of_feature(feature)) {
            if (++count == 1) polygon = std::move(geometry);
            if (count == 2) second = feature.object;
        }
        return feature.end;
    });
    if (count == 0) fail_no_polygon();
    if (count > 1) fail_at(second, std::to_string(count) + " polygon features, expected one");
    return *polygon;
}

void GeojsonParser::take_polygons(const Members& geometry, Rings& rings) const {
    if (geometry.coordinates == nullptr) fail_at(geometry.object, geometry.type_name + " without coordinates");
    take_coordinates(geometry.coordinates, kind_of(geometry) == Kind::multi_polygon, rings);
}

void GeojsonParser::take_coordinates(const char* coordinates, bool multi_polygon, Rings& rings) const {
    const char* p = coordinates;
    if (!multi_polygon) {
        polygon_at(p, rings);
    } else if (json_.for_each_element(p, "an array of polygons", [&](const char* polygon) { return polygon_at(polygon, rings); }) == 0) {
        fail_at(coordinates, "MultiPolygon without polygons");
    }
}

const char* GeojsonParser::polygon_at(const char* p, Rings& rings) const {
    const char* const start = json_.skip_space(p);
    if (json_.for_each_element(p, "an array of rings", [&](const char* ring) { return ring_at(ring, rings); }) == 0) {
        fail_at(start, "polygon without rings");
    }
    return p;
}

const char* GeojsonParser::ring_at(const char* p, Rings& rings) const {
    const char* const start = p;
    const std::size_t first_point = rings.points.size();
    const std::size_t positions = json_.for_each_element(p, "a ring: an array of positions", [&](const char* position) {
        return position_at(position, rings.points);
    });
    if (positions < 4) {
        fail_at(start, "ring of " + std::to_string(positions) + " position" + (positions == 1 ? "" : "s") +
                           ", a ring needs at least 4");
    }
    rings.close_ring(first_point);
    return p;
}

const char* GeojsonParser::position_at(const char* p, std::vector<Point>& points) const {
    const char* const start = p;
    double x_y[2] = {};
    const std::size_t numbers = json_.for_each_element(p, "a position: an array of numbers", [&, taken = 0](const char* number) mutable {
        if (*number != '-' && !is_digit(*number)) fail_at(number, "expected a number");
        if (taken == 2) return json_.number_end(number);  // an altitude, or more: not read
        point_text::NumberShape shape{};
        const char* const after = point_text::scan_number(number, json_.end(), x_y[taken], shape);
        if (std::isinf(x_y[taken++])) fail_at(number, "number out of range");
        return after;
    });
    if (numbers < 2) {
        fail_at(start, "position of " + std::to_string(numbers) + " number" + (numbers == 1 ? "" : "s") +
                           ", a position needs 2");
    }
    points.push_back({x_y[0], x_y[1]});
    return p;
}

Rings GeojsonParser::read() const {
    const Members top = members_at(json_.start());
    json_.expect_end(top.end);
    Rings rings;
    switch (kind_of(top)) {
        case Kind::polygon:
        case Kind::multi_polygon:
            take_polygons(top, rings);
            break;
        case Kind::feature:
            if (const std::optional<Members> geometry = polygon_of_feature(top)) {
                take_polygons(*geometry, rings);
                break;
            }
            fail_no_polygon();
        case Kind::feature_collection:
            take_polygons(polygon_of_collection(top), rings);
            break;
        case Kind::other_geometry:
            fail_no_polygon();
    }
    return rings;
}

}  // namespace

bool is_geojson_name(std::string_view path) {
    const auto ends_with = [path](std::string_view suffix) {
        return path.size() >= suffix.size() &&
               std::equal(suffix.begin(), suffix.end(), path.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                          [](char lower, char c) { return lower == (c >= 'A' && c <= 'Z' ? c | 0x20 : c); });
    };
    return ends_with(".geojson") || ends_with(".json");
}

support::json::Document read_document(const std::string& path) {
    return support::json::Document(path, point_text::PADDING);
}

Rings read_rings(const std::string& path) { return GeojsonParser(read_document(path)).read(); }

Rings coordinate_rings(const support::json::Document& json, const char* coordinates, bool multi_polygon) {
    Rings rings;
    GeojsonParser(json).take_coordinates(coordinates, multi_polygon, rings);
    return rings;
}

}  // namespace polygon::geojson
