/*
 * Reads a GeoJSON file whole into memory and takes the rings of its one polygon or multipolygon
 * from it. The text is walked more than once: members_at steps over an object's values, checking
 * them as it goes, and notes where the wanted ones start; the array readers then go back to those
 * places and rely on that check. Most methods are handed a position in the text and return the one
 * after what they read. The points of all rings go into one Rings object, and a failure ends the
 * reading with a message that names the file.
 */
#include "polygon/geojson.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "polygon/point_text.hpp"
#include "support/fatal_error.hpp"

namespace polygon::geojson {
namespace {

using point_text::is_digit;

// The whole file, followed by the padding the number scan may read.
std::string read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) support::fail_system(path, errno);
    struct stat status {};
    // A directory can be opened for reading, so it is refused here by its mode rather than by a
    // failing read.
    int error = ::fstat(fd, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
    std::string text;
    char buffer[1 << 16];
    while (error == 0) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    ::close(fd);
    if (error != 0) support::fail_system(path, error);
    // The NULs let loops over spaces or digits run without a bounds check, since they stop at the
    // first one.
    text.append(point_text::PADDING, '\0');
    return text;
}

// Types the reader treats alike share a value: the geometries it takes no rings from,
// GeometryCollection included, are all other_geometry, so a polygon inside a collection of
// geometries is not found.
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

void append_utf8(std::string& text, std::uint32_t code) {
    if (code < 0x80) {
        text.push_back(static_cast<char>(code));
        return;
    }
    const int tail = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
    text.push_back(static_cast<char>((0xF00u >> tail) | (code >> (6 * tail))));
    for (int k = tail - 1; k >= 0; --k) text.push_back(static_cast<char>(0x80 | ((code >> (6 * k)) & 0x3F)));
}

// The file is first checked as JSON all through; the polygon is then taken
// from the members it needs, at the places that check found.
class GeojsonParser {
public:
    // Keeps a reference to path, which must outlive the parser. The initialisers depend on the
    // order of the fields: the text is read before begin_ and end_ are taken from it, and end_
    // leaves the padding out.
    explicit GeojsonParser(const std::string& path)
        : path_(path), text_(read_file(path)), begin_(text_.data()), end_(begin_ + text_.size() - point_text::PADDING) {}

    Rings read() const;

private:
    [[noreturn]] void fail_at(const char* at, const std::string& message) const;
    [[noreturn]] void fail_type(const Members& object, const char* expected) const {
        fail_at(object.type, "a " + object.type_name + " where " + expected + " is expected");
    }
    [[noreturn]] void fail_no_polygon() const { support::fail(path_ + ": no Polygon or MultiPolygon"); }

    const char* skip_space(const char* p) const {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        return p;
    }
    const char* string_at(const char* p, std::string& value) const;
    const char* escape_at(const char* p, std::string& value) const;
    const char* member_name_at(const char* p, std::string& name) const;
    const char* number_end(const char* p) const;
    const char* scalar_end(const char* p) const;
    const char* skip_value(const char* p) const;

    Members members_at(const char* p) const;
    Kind kind_of(const Members& object) const;
    std::optional<Members> polygon_of_feature(const Members& feature) const;
    Members polygon_of_collection(const Members& collection) const;

    template <typename Element>
    std::size_t for_each_element(const char*& p, const char* what, Element element) const;
    void take_polygons(const Members& geometry, Rings& rings) const;
    const char* polygon_at(const char* p, Rings& rings) const;
    const char* ring_at(const char* p, Rings& rings) const;
    const char* position_at(const char* p, std::vector<Point>& points) const;

    const std::string& path_;
    // Never changed, since the positions passed around and those kept in Members point into it.
    const std::string text_;
    const char* const begin_;
    const char* const end_;  // the padding's start
};

// Finds line and column by counting from the start of the text, a cost paid only on failure. Both
// count from 1 and a column is a byte: the third byte of the second line is shown as 2:3.
void GeojsonParser::fail_at(const char* at, const std::string& message) const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p < at; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    const auto column = static_cast<std::size_t>(at - line_start) + 1;
    support::fail(path_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message);
}

