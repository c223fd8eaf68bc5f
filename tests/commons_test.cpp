/*
 * Checks the conversions in support that turn raw attribute text, delimiters included, into ids
 * and coordinates, and the escaping of the fatal error line. Hand-written tables pin the accepted
 * and refused forms. After them, generated_values feeds large sets of near-valid text to the same
 * conversions, and std::from_chars and std::strtod decide what each result must be. Refusals are
 * compared as text: failure_of runs a conversion and returns the report of the FatalError it
 * throws. In the generated tests convert_alone first copies the bytes into a heap block of exactly
 * their size.
 */
#include "support/commons.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/fatal_error.hpp"
#include "support/input_place.hpp"

using namespace std::string_view_literals;

namespace {

// The conversions as a node's values take them.
support::ElementId parse_id(std::string_view raw) { return support::parse_id(raw, support::NODE_ID); }
// The place passed here is what puts the word lat into the messages expected below.
double parse_coordinate(std::string_view raw) { return support::parse_coordinate(raw, support::NODE_LAT); }
std::string_view unquote(std::string_view raw) { return support::unquote(raw, support::NODE_LAT); }

// Runs the conversion for its failure alone and drops its value. A conversion that wrongly
// succeeds yields "no failure", which then differs from the expected message. Exceptions of other
// types pass through and fail the test.
template <class Convert>
std::string failure_of(Convert convert, const std::string& raw) {
    try {
        convert(raw);
    } catch (const support::FatalError& error) {
        return error.report();
    }
    return "no failure";
}

TEST(Commons, UnquoteDropsTheDelimitersWhateverTheyAre) {
    EXPECT_EQ(unquote("\"\""), "");
    EXPECT_EQ(unquote("'abc'"), "abc");
    EXPECT_EQ(unquote("xaby"), "ab");
    // Fewer than two bytes cannot hold both delimiters, so these count as a missing value, while
    // two quotes with nothing between them are a valid empty one.
    for (const std::string& raw : std::vector<std::string>{"", "'"})
        EXPECT_EQ(failure_of(unquote, raw), "Invalid_argument(\"missing attribute value (node without lat)\")");
}

TEST(Commons, ParseIdAcceptsSignedSixtyFourBitIds) {
    // Underscores may follow the first digit. Prefixed forms may use all 64 bits and wrap:
    // 0xFFFFFFFFFFFFFFFF reads as -1, and a minus before it gives 1. A leading zero alone does not
    // mean octal, so 007 is 7.
    const struct {
        const char* raw;
        std::int64_t id;
    } cases[] = {
        {"'42'", 42},
        {"'-7'", -7},
        {"'1_000'", 1000},
        {"'1__0_'", 10},
        {"'0x1F'", 31},
        {"'0X1f'", 31},
        {"'0o17'", 15},
        {"'0b101'", 5},
        {"'-0x10'", -16},
        {"'007'", 7},
        {"'1073741823'", 1073741823},
        {"'1073741824'", 1073741824},
        {"'4000000000'", 4000000000},
        {"'12884901888'", 12884901888},
        {"'9223372036854775807'", INT64_MAX},
        {"'-9223372036854775808'", INT64_MIN},
        {"'0xFFFFFFFFFFFFFFFF'", -1},
        {"'0x8000000000000000'", INT64_MIN},
        {"'-0xFFFFFFFFFFFFFFFF'", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_id(c.raw), c.id) << c.raw;
}

TEST(Commons, ParseIdRejects) {
    // An underscore before the first digit is refused, also after a prefix. The decimal form is
    // held to the signed range, so 9223372036854775808 fails although 0x8000000000000000, the same
    // bits, is accepted. The message shows the raw text with its quotes.
    for (const std::string& raw : std::vector<std::string>{"''", "'+5'", "' 5'", "'5 '", "'4.0'", "'-'", "'_1'", "'0x'", "'0x_1'", "'0b2'",
                                  "'0o8'", "'1a'", "'--1'", "'9223372036854775808'", "'-9223372036854775809'",
                                  "'0x10000000000000000'", "'99999999999999999999'"})
        EXPECT_EQ(failure_of(parse_id, raw), "Failure(\"int_of_string (id " + raw + ")\")") << raw;
}

TEST(Commons, ParseCoordinateReadsTheDecimalForm) {
    // White space is accepted before the number but not after it, and a value too large for a
    // double becomes infinity instead of a failure.
    const struct {
        const char* raw;
        double value;
    } cases[] = {
        {"'51.5'", 51.5},
        {"'-0.25'", -0.25},
        {"'1_0.5'", 10.5},
        {"'1e2'", 100.0},
        {"'1.5E+01'", 15.0},
        {"'+3'", 3.0},
        {"' \t\n7.5'", 7.5},
        {"'.5'", 0.5},
        {"'5.'", 5.0},
        {"'47.2158291'", 47.2158291},
        {"'9.5205559'", 9.5205559},
        {"'0.1'", 0.1},
        {"'1e400'", std::numeric_limits<double>::infinity()},
        {"'-1e400'", -std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_coordinate(c.raw), c.value) << c.raw;
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(parse_coordinate("'-0'")));
    EXPECT_EQ(parse_coordinate("'1e-400'"), 0.0);
}

TEST(Commons, ParseCoordinateRejects) {
    // Hexadecimal floats, inf and nan are valid to strtod but must be refused here.
    for (const std::string& raw : std::vector<std::string>{"''", "'_'", "'abc'", "'5 '", "' '", "'.'", "'1e'", "'1e+'", "'+-1'", "'--1'",
                                  "'0x1p3'", "'inf'", "'-infinity'", "'nan'", "'1,5'", "'1.5.2'"})
        EXPECT_EQ(failure_of(parse_coordinate, raw), "Failure(\"float_of_string (lat " + raw + ")\")") << raw;
}

// Values built around the word-at-a-time reads: digit runs of every length
// up to 20, with a sign, a point or a stray byte (next to the digits' range,
// zero, high-bit) at every place, between quotes of either kind or other
// delimiters that the digits must not be read from.
std::vector<std::string> generated_values(const std::string& strays) {
    // The fixed seed makes a failing value come up again on the next run.
    std::mt19937_64 random(20240521);
    std::vector<std::string> texts;
    for (std::size_t length = 0; length <= 20; ++length) {
        for (int sample = 0; sample < 40; ++sample) {
            // Sample 0 stays all nines, the largest value of its length: 18 nines fit a signed
            // 64-bit id, 19 exceed it.
            std::string digits(length, '9');
            if (sample > 0)
                for (char& c : digits) c = static_cast<char>('0' + random() % 10);
            for (const std::string sign : {"", "-"}) {
                texts.push_back(sign + digits);
                // The last round, at equal to length, puts the point or stray byte after the final
                // digit. Replacing needs a digit to overwrite, so it skips that round.
                for (std::size_t at = 0; at <= length; ++at) {
                    texts.push_back(sign + digits.substr(0, at) + '.' + digits.substr(at));
                    const char stray = strays[random() % strays.size()];
                    texts.push_back(sign + digits.substr(0, at) + stray + digits.substr(at));
                    if (at < length) {
                        std::string replaced = sign + digits;
                        replaced[sign.size() + at] = stray;
                        texts.push_back(replaced);
                    }
                }
            }
        }
    }
    std::vector<std::string> raws;
    // The last three could belong to a number: 12 between two fives must read as 12, not as 5125.
    const char delimiters[] = {'"', '\'', '5', '.', '-'};
    for (const std::string& text : texts) {
        raws.push_back('"' + text + '"');
        raws.push_back('\'' + text + '\'');
        const char delimiter = delimiters[random() % std::size(delimiters)];
        raws.push_back(delimiter + text + delimiter);
    }
    return raws;
}

// Exactly the raw bytes on the heap, so that a sanitizer sees any read past them.
template <class Convert>
auto convert_alone(Convert convert, const std::string& raw) {
    const std::unique_ptr<char[]> bytes(new char[raw.size()]);
    std::memcpy(bytes.get(), raw.data(), raw.size());
    return convert(std::string_view(bytes.get(), raw.size()));
}

TEST(Commons, ParseIdAgreesWithFromCharsOnGeneratedValues) {
    // The string is built from a string_view because a plain char pointer would end at the zero
    // byte and lose the strays after it. None of the strays is x, o or b, so no prefixed form
    // arises and base ten is enough for the reference.
    for (const std::string& raw : generated_values(std::string(" +._ae/:\0\xB7\xC3"sv))) {
        std::string text = raw.substr(1, raw.size() - 2);
        const std::size_t body = text.starts_with('-') ? 1 : 0;
        // The first digit is checked before the underscores go, since erasing them first would
        // turn the invalid _1 into a valid 1.
        bool valid = body < text.size() && text[body] >= '0' && text[body] <= '9';
        std::erase(text, '_');
        std::int64_t expected = 0;
        if (valid) {
            const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), expected);
            // Stopping early means a stray byte was left over, and an error covers values outside
            // the signed range.
            valid = error == std::errc{} && stop == text.data() + text.size();
        }
        if (valid)
            EXPECT_EQ(convert_alone(parse_id, raw), expected) << raw;
        else
            EXPECT_EQ(failure_of([](const std::string& r) { return convert_alone(parse_id, r); }, raw),
                      "Failure(\"int_of_string (id " + support::shown_text(raw) + ")\")")
                << raw;
    }
}

