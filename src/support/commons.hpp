#pragma once
// Conversions of raw attribute values (quotes included) to ids and coordinates.

#include <cstdint>
#include <string_view>

#include "support/short_values.hpp"

namespace support {

using ElementId = std::int64_t;

// The attribute a value is read from, which a failure names:
// "int_of_string (id "x1")", "missing attribute value (node without lat)".
struct ValueName {
    const char* element;
    const char* attribute;
};
inline constexpr ValueName NODE_ID{"node", "id"}, NODE_LAT{"node", "lat"}, NODE_LON{"node", "lon"},
    WAY_ID{"way", "id"}, ND_REF{"nd", "ref"}, RELATION_ID{"relation", "id"}, MEMBER_REF{"member", "ref"},
    MEMBER_TYPE{"member", "type"};

// A missing value fails where the element being read starts.
[[noreturn]] void fail_missing_value(ValueName name);

// The raw value without its first and last byte (its delimiting quotes).
// A value shorter than two bytes means the attribute is missing.
inline std::string_view unquote(std::string_view raw, ValueName name) {
    if (raw.size() < 2) [[unlikely]] fail_missing_value(name);
    return raw.substr(1, raw.size() - 2);
}

// parse_id and parse_coordinate for the forms the short readers leave.
ElementId parse_id_other_forms(std::string_view raw, ValueName name);
double parse_coordinate_other_forms(std::string_view raw, ValueName name);

// Signed 64-bit id: optional '-', optional 0x/0o/0b prefix, digits with
// underscores after the first one. Fails with "int_of_string" where the
// value stands.
inline ElementId parse_id(std::string_view raw, ValueName name) {
    ElementId id;
    if (raw.size() >= 2 && short_values::read_id(raw, id)) [[likely]] return id;
    return parse_id_other_forms(raw, name);
}

// digits times ten to the power scale, correctly rounded, when one rounding
// gives it; false, leaving value alone, otherwise.
bool scale_exactly(std::uint64_t digits, int scale, double& value);

// Decimal number read as a correctly rounded strtod would, underscores
// removed first. Fails with "float_of_string" where the value stands.
inline double parse_coordinate(std::string_view raw, ValueName name) {
    double value;
    if (raw.size() >= 2 && short_values::read_decimal(raw, value)) [[likely]] return value;
    return parse_coordinate_other_forms(raw, name);
}

}  // namespace support