// The string whose opening quote is at p, escapes decoded; where it ends.
const char* GeojsonParser::string_at(const char* p, std::string& value) const {
    value.clear();
    for (++p;;) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') return p + 1;
        // Tested before control characters, because the padding's NUL at end_ would pass for one;
        // a NUL inside the file is still reported as a control character.
        if (p == end_) fail_at(p, "malformed JSON: unterminated string");
        if (c < 0x20) fail_at(p, "malformed JSON: control character in a string");
        if (c == '\\') {
            p = escape_at(p, value);
        } else {
            value.push_back(static_cast<char>(c));
            ++p;
        }
    }
}

// The escape at p, appended to value; where it ends. A \u escape of a lone
// surrogate is kept as its own code.
const char* GeojsonParser::escape_at(const char* p, std::string& value) const {
    static constexpr std::string_view plain = "\"\\/bfnrt";
    static constexpr std::string_view meant = "\"\\/\b\f\n\r\t";
    // The two strings run in parallel: the letter found at a place in plain stands for the
    // character at that place in meant, so n, at 5, gives a line feed.
    if (const std::size_t at = plain.find(p[1]); at != std::string_view::npos) {
        value.push_back(meant[at]);
        return p + 2;
    }
    const auto code_at = [this](const char* escape) -> std::optional<std::uint32_t> {
        if (escape[0] != '\\' || escape[1] != 'u') return std::nullopt;
        std::uint32_t code = 0;
        for (int k = 2; k < 6; ++k) {
            const char c = escape[k];
            const int digit = is_digit(c) ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
            if (digit < 0 || escape + k >= end_) return std::nullopt;
            code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        return code;
    };
    const std::optional<std::uint32_t> code = code_at(p);
    if (!code) fail_at(p, "malformed JSON: bad escape in a string");
    // A high surrogate is joined to a low one only if that follows at once: D83D and DE00 give
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both escapes, twelve bytes, are consumed.
    // Otherwise what follows is left for string_at to read.
    if (*code >= 0xD800 && *code < 0xDC00) {
        const std::optional<std::uint32_t> low = code_at(p + 6);
        if (low && *low >= 0xDC00 && *low < 0xE000) {
            append_utf8(value, 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00));
            return p + 12;
        }
    }
    append_utf8(value, *code);
    return p + 6;
}

// A member's name at p, then its colon; where its value may start.
const char* GeojsonParser::member_name_at(const char* p, std::string& name) const {
    if (*p != '"') fail_at(p, "malformed JSON: expected a member name");
    p = skip_space(string_at(p, name));
    if (*p != ':') fail_at(p, "malformed JSON: expected ':'");
    return p + 1;
}

// Follows the JSON grammar, which is narrower than that of scan_number: no plus sign in front, no
// leading zeros, digits on both sides of a point. What this accepts scan_number reads to the same
// end, which position_at relies on.
const char* GeojsonParser::number_end(const char* p) const {
    const char* const start = p;
    p += *p == '-';
    if (!is_digit(*p)) fail_at(start, "malformed JSON: bad number");
    if (*p == '0') {
        ++p;  // a leading zero stands alone
    } else {
        while (is_digit(*p)) ++p;
    }
    if (*p == '.') {
        if (!is_digit(*++p)) fail_at(start, "malformed JSON: bad number");
        while (is_digit(*p)) ++p;
    }
    if ((*p | 0x20) == 'e') {
        ++p;
        p += *p == '+' || *p == '-';
        if (!is_digit(*p)) fail_at(start, "malformed JSON: bad number");
        while (is_digit(*p)) ++p;
    }
    return p;
}

// A number, true, false or null at p; where it ends.
const char* GeojsonParser::scalar_end(const char* p) const {
    if (*p == '-' || is_digit(*p)) return number_end(p);
    for (const std::string_view word : {"true", "false", "null"}) {
        if (static_cast<std::size_t>(end_ - p) >= word.size() && std::string_view(p, word.size()) == word) {
            return p + word.size();
        }
    }
    fail_at(p, "malformed JSON: expected a value");
}