TEST(Commons, ParseCoordinateAgreesWithStrtodOnGeneratedValues) {
    // No x, n or i is among the strays, so strtod never meets the hexadecimal, inf or nan forms
    // that it would take and parse_coordinate refuses.
    for (const std::string& raw : generated_values(std::string(" \t+-._eEa/:\0\xB7\xC3"sv))) {
        std::string text = raw.substr(1, raw.size() - 2);
        std::erase(text, '_');
        char* stop = nullptr;
        const double expected = text.empty() ? 0 : std::strtod(text.c_str(), &stop);
        // Text that was only underscores is empty by now and counts as invalid. A zero byte stops
        // strtod before the end, so it is invalid too. The bits are compared so that -0.0 and 0.0
        // differ.
        if (!text.empty() && stop == text.c_str() + text.size())
            EXPECT_EQ(std::bit_cast<std::uint64_t>(convert_alone(parse_coordinate, raw)),
                      std::bit_cast<std::uint64_t>(expected))
                << raw;
        else
            EXPECT_EQ(failure_of([](const std::string& r) { return convert_alone(parse_coordinate, r); }, raw),
                      "Failure(\"float_of_string (lat " + support::shown_text(raw) + ")\")")
                << raw;
    }
}

// Mantissas of every length with the point anywhere, times powers of ten on
// both sides of the limits of the one-rounding range: what is taken must be
// strtod's value bit for bit, and the common forms must be taken.
TEST(Commons, PlainDecimalsWithExponentsAgreeWithStrtod) {
    std::mt19937_64 random(7);
    std::size_t taken = 0;
    for (int length = 1; length <= 17; ++length) {
        for (int round = 0; round < 40; ++round) {
            std::string mantissa;
            for (int i = 0; i < length; ++i) mantissa += static_cast<char>('0' + random() % 10);
            mantissa.insert(random() % (mantissa.size() + 1), ".");
            if (mantissa.front() == '.') mantissa.insert(0, "0");
            for (const char* sign : {"", "-"}) {
                // With the mark E+ a negative exponent gives text such as E+-40, which is
                // malformed on purpose.
                for (int exponent = -40; exponent <= 40; exponent += 3) {
                    for (const char* mark : {"e", "E+"}) {
                        const std::string text = sign + mantissa + mark + std::to_string(exponent);
                        double value = 0;
                        // A refusal is allowed here; only the values that are taken must be exact.
                        if (!support::read_plain_decimal(text, value)) continue;
                        ++taken;
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(value),
                                  std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)))
                            << text;
                    }
                }
            }
        }
    }
    // Without this floor the loop would pass if everything were refused. It builds 73440 texts.
    EXPECT_GT(taken, 10000u);
    for (const std::string text : {"2.5971673600E+01", "4.7063310E+01", "-9.5e-3", "5.e2", "12"}) {
        double value = 0;
        EXPECT_TRUE(support::read_plain_decimal(text, value)) << text;
        EXPECT_EQ(value, std::strtod(text.c_str(), nullptr)) << text;
    }
    // Refused does not mean malformed: +1 and the 17-digit 1.0000000000000001 are valid numbers to
    // strtod.
    for (const std::string text : {"1e", "1e+", "1e12345", "+1", "1.0000000000000001", "0x1p3", "1e5x"}) {
        double value = 0;
        EXPECT_FALSE(support::read_plain_decimal(text, value)) << text;
    }
}

TEST(Commons, FatalErrorLineEscapesOnlyBackslashesAndControlBytes) {
    using namespace std::string_literals;
    // The escapes are three decimal digits, so 0x1f becomes \031 and 0x7f becomes \127. Bytes from
    // 0x80 up and the inner quote stay as they are.
    EXPECT_EQ(support::fatal_error_line("Failure(\"\0\x1f \x7e\x7f\x80\xff\\\")"s),
              "Fatal error: exception Failure(\"\\000\\031 \x7e\\127\x80\xff\\\\\")\n");
}

}  // namespace
