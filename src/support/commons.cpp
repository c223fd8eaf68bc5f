#include "support/commons.hpp"

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/ascii_words.hpp"
#include "support/fatal_error.hpp"

namespace commons {
namespace {

[[noreturn]] void fail_id() { fail("int_of_string"); }
[[noreturn]] void fail_coordinate() { fail("float_of_string"); }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Whitespace as the C library's isspace sees it in the C locale.
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

double parse_decimal(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_c_space(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Only the decimal form: no hexadecimal, infinity or not-a-number words.
    if (i == s.size() || !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) fail_coordinate();
    double value = 0;
    const char* end = s.data() + s.size();
    auto [stop, error] = std::from_chars(s.data() + i, end, value, std::chars_format::general);
    if (error == std::errc::invalid_argument || stop != end) fail_coordinate();
    // Out of range: from_chars leaves the value alone, strtod gives infinity or zero.
    if (error == std::errc::result_out_of_range) {
        std::string copy(s.substr(i));
        value = std::strtod(copy.c_str(), nullptr);
    }
    return negative ? -value : value;
}

// Plain decimals of up to 15 digits, as coordinates are written: the digits
// and a power of ten up to 1e22 are exact doubles, so one division or
// product rounds the value correctly, as strtod would.
constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Digit runs are read eight bytes at a time, from inside the raw value only.
using ascii_words::all_digits;
using ascii_words::ASCII_ZEROS;
using ascii_words::eight_digits_value;
using ascii_words::load8;

std::uint64_t load4(const char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    return word;
}

// Ones in a word's top count (1 to 8) bytes.
std::uint64_t top_bytes(std::size_t count) { return ~std::uint64_t{0} << (64 - 8 * count); }

// The eight bytes that end at raw[last], that one in the top byte, zeros
// before raw's start. raw has at least 8 bytes when last < 7.
std::uint64_t bytes_ending_at(std::string_view raw, std::size_t last) {
    if (last >= 7) return load8(raw.data() + last - 7);
    return load8(raw.data()) << 8 * (7 - last);
}

// The same ending just before the closing quote; raw has at least 4 bytes.
// Below 9 they come from two overlapping halves, equal where they meet.
std::uint64_t bytes_before_closing_quote(std::string_view raw) {
    if (raw.size() >= 9) return load8(raw.data() + raw.size() - 9);
    return load4(raw.data() + raw.size() - 4) << 40 | load4(raw.data()) << 8 * (9 - raw.size());
}

// The byte-wise values (bytes xor '0') of the word's top count bytes, zero
// below them, so that those places read as leading zeros.
std::uint64_t digit_values(std::uint64_t bytes, std::size_t count) { return (bytes ^ ASCII_ZEROS) & top_bytes(count); }

// What read_short_decimal_bytewise gives, from the quoted raw value. The
// integer part of a coordinate has a few digits, stepped over byte by byte,
// which finds the point sooner than a search of the word would; a fraction
// of up to 8 digits is one word.
bool read_short_decimal(std::string_view raw, double& value) {
    static constexpr std::uint64_t SCALES[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    if (raw.size() < 4) return read_plain_decimal(raw.substr(1, raw.size() - 2), value);
    const bool negative = raw[1] == '-';
    const std::size_t first = 1 + negative, end = raw.size() - 1;
    std::uint64_t integer = 0;
    std::size_t point = first;
    for (; point < end; ++point) {
        const unsigned digit = static_cast<unsigned char>(raw[point]) - unsigned{'0'};
        if (digit > 9) break;
        integer = integer * 10 + digit;
    }
    std::size_t fraction = 0;
    if (point < end) {
        if (raw[point] != '.') return false;
        fraction = end - point - 1;
    }
    if (point - first + fraction - 1 >= 15) return false;
    if (fraction > 8) return read_plain_decimal(raw.substr(1, raw.size() - 2), value);
    std::uint64_t digits = integer;
    if (fraction > 0) {
        const std::uint64_t values = digit_values(bytes_before_closing_quote(raw), fraction);
        if (!all_digits(values)) return false;
        digits = integer * SCALES[fraction] + eight_digits_value(values);
    }
    // Below 10^15: the signed conversion, with no test of the top bit, gives the same double.
    value = static_cast<double>(static_cast<std::int64_t>(digits)) / POWERS_OF_TEN[fraction];
    if (negative) value = -value;
    return true;
}

}  // namespace

bool read_plain_decimal(std::string_view s, double& value) {
    std::size_t i = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) ++i;
    std::uint64_t digits = 0;
    int count = 0, fraction = 0;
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
    value = scale < 0 ? static_cast<double>(digits) / POWERS_OF_TEN[-scale]
                      : static_cast<double>(digits) * POWERS_OF_TEN[scale];
    return true;
}

void fail_missing_value() { fail_invalid_argument("missing attribute value"); }

namespace {

// Up to 18 plain decimal digits, as ids are written: no overflow possible.
// raw is the quoted value; up to 16 digits are read as two words.
bool read_short_id(std::string_view raw, ElementId& id) {
    const bool negative = raw.size() > 3 && raw[1] == '-';
    const std::size_t first = 1 + negative, end = raw.size() - 1, count = end - first;
    if (count - 1 >= 18 || (raw[first] == '0' && count > 1)) return false;
    std::uint64_t magnitude = 0;
    if (raw.size() < 4 || count > 16) {
        for (std::size_t i = first; i < end; ++i) {
            const unsigned digit = static_cast<unsigned char>(raw[i]) - unsigned{'0'};
            if (digit > 9) return false;
            magnitude = magnitude * 10 + digit;
        }
    } else if (count <= 8) {
        const std::uint64_t values = digit_values(bytes_before_closing_quote(raw), count);
        if (!all_digits(values)) return false;
        magnitude = eight_digits_value(values);
    } else {
        const std::uint64_t low = load8(raw.data() + raw.size() - 9) ^ ASCII_ZEROS;
        const std::uint64_t high = digit_values(bytes_ending_at(raw, end - 9), count - 8);
        if (!all_digits(low) || !all_digits(high)) return false;
        magnitude = eight_digits_value(high) * 100000000 + eight_digits_value(low);
    }
    const auto value = static_cast<ElementId>(magnitude);
    id = negative ? -value : value;
    return true;
}

// The general forms, out of line so that the short ones need no stack frame.
[[gnu::noinline]] ElementId parse_any_id(std::string_view s) {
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
    if (i == s.size() || static_cast<unsigned>(digit_value(s[i])) >= base) fail_id();
    std::uint64_t magnitude = 0;
    for (; i < s.size(); ++i) {
        if (s[i] == '_') continue;
        const unsigned digit = static_cast<unsigned>(digit_value(s[i]));
        if (digit >= base) fail_id();
        if (__builtin_mul_overflow(magnitude, base, &magnitude) ||
            __builtin_add_overflow(magnitude, digit, &magnitude))
            fail_id();
    }
    if (base == 10) {
        const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
        if (magnitude > limit) fail_id();
    }
    // With a base prefix the bits are taken as a two's-complement number.
    const std::uint64_t bits = negative ? ~magnitude + 1 : magnitude;
    return static_cast<ElementId>(bits);
}

[[gnu::noinline]] double parse_any_coordinate(std::string_view s) {
    if (s.find('_') == std::string_view::npos) {
        if (s.empty()) fail_coordinate();
        return parse_decimal(s);
    }
    std::string without_underscores;
    without_underscores.reserve(s.size());
    for (char c : s)
        if (c != '_') without_underscores.push_back(c);
    if (without_underscores.empty()) fail_coordinate();
    return parse_decimal(without_underscores);
}

}  // namespace

// A value under two bytes fails as unquote fails it; the short forms read
// raw with its quotes.
ElementId parse_id(std::string_view raw) {
    if (raw.size() < 2) [[unlikely]] fail_missing_value();
    ElementId id;
    if (read_short_id(raw, id)) return id;
    return parse_any_id(unquote(raw));
}

double parse_coordinate(std::string_view raw) {
    if (raw.size() < 2) [[unlikely]] fail_missing_value();
    double value;
    if (read_short_decimal(raw, value)) return value;
    return parse_any_coordinate(unquote(raw));
}

}  // namespace commons
