#pragma once
// Runs of digits or of one byte read eight bytes at a time: a word's bytes in text order,
// the first in the low byte whatever the machine's order.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace support::ascii_words {

inline std::uint64_t load8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

// SCALES[n] is 10^n, n up to 19: what a digit run's value is multiplied by
// to append n digits.
inline constexpr auto SCALES = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t power = 1;
    for (std::uint64_t& entry : powers) {
        entry = power;
        power *= 10;  // wraps after the last, unused
    }
    return powers;
}();

// Xored with this, a digit byte becomes its value.
constexpr std::uint64_t ASCII_ZEROS = 0x3030303030303030;

// The high bit of every byte whose value is not a digit's: adding 118 sets it
// from 10 up. A carry out of a byte comes only from one that is flagged
// itself, so the lowest flag is always right.
inline std::uint64_t non_digit_flags(std::uint64_t values) {
    return ((values + 0x7676767676767676) | values) & 0x8080808080808080;
}

inline bool all_digits(std::uint64_t values) { return non_digit_flags(values) == 0; }

// How many of the word's bytes, from the first on, are digits: 0 to 8.
inline int leading_digit_count(std::uint64_t values) {
    const std::uint64_t flags = non_digit_flags(values);
    return flags == 0 ? 8 : std::countr_zero(flags) / 8;
}

// How many of the word's bytes, from the first on, equal byte: 0 to 8.
inline int leading_count_of(std::uint64_t word, char byte) {
    const std::uint64_t others = word ^ (0x0101010101010101 * static_cast<unsigned char>(byte));
    // Adding 127 sets the high bit of every byte but a zero one.
    const std::uint64_t flags = ((others + 0x7F7F7F7F7F7F7F7F) | others) & 0x8080808080808080;
    return flags == 0 ? 8 : std::countr_zero(flags) / 8;
}

// The number written by eight digit values, the most significant in the low
// byte: pairs, then fours, then all eight, no product leaving its lane.
inline std::uint64_t eight_digits_value(std::uint64_t values) {
    constexpr std::uint64_t LANES = 0x000000FF000000FF;
    values = values * 10 + (values >> 8);
    return ((values & LANES) * (100 + (std::uint64_t{1000000} << 32)) +
            ((values >> 16) & LANES) * (1 + (std::uint64_t{10000} << 32))) >> 32;
}

// The number written by the word's first count (1 to 8) digit values.
inline std::uint64_t leading_digits_value(std::uint64_t values, int count) {
    return eight_digits_value(values << (64 - 8 * count));
}

}  // namespace support::ascii_words