// Past the well-formed JSON value at p. Open arrays and objects are kept as
// a stack of their closing brackets, not by recursion, so that no depth of
// nesting can overflow.
const char* GeojsonParser::skip_value(const char* p) const {
    // For [{"a":1}] this pushes ']' and then '}', reads 1, and pops both in the inner loop, which
    // returns once the stack is empty. Each round of the outer loop starts where a value must
    // start, as an object's member name is consumed beforehand.
    std::string closers;
    std::string text;
    for (;;) {
        p = skip_space(p);
        if (*p == '[' || *p == '{') {
            const char closer = *p == '[' ? ']' : '}';
            p = skip_space(p + 1);
            // An empty array or object is a complete value already and never goes on the stack.
            if (*p != closer) {
                closers.push_back(closer);
                if (closer == '}') p = member_name_at(p, text);
                continue;
            }
            ++p;
        } else {
            p = *p == '"' ? string_at(p, text) : scalar_end(p);
        }
        // After a value: close the arrays and objects it ends.
        for (;;) {
            if (closers.empty()) return p;
            p = skip_space(p);
            if (*p == ',') {
                p = skip_space(p + 1);
                if (closers.back() == '}') p = member_name_at(p, text);
                break;
            }
            if (*p != closers.back()) fail_at(p, closers.back() == ']' ? "malformed JSON: expected ',' or ']'"
                                                                       : "malformed JSON: expected ',' or '}'");
            ++p;
            closers.pop_back();
        }
    }
}

// Reads one object a level deep: wanted values are noted by where they start, and skip_value steps
// over them, so a "type" or "coordinates" further down, say in a feature's properties, is not
// mistaken for this object's own.
Members GeojsonParser::members_at(const char* p) const {
    p = skip_space(p);
    if (*p != '{') fail_at(p, "expected a GeoJSON object");
    Members members{p, nullptr, {}, nullptr, nullptr, nullptr, nullptr};
    p = skip_space(p + 1);
    std::string name;
    while (*p != '}') {
        const char* const value = skip_space(member_name_at(p, name));
        if (name == "type") {
            if (*value != '"') fail_at(value, "type is not a string");
            members.type = value;
            p = string_at(value, members.type_name);
        } else {
            const char** const kept = name == "coordinates" ? &members.coordinates
                                      : name == "geometry"  ? &members.geometry
                                      : name == "features"  ? &members.features
                                                            : nullptr;
            // A repeated member overwrites the earlier one, so the last counts; type behaves
            // likewise.
            if (kept != nullptr) *kept = value;
            p = skip_value(value);
        }
        p = skip_space(p);
        if (*p == ',') {
            p = skip_space(p + 1);
        } else if (*p != '}') {
            fail_at(p, "malformed JSON: expected ',' or '}'");
        }
    }
    members.end = p + 1;
    return members;
}

