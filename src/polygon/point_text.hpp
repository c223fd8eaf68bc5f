#pragma once
// The two numbers of a polygon file's point line, read from its text: a scan
// that follows the grammar, and a layout learned from a line the scan read,
// which reads a line written the same way (as files written by a program
// are, line after line) from the known places of its digits.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "polygon/geometry.hpp"
#include "support/ascii_words.hpp"
#include "support/commons.hpp"

namespace polygon::point_text {

// The text a scan reads is followed by a LF, CR or NUL and then by at least
// PADDING - 1 more readable bytes.
inline constexpr std::size_t PADDING = 8;

inline bool is_white(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline unsigned digit_value(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

using support::ascii_words::SCALES;

// Spaces eight at a time, then other white space byte by byte; a CR right
// after a line is white space too, so that loop stops at end (a LF is not).
[[gnu::always_inline]] inline const char* skip_white(const char* p, const char* end) {
    for (;;) {
        const int spaces = support::ascii_words::leading_count_of(support::ascii_words::load8(p), ' ');
        p += spaces;
        if (spaces < 8) {
            break;
        }
    }
    while (p != end && is_white(*p)) {
        ++p;
    }
    return p;
}

// Appends the digit run at p to mantissa (which wraps beyond 19 digits); the
// position after it. Reads eight bytes at a time, up to 7 beyond the run.
[[gnu::always_inline]] inline const char* take_digits(const char* p, std::uint64_t& mantissa) {
    for (;;) {
        const std::uint64_t values = support::ascii_words::load8(p) ^ support::ascii_words::ASCII_ZEROS;
        const int run = support::ascii_words::leading_digit_count(values);
        if (run == 0) {
            return p;
        }
        mantissa = mantissa * SCALES[run] + support::ascii_words::leading_digits_value(values, run);
        p += run;
        if (run < 8) {
            return p;
        }
    }
}

// The exponent's digits at p, as a power capped at 10000 (far beyond the
// double range); the position after them. Two digits, as exponents are
// usually written, are read at once.
[[gnu::always_inline]] inline const char* take_power(const char* p, int& power) {
    const unsigned tens = digit_value(p[0]);
    const unsigned ones = digit_value(p[1]);
    if (tens < 10 && ones < 10 && digit_value(p[2]) >= 10) {
        power = static_cast<int>(tens * 10 + ones);
        return p + 2;
    }
    power = 0;
    for (; is_digit(*p); ++p) {
        if (power < 10000) power = power * 10 + (*p - '0');
    }
    return p;
}

// The forms the scan does not convert itself: more than 19 digits, or a
// value or scale beyond one exact rounding.
double convert_rare(const char* digits, const char* end);

// Where the parts of a number the scan read lie.
struct NumberShape {
    bool negative;
    const char* whole;  // the first digit
    const char* whole_end;
    const char* fraction_end;  // whole_end where there is no point
    bool below_one;  // a '-' before the exponent
    const char* exponent;  // its first digit; nullptr without one
    const char* end;
};

// Reads [+-]digits[.[digits]][(e|E)[+-]digits] after optional white space;
// the position after it, or nullptr when no number starts there.
[[gnu::always_inline]] inline const char* scan_number(const char* p, const char* end, double& value,
                                                      NumberShape& shape) {
    p = skip_white(p, end);
    const bool negative = *p == '-';
    p += negative | (*p == '+');
    // The usual short forms are converted while they are scanned: up to 19
    // digits, whose value is then exact, scaled by a power of ten with one
    // rounding where both are exact doubles.
    std::uint64_t mantissa = 0;
    const char* const digits = p;
    // The whole part has a few digits: stepped over byte by byte, which finds
    // the point sooner than a word would.
    for (unsigned digit; (digit = digit_value(*p)) < 10; ++p) {
        mantissa = mantissa * 10 + digit;
    }
    if (p == digits) {
        return nullptr;
    }
    shape.negative = negative;
    shape.whole = digits;
    shape.whole_end = p;
    std::ptrdiff_t digit_count = p - digits;
    int scale = 0;
    if (*p == '.') {
        const char* const fraction = p + 1;
        p = take_digits(fraction, mantissa);
        digit_count += p - fraction;
        // Held far from the int range: past 19 digits the scale is not used.
        scale = static_cast<int>(std::max<std::ptrdiff_t>(fraction - p, -100000));
    }
    shape.fraction_end = p;
    shape.exponent = nullptr;
    if ((*p | 0x20) == 'e') {
        const char* exponent = p + 1;
        const bool below_one = *exponent == '-';
        exponent += below_one | (*exponent == '+');
        int power = 0;
        const char* const after = take_power(exponent, power);
        if (after != exponent) {
            p = after;  // an "e" without digits is text after the number
            scale += below_one ? -power : power;
            shape.below_one = below_one;
            shape.exponent = exponent;
        }
    }
    shape.end = p;
    double magnitude = 0;
    if (digit_count > 19 || !support::scale_exactly(mantissa, scale, magnitude)) {
        magnitude = convert_rare(digits, p);
    }
    value = negative ? -magnitude : magnitude;
    return p;
}

struct PointShape {
    NumberShape x;
    NumberShape y;
};

// Two numbers at the start of the line, which ends at end or at a LF before
// it; the position after them, or nullptr.
[[gnu::always_inline]] inline const char* scan_point(const char* line, const char* end, Point& point,
                                                     PointShape& shape) {
    double x = 0;
    double y = 0;
    const char* const rest = scan_number(line, end, x, shape.x);
    if (rest == nullptr) return nullptr;
    const char* const after = scan_number(rest, end, y, shape.y);
    if (after != nullptr) point = {x, y};
    return after;
}

// The byte classes of a point line the scan read: its digits, and every other
// byte as it is, up to its LF. A line of the same classes has the same parts
// in the same places, so its numbers are converted from there.
class PointLayout {
public:
    // Learns the line from start to its LF at lf, read with shape; a line too
    // long, or with numbers the layout would not convert, is not learned.
    void learn(const char* start, const char* lf, const PointShape& shape);

    // The point of a line at start of the learned layout, which ends before
    // whole_end followed by PADDING readable bytes; where the next line
    // starts, or nullptr if the line is not of the layout or its numbers
    // need the scan.
    [[gnu::always_inline]] const char* take(const char* start, const char* whole_end, Point& point) const {
        if (static_cast<std::size_t>(whole_end - start) < length_) return nullptr;
        // A byte differs from the layout's where it is not its byte, or,
        // where that is a digit, is not one; bytes past the LF do not count.
        std::uint64_t wrong = 0;
        const auto check = [&](std::size_t k) {
            const std::uint64_t differences = support::ascii_words::load8(start + 8 * k) ^ bytes_[k];
            wrong |= (differences & exact_mask_[k]) | (support::ascii_words::non_digit_flags(differences) & digit_flags_[k]);
        };
        switch (words_) {
            case 8: check(7); [[fallthrough]];
            case 7: check(6); [[fallthrough]];
            case 6: check(5); [[fallthrough]];
            case 5: check(4); [[fallthrough]];
            case 4: check(3); [[fallthrough]];
            case 3: check(2); [[fallthrough]];
            case 2: check(1); [[fallthrough]];
            default: check(0);
        }
        double x = 0;
        double y = 0;
        if (wrong != 0 || !convert(start, x_, x) || !convert(start, y_, y)) return nullptr;
        point = {x, y};
        return start + length_;
    }

private:
    static constexpr std::size_t MAX_WORDS = 8;

    // A number's parts, as offsets from the line's start. The mantissa's
    // digits, the point taken out, are read eight at a time: the first eight
    // from two words, one shifted past the point, the rest after it.
    struct Number {
        std::uint64_t before_point;  // bytes of the first word that lie before the point
        std::uint8_t mantissa;  // its first digit
        std::uint8_t digits;  // 1 to 19
        std::uint8_t rest;  // where its digits after the first eight lie
        std::int8_t scale;  // minus the digits after the point
        std::uint8_t exponent;
        std::uint8_t exponent_digits;  // 0 without an exponent; up to 4
        bool negative;
        bool below_one;
    };

    static bool learned(const char* start, const NumberShape& shape, Number& number);

    [[gnu::always_inline]] static bool convert(const char* start, const Number& number, double& value) {
        using support::ascii_words::ASCII_ZEROS;
        using support::ascii_words::load8;
        const char* const digits = start + number.mantissa;
        const std::uint64_t first =
            ((load8(digits) & number.before_point) | (load8(digits + 1) & ~number.before_point)) ^ ASCII_ZEROS;
        std::uint64_t mantissa = 0;
        if (number.digits <= 8) {
            mantissa = support::ascii_words::leading_digits_value(first, number.digits);
        } else {
            mantissa = support::ascii_words::eight_digits_value(first);
            const char* const rest = start + number.rest;
            int left = number.digits - 8;
            if (left > 8) {
                mantissa = mantissa * SCALES[8] + support::ascii_words::eight_digits_value(load8(rest) ^ ASCII_ZEROS);
                left -= 8;
            }
            mantissa = mantissa * SCALES[left] +
                       support::ascii_words::leading_digits_value(load8(rest + (number.digits > 16 ? 8 : 0)) ^ ASCII_ZEROS, left);
        }
        // Exponents have two digits more often than not: read without a word.
        const char* const exponent = start + number.exponent;
        int power = 0;
        if (number.exponent_digits == 2) {
            power = static_cast<int>(digit_value(exponent[0]) * 10 + digit_value(exponent[1]));
        } else if (number.exponent_digits != 0) {
            power = static_cast<int>(
                support::ascii_words::leading_digits_value(load8(exponent) ^ ASCII_ZEROS, number.exponent_digits));
        }
        double magnitude = 0;
        if (!support::scale_exactly(mantissa, number.scale + (number.below_one ? -power : power), magnitude)) {
            return false;
        }
        value = number.negative ? -magnitude : magnitude;
        return true;
    }

    std::size_t length_ = SIZE_MAX;  // with the LF; nothing learned yet
    std::size_t words_ = 0;
    std::uint64_t bytes_[MAX_WORDS] = {};  // '0' for a digit
    std::uint64_t exact_mask_[MAX_WORDS] = {};
    std::uint64_t digit_flags_[MAX_WORDS] = {};
    Number x_{};
    Number y_{};
};

}  // namespace polygon::point_text
