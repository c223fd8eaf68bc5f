#pragma once
// Conversions of raw attribute values (quotes included) to ids and coordinates.

#include <cstdint>
#include <string_view>

namespace commons {

using ElementId = std::int64_t;

[[noreturn]] void fail_missing_value();

// The raw value without its first and last byte (its delimiting quotes).
// A value shorter than two bytes means the attribute is missing.
inline std::string_view unquote(std::string_view raw) {
    if (raw.size() < 2) [[unlikely]] fail_missing_value();
    return raw.substr(1, raw.size() - 2);
}

// Signed 64-bit id: optional '-', optional 0x/0o/0b prefix, digits with
// underscores after the first one. Fails with "int_of_string".
ElementId parse_id(std::string_view raw);

// A plain decimal of 15 digits at most, [-]digits[.digits][(e|E)[+-]digits],
// whose value one rounding gives, as a correctly rounded strtod would read
// it; false, leaving value alone, for any other text.
bool read_plain_decimal(std::string_view text, double& value);
// digits times ten to the power scale, correctly rounded, when one rounding
// gives it; false, leaving value alone, otherwise.
bool scale_exactly(std::uint64_t digits, int scale, double& value);

// Decimal number read as a correctly rounded strtod would, underscores
// removed first. Fails with "float_of_string".
double parse_coordinate(std::string_view raw);

}  // namespace commons
