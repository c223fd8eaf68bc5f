#include "support/mem.hpp"

#include <gtest/gtest.h>

#include "support/fatal_error.hpp"

using mem::NO_MARK;

namespace {

TEST(CompactIdTable, MarksLiveInPagesOf256Ids) {
    auto table = mem::create_id_table(0);
    table.set_mark(0, 3);
    EXPECT_EQ(table.find_mark(0), 3);
    EXPECT_EQ(table.find_mark(255), NO_MARK);  // same page, no mark of its own
    EXPECT_EQ(table.find_mark(256), NO_MARK);  // no page yet
    table.set_mark(256, 0);
    EXPECT_EQ(table.find_mark(256), 0);  // 0 is a mark, not its absence
    table.set_mark(-1, 2);
    EXPECT_EQ(table.find_mark(-1), 2);
    EXPECT_EQ(table.find_mark(-256), NO_MARK);  // -1 is byte 255 of page -256
    EXPECT_EQ(table.find_mark(-257), NO_MARK);
    table.set_mark(0, 254);
    EXPECT_EQ(table.find_mark(0), 254);
    table.set_mark(INT64_MIN, 1);
    table.set_mark(INT64_MAX, 2);
    EXPECT_EQ(table.find_mark(INT64_MIN), 1);
    EXPECT_EQ(table.find_mark(INT64_MAX), 2);
}

TEST(CompactIdTable, MarkAbove254IsAnInvalidArgument) {
    auto table = mem::create_id_table(256);
    EXPECT_THROW(table.set_mark(1, 255), commons::FatalError);
    EXPECT_THROW(table.set_mark(1, -1), commons::FatalError);
    EXPECT_EQ(table.find_mark(1), NO_MARK);
}

// Far more pages than the starting room, spread and interleaved, so that the
// table grows while every mark stays findable.
TEST(CompactIdTable, GrowsPastItsStartingRoom) {
    auto table = mem::create_id_table(256);
    for (std::int64_t i = 0; i < 200000; ++i) table.set_mark(i * 1000003 - 50000000000, static_cast<int>(i % 4));
    for (std::int64_t i = 0; i < 200000; ++i) {
        ASSERT_EQ(table.find_mark(i * 1000003 - 50000000000), static_cast<int>(i % 4)) << i;
        ASSERT_EQ(table.find_mark(i * 1000003 - 50000000000 + 1), NO_MARK) << i;
    }
}

}  // namespace
