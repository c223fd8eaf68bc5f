#include "support/commons.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/fatal_error.hpp"

using commons::parse_coordinate;
using commons::parse_id;
using commons::unquote;

namespace {

template <class Convert>
std::string failure_of(Convert convert, const std::string& raw) {
    try {
        convert(raw);
    } catch (const commons::FatalError& error) {
        return error.report();
    }
    return "no failure";
}

TEST(Commons, UnquoteDropsTheDelimitersWhateverTheyAre) {
    EXPECT_EQ(unquote("\"\""), "");
    EXPECT_EQ(unquote("'abc'"), "abc");
    EXPECT_EQ(unquote("xaby"), "ab");
    for (const std::string& raw : std::vector<std::string>{"", "'"})
        EXPECT_EQ(failure_of(unquote, raw), "Invalid_argument(\"missing attribute value\")");
}

TEST(Commons, ParseIdAcceptsSignedSixtyFourBitIds) {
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
    for (const std::string& raw : std::vector<std::string>{"''", "'+5'", "' 5'", "'5 '", "'4.0'", "'-'", "'_1'", "'0x'", "'0x_1'", "'0b2'",
                                  "'0o8'", "'1a'", "'--1'", "'9223372036854775808'", "'-9223372036854775809'",
                                  "'0x10000000000000000'", "'99999999999999999999'"})
        EXPECT_EQ(failure_of(parse_id, raw), "Failure(\"int_of_string\")") << raw;
}

TEST(Commons, ParseCoordinateReadsTheDecimalForm) {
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
    EXPECT_TRUE(std::signbit(parse_coordinate("'-0'")));
    EXPECT_EQ(parse_coordinate("'1e-400'"), 0.0);
}

TEST(Commons, ParseCoordinateRejects) {
    for (const std::string& raw : std::vector<std::string>{"''", "'_'", "'abc'", "'5 '", "' '", "'.'", "'1e'", "'1e+'", "'+-1'", "'--1'",
                                  "'0x1p3'", "'inf'", "'-infinity'", "'nan'", "'1,5'", "'1.5.2'"})
        EXPECT_EQ(failure_of(parse_coordinate, raw), "Failure(\"float_of_string\")") << raw;
}

}  // namespace
