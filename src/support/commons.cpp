#include "support/commons.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "support/fatal_error.hpp"
#include "support/input_place.hpp"

namespace support {
namespace {

// "int_of_string (id "x1")": the message scripts match, then what was found.
[[noreturn]] void fail_value(std::string_view message, std::string_view raw, ValueName name) {
    std::string text(message);
    text.append(" (").append(name.attribute).append(" ").append(shown_text(raw)).append(")");
    fail_at(raw.data(), text);
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Above any base in use, so the digit >= base tests reject such a character too.
    return 99;
}

// Whitespace as the C library's isspace sees it in the C locale.
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// False when s is not such a number.
bool parse_decimal(std::string_view s, double& result) {
    std::size_t i = 0;
    while (i < s.size() && is_c_space(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Only the decimal form: no hexadecimal, infinity or not-a-number words.
    if (i == s.size() || !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) return false;
    double value = 0;
    const char* end = s.data() + s.size();
    auto [stop, error] = std::from_chars(s.data() + i, end, value, std::chars_format::general);
    if (error == std::errc::invalid_argument || stop != end) return false;
    // Out of range: from_chars leaves the value alone, strtod gives infinity or zero.
    if (error == std::errc::result_out_of_range) {
        std::string copy(s.substr(i));
        value = std::strtod(copy.c_str(), nullptr);
    }
    result = negative ? -value : value;
    return true;
}

}  // namespace

// Gathers all digits as one integer and moves the point into the scale: "-12.5e3" gives digits
// 125, fraction 1 and exponent 3, so 125 times ten squared, negated to -12500.
bool read_plain_decimal(std::string_view s, double& value) {
    std::size_t i = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) ++i;
    std::uint64_t digits = 0;
    int count = 0, fraction = 0;
    // A long number may wrap digits around; the count > 15 test at the end discards it.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++count) digits = digits * 10 + (s[i] - '0');
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++count, ++fraction)
            digits = digits * 10 + (s[i] - '0');
    }
    int exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        const bool below_one = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t first = i;
        // At most four exponent digits are read, which keeps the int from overflowing. A fifth
        // leaves i short of the end, and the result is false.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && i - first < 4; ++i) exponent = exponent * 10 + (s[i] - '0');
        if (i == first) return false;
        if (below_one) exponent = -exponent;
    }
    if (i != s.size() || count == 0 || count > 15 || !scale_exactly(digits, exponent - fraction, value)) return false;
    if (negative) value = -value;
    return true;
}

bool scale_exactly(std::uint64_t digits, int scale, double& value) {
    // The digits and the power of ten are exact doubles: one rounding.
    if (digits >= std::uint64_t{1} << 53 || scale < -22 || scale > 22) return false;
    // Negative powers of ten are not exact in binary, hence the division: 125 with scale -1 is 125
    // / 10 = 12.5.
    value = scale < 0 ? static_cast<double>(digits) / short_values::POWERS_OF_TEN[-scale]
                      : static_cast<double>(digits) * short_values::POWERS_OF_TEN[scale];
    return true;
}

void fail_missing_value(ValueName name) {
    fail_invalid_argument_at(nullptr, std::string("missing attribute value (") + name.element + " without " +
                                          name.attribute + ")");
}

namespace {

// The general forms, of the value without its quotes; false when it has none.
bool parse_any_id(std::string_view s, ElementId& id) {
    std::size_t i = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) ++i;
    unsigned base = 10;
    if (s.size() - i >= 2 && s[i] == '0') {
        switch (s[i + 1]) {
            case 'x': case 'X': base = 16; break;
            case 'o': case 'O': base = 8; break;
            case 'b': case 'B': base = 2; break;
            default: break;
        }
        if (base != 10) i += 2;
    }
    if (i == s.size() || static_cast<unsigned>(digit_value(s[i])) >= base) return false;
    std::uint64_t magnitude = 0;
    for (; i < s.size(); ++i) {
        if (s[i] == '_') continue;
        const unsigned digit = static_cast<unsigned>(digit_value(s[i]));
        if (digit >= base) return false;
        if (__builtin_mul_overflow(magnitude, base, &magnitude) ||
            __builtin_add_overflow(magnitude, digit, &magnitude))
            return false;
    }
    if (base == 10) {
        const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
        if (magnitude > limit) return false;
    }
    // With a base prefix the bits are taken as a two's-complement number.
    const std::uint64_t bits = negative ? ~magnitude + 1 : magnitude;
    id = static_cast<ElementId>(bits);
    return true;
}

bool parse_any_coordinate(std::string_view s, double& value) {
    if (s.find('_') == std::string_view::npos) return !s.empty() && parse_decimal(s, value);
    std::string without_underscores;
    without_underscores.reserve(s.size());
    for (char c : s)
        if (c != '_') without_underscores.push_back(c);
    return !without_underscores.empty() && parse_decimal(without_underscores, value);
}

}  // namespace

// A value under two bytes fails as unquote fails it.
ElementId parse_id_other_forms(std::string_view raw, ValueName name) {
    ElementId id;
    if (!parse_any_id(unquote(raw, name), id)) fail_value("int_of_string", raw, name);
    return id;
}

double parse_coordinate_other_forms(std::string_view raw, ValueName name) {
    double value;
    if (!parse_any_coordinate(unquote(raw, name), value)) fail_value("float_of_string", raw, name);
    return value;
}

}  // namespace support
