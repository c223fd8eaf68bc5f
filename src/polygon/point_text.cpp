/*
 * Does the work of reading point lines that is not needed for each one: it converts the numbers
 * the quick scan gives up on, and turns a line the scan has read into a layout, from which take()
 * then reads lines of the same form. A layout holds, for each word of the line, which bytes must
 * match exactly and which must be digits.
 */
#include "polygon/point_text.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

namespace polygon::point_text {

double convert_rare(const char* digits, const char* end) {
    double value = 0;
    if (std::from_chars(digits, end, value).ec == std::errc::result_out_of_range) {
        // Beyond the double range: infinity or zero, as strtod rounds it.
        value = std::strtod(std::string(digits, end).c_str(), nullptr);
    }
    return value;
}

bool PointLayout::learned(const char* start, const NumberShape& shape, Number& number) {
    const auto whole_digits = static_cast<std::size_t>(shape.whole_end - shape.whole);
    const bool point = shape.fraction_end != shape.whole_end;
    const std::size_t fraction_digits = point ? static_cast<std::size_t>(shape.fraction_end - shape.whole_end) - 1 : 0;
    const std::size_t digits = whole_digits + fraction_digits;
    const std::size_t exponent_digits =
        shape.exponent == nullptr ? 0 : static_cast<std::size_t>(shape.end - shape.exponent);
    // Up to 19 digits hold their value exactly; up to 4 exponent digits stay
    // below the scan's cap; a point among the first eight digits can be
    // taken out of their word.
    if (digits > 19 || exponent_digits > 4 || (point && whole_digits >= 8)) return false;
    // Without a point all eight bytes come from the first word, and the mask is written out, since
    // a shift by 64 is undefined. For 10.75 at offset 3, split is 2, the mask 0xFFFF, digits 4,
    // rest 3 + 8 + 1 = 12 and scale -2.
    const std::size_t split = point ? whole_digits : 8;
    const auto offset = [start](const char* p) { return static_cast<std::uint8_t>(p - start); };
    number = {split == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * split)) - 1,
              offset(shape.whole),
              static_cast<std::uint8_t>(digits),
              static_cast<std::uint8_t>(offset(shape.whole) + 8 + (point ? 1 : 0)),
              static_cast<std::int8_t>(-static_cast<int>(fraction_digits)),
              shape.exponent == nullptr ? std::uint8_t{0} : offset(shape.exponent),
              static_cast<std::uint8_t>(exponent_digits),
              shape.negative,
              shape.exponent != nullptr && shape.below_one};
    return true;
}

void PointLayout::learn(const char* start, const char* lf, const PointShape& shape) {
    const auto length = static_cast<std::size_t>(lf + 1 - start);
    Number x{};
    Number y{};
    // The length is tested first because learned keeps offsets in eight bits. The fields are set
    // only when both numbers pass, so a refused line leaves the earlier layout in use.
    if (length > 8 * MAX_WORDS || !learned(start, shape.x, x) || !learned(start, shape.y, y)) return;
    length_ = length;
    words_ = (length + 7) / 8;
    x_ = x;
    y_ = y;
    for (std::size_t k = 0; k < words_; ++k) {
        std::uint64_t mask = 0;
        std::uint64_t bytes = 0;
        std::uint64_t flags = 0;
        // Bytes past the LF get neither mask nor flag, so they may be anything.
        for (std::size_t i = 0; i < 8 && 8 * k + i < length; ++i) {
            const char c = start[8 * k + i];
            if (is_digit(c)) {
                flags |= std::uint64_t{0x80} << (8 * i);
                bytes |= std::uint64_t{'0'} << (8 * i);
            } else {
                mask |= std::uint64_t{0xFF} << (8 * i);
                bytes |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * i);
            }
        }
        bytes_[k] = bytes;
        exact_mask_[k] = mask;
        digit_flags_[k] = flags;
    }
}

}  // namespace polygon::point_text