// An object without a type, or of an unknown one, fails here rather than being passed over.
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
    // The value was checked as JSON, so a first letter n can only be null.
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
    // All features are walked even after a second polygon, so that the message can give their full
    // number; it points at the second one. Returning feature.end saves walking the feature again.
    for_each_element(p, "an array of features", [&](const char* element) {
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

// Calls element(start) for each element of the array at p, which returns
// where the element ends; the number of elements, and p after the array.
// The array is known to be well formed.
template <typename Element>
std::size_t GeojsonParser::for_each_element(const char*& p, const char* what, Element element) const {
    p = skip_space(p);
    if (*p != '[') fail_at(p, std::string("expected ") + what);
    p = skip_space(p + 1);
    std::size_t count = 0;
    if (*p == ']') {
        ++p;
        return count;
    }
    for (;;) {
        // element must return the place just after what it was given: the next byte, spaces aside,
        // is taken to be a comma or the closing bracket without further checks. For [10, 20] it is
        // called at the 1 and at the 2, and the count is 2.
        p = skip_space(element(skip_space(p)));
        ++count;
        if (*p++ == ']') return count;  // else a comma
    }
}

// The rings of all polygons are appended to the same list, with no mark of where one polygon ends
// and the next begins. A missing or empty coordinates array fails rather than giving a polygon
// without rings.
void GeojsonParser::take_polygons(const Members& geometry, Rings& rings) const {
    if (geometry.coordinates == nullptr) fail_at(geometry.object, geometry.type_name + " without coordinates");
    const char* p = geometry.coordinates;
    if (kind_of(geometry) == Kind::polygon) {
        polygon_at(p, rings);
    } else if (for_each_element(p, "an array of polygons", [&](const char* polygon) { return polygon_at(polygon, rings); }) == 0) {
        fail_at(geometry.coordinates, "MultiPolygon without polygons");
    }
}

const char* GeojsonParser::polygon_at(const char* p, Rings& rings) const {
    const char* const start = skip_space(p);
    if (for_each_element(p, "an array of rings", [&](const char* ring) { return ring_at(ring, rings); }) == 0) {
        fail_at(start, "polygon without rings");
    }
    return p;
}

const char* GeojsonParser::ring_at(const char* p, Rings& rings) const {
    const char* const start = p;
    // An index, not a pointer, since the vector may move its points as it grows.
    const std::size_t first_point = rings.points.size();
    const std::size_t positions = for_each_element(p, "a ring: an array of positions", [&](const char* position) {
        return position_at(position, rings.points);
    });
    // The count is of positions as written, so it includes the repeated first one that closes a
    // ring: a triangle has four.
    if (positions < 4) {
        fail_at(start, "ring of " + std::to_string(positions) + " position" + (positions == 1 ? "" : "s") +
                           ", a ring needs at least 4");
    }
    // A ring closed in the file ends at its first point, and close_ring adds nothing; one left
    // open gets that point again, unless its closing side is vertical.
    rings.close_ring(first_point);
    return p;
}

const char* GeojsonParser::position_at(const char* p, std::vector<Point>& points) const {
    const char* const start = p;
    double x_y[2] = {};
    // taken lives in the lambda and counts the numbers stored, up to 2; the count returned also
    // includes those stepped over, so [10.5, 59.9, 12] gives 3 and is accepted.
    const std::size_t numbers = for_each_element(p, "a position: an array of numbers", [&, taken = 0](const char* number) mutable {
        if (*number != '-' && !is_digit(*number)) fail_at(number, "expected a number");
        if (taken == 2) return number_end(number);  // an altitude, or more: not read
        point_text::NumberShape shape{};
        // after is not nullptr: the number was checked to begin with a digit, or with a minus and
        // a digit.
        const char* const after = point_text::scan_number(number, end_, x_y[taken], shape);
        // 1e999 becomes infinity and is refused here, while 1e-999 becomes zero and is kept.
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
    const char* p = begin_;
    if (std::string_view(p, 3) == "\xEF\xBB\xBF") p += 3;  // a byte order mark some editors write
    const Members top = members_at(p);
    const char* const after = skip_space(top.end);
    // Text after the top object would otherwise go unnoticed; a NUL in the file is caught too, as
    // the end is known by its place and not by its byte.
    if (after != end_) fail_at(after, "malformed JSON: expected the end of the file");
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
    // Only the path's letters are folded, so the suffix must be given in lower case; the length
    // test keeps a name shorter than the suffix from being read before its start. "MAP.GeoJSON"
    // matches.
    const auto ends_with = [path](std::string_view suffix) {
        return path.size() >= suffix.size() &&
               std::equal(suffix.begin(), suffix.end(), path.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                          [](char lower, char c) { return lower == (c >= 'A' && c <= 'Z' ? c | 0x20 : c); });
    };
    return ends_with(".geojson") || ends_with(".json");
}

Rings read_rings(const std::string& path) { return GeojsonParser(path).read(); }

}  // namespace polygon::geojson
