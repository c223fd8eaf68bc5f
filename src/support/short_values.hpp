#pragma once
// The short forms of ids and coordinates, as OSM files write them, read
// straight from the quoted raw value in a few word operations. Inline, as
// every node asks for three of them; the other forms are read out of line.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/ascii_words.hpp"

namespace support {

// A plain decimal of 15 digits at most, [-]digits[.digits][(e|E)[+-]digits],
// whose value one rounding gives, as a correctly rounded strtod would read
// it; false, leaving value alone, for any other text.
bool read_plain_decimal(std::string_view text, double& value);

namespace short_values {

// Plain decimals of up to 15 digits, as coordinates are written: the digits
// and a power of ten up to 1e22 are exact doubles, so one division or
// product rounds the value correctly, as strtod would.
inline constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                           1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Digit runs are read eight bytes at a time, from inside the raw value only.
using support::ascii_words::all_digits;
using support::ascii_words::ASCII_ZEROS;
using support::ascii_words::eight_digits_value;
using support::ascii_words::load8;
using support::ascii_words::SCALES;

inline std::uint64_t load4(const char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    return word;
}

// Ones in a word's top count (1 to 8) bytes.
inline std::uint64_t top_bytes(std::size_t count) { return ~std::uint64_t{0} << (64 - 8 * count); }

// The eight bytes that end at raw[last], that one in the top byte, zeros
// before raw's start. raw has at least 8 bytes when last < 7.
inline std::uint64_t bytes_ending_at(std::string_view raw, std::size_t last) {
    if (last >= 7) return load8(raw.data() + last - 7);
    return load8(raw.data()) << 8 * (7 - last);
}

// The same ending just before the closing quote; raw has at least 4 bytes.
// Below 9 they come from two overlapping halves, equal where they meet.
inline std::uint64_t bytes_before_closing_quote(std::string_view raw) {
    if (raw.size() >= 9) return load8(raw.data() + raw.size() - 9);
    return load4(raw.data() + raw.size() - 4) << 40 | load4(raw.data()) << 8 * (9 - raw.size());
}

// The byte-wise values (bytes xor '0') of the word's top count bytes, zero
// below them, so that those places read as leading zeros.
inline std::uint64_t digit_values(std::uint64_t bytes, std::size_t count) { return (bytes ^ ASCII_ZEROS) & top_bytes(count); }

// A coordinate of up to 15 digits, from the quoted raw value (at least two
// bytes); false, leaving value alone, for the other forms. The integer part
// of a coordinate has a few digits, stepped over byte by byte, which finds
// the point sooner than a search of the word would; a fraction of up to 8
// digits is one word.
inline bool read_decimal(std::string_view raw, double& value) {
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

// Up to 18 plain decimal digits, as ids are written: no overflow possible.
// raw is the quoted value (at least two bytes); up to 16 digits are read as
// two words. False, leaving id alone, for the other forms.
inline bool read_id(std::string_view raw, std::int64_t& id) {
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
    const auto value = static_cast<std::int64_t>(magnitude);
    id = negative ? -value : value;
    return true;
}

}  // namespace short_values
}  // namespace support
