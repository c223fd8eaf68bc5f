#include "support/mem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "support/fatal_error.hpp"

using support::NO_MARK;

namespace {

// Chunks hold 65,536 ids: 0 .. 65535 share one, -1 is the last of the one
// from -65536.
TEST(CompactIdTable, IdsOfAChunkKeepTheirOwnMarks) {
    support::CompactIdTable<8> table;
    table.set_mark(0, 3);
    EXPECT_EQ(table.find_mark(0), 3);
    EXPECT_EQ(table.find_mark(65535), NO_MARK);  // same chunk, no mark of its own
    EXPECT_EQ(table.find_mark(65536), NO_MARK);  // no chunk yet
    table.set_mark(65536, 0);
    EXPECT_EQ(table.find_mark(65536), 0);  // 0 is a mark, not its absence
    table.set_mark(-1, 2);
    EXPECT_EQ(table.find_mark(-1), 2);
    EXPECT_EQ(table.find_mark(-65536), NO_MARK);
    EXPECT_EQ(table.find_mark(-65537), NO_MARK);
    table.set_mark(0, 254);
    EXPECT_EQ(table.find_mark(0), 254);
    table.set_mark(INT64_MIN, 1);
    table.set_mark(INT64_MAX, 2);
    EXPECT_EQ(table.find_mark(INT64_MIN), 1);
    EXPECT_EQ(table.find_mark(INT64_MAX), 2);
}

TEST(CompactIdTable, MarkAboveTheWidthIsAnInvalidArgument) {
    support::CompactIdTable<8> table;
    EXPECT_THROW(table.set_mark(1, 255), support::FatalError);
    EXPECT_THROW(table.set_mark(1, -1), support::FatalError);
    EXPECT_EQ(table.find_mark(1), NO_MARK);
    support::CompactIdTable<2> narrow;
    narrow.set_mark(5, 2);
    EXPECT_THROW(narrow.set_mark(5, 3), support::FatalError);
    EXPECT_THROW(narrow.set_mark(6, 3), support::FatalError);
    EXPECT_EQ(narrow.find_mark(5), 2);
    EXPECT_EQ(narrow.find_mark(6), NO_MARK);
    support::CompactIdTable<4> nibbles;
    nibbles.set_mark(7, 14);
    EXPECT_THROW(nibbles.set_mark(7, 15), support::FatalError);
    EXPECT_EQ(nibbles.find_mark(7), 14);
}

// Far more chunks than the high ids' hash table starts with, spread and
// interleaved, so that it grows while every mark stays findable.
TEST(CompactIdTable, GrowsPastItsStartingRoom) {
    support::CompactIdTable<8> table;
    for (std::int64_t i = 0; i < 200000; ++i) table.set_mark(i * 1000003 - 50000000000, static_cast<int>(i % 4));
    for (std::int64_t i = 0; i < 200000; ++i) {
        ASSERT_EQ(table.find_mark(i * 1000003 - 50000000000), static_cast<int>(i % 4)) << i;
        ASSERT_EQ(table.find_mark(i * 1000003 - 50000000000 + 1), NO_MARK) << i;
    }
}

// The ways ids come: how the test draws the next id.
enum class Spread { dense, real_runs, sparse, random_signed, shuffled_runs, descending_negative, alternate };

std::vector<std::int64_t> draw_ids(Spread spread, std::mt19937_64& random, int count) {
    std::vector<std::int64_t> ids;
    std::int64_t id = 0;
    switch (spread) {
        case Spread::dense:
            for (int i = 0; i < count; ++i) ids.push_back(1 + i);
            break;
        case Spread::real_runs:  // runs of about 8 ids, jumps of about 15,000
        case Spread::shuffled_runs:
            id = 12'000'000'000 - 3'000'000;
            while (static_cast<int>(ids.size()) < count) {
                id += 1 + static_cast<std::int64_t>(random() % 30000);
                for (int run = 1 + static_cast<int>(random() % 16); run > 0; --run) ids.push_back(id++);
            }
            if (spread == Spread::shuffled_runs) std::shuffle(ids.begin(), ids.end(), random);
            break;
        case Spread::sparse:
            for (int i = 0; i < count; ++i) ids.push_back(static_cast<std::int64_t>(i) * 1'000'003 - 50'000'000'000);
            break;
        case Spread::random_signed:
            for (int i = 0; i < count; ++i) ids.push_back(static_cast<std::int64_t>(random()));
            ids.push_back(INT64_MIN);
            ids.push_back(INT64_MAX);
            ids.push_back((std::int64_t{1} << 34) - 1);  // the last id of the directory
            ids.push_back(std::int64_t{1} << 34);
            break;
        case Spread::descending_negative:  // as editors number new objects
            for (int i = 0; i < count; ++i) ids.push_back(-1 - i);
            break;
        case Spread::alternate:  // every other id, in two sweeps: runs form, then join
            for (int i = 0; i < count; i += 2) ids.push_back(i);
            for (int i = 1; i < count; i += 2) ids.push_back(i);
            break;
    }
    return ids;
}

// Every table width against a plain map, with ids from each spread, marks
// changed now and then, and lookups of ids beside the marked ones; the
// table's invariants hold after every operation.
template <int Bits>
void agrees_with_a_map(Spread spread) {
    std::mt19937_64 random(static_cast<unsigned>(spread) * 7919 + Bits);
    const std::vector<std::int64_t> ids = draw_ids(spread, random, 150000);
    support::CompactIdTable<Bits> table;
    std::map<std::int64_t, int> expected;
    const int marks = support::CompactIdTable<Bits>::MAX_MARK + 1;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int mark = static_cast<int>(random() % marks);
        table.set_mark(ids[i], mark);
        expected[ids[i]] = mark;
        table.check_invariants(ids[i]);
        if (i % 5 == 0) {  // a later change of an earlier id, as complete mode makes them
            const std::int64_t earlier = ids[random() % (i + 1)];
            const int changed = static_cast<int>(random() % marks);
            table.set_mark(earlier, changed);
            expected[earlier] = changed;
            table.check_invariants(earlier);
        }
        if (i % 3 == 0) {
            // Wraps around at the ends of the id range, as two's complement does.
            const auto probe = static_cast<std::int64_t>(static_cast<std::uint64_t>(ids[random() % (i + 1)]) +
                                                         random() % 5 - 2);
            const auto found = expected.find(probe);
            ASSERT_EQ(table.find_mark(probe), found == expected.end() ? NO_MARK : found->second) << probe;
            table.check_invariants(probe);
        }
    }
    table.check_invariants();
    for (const auto& [id, mark] : expected) {
        ASSERT_EQ(table.find_mark(id), mark) << id;
        if (id != INT64_MAX && !expected.contains(id + 1)) {
            ASSERT_EQ(table.find_mark(id + 1), NO_MARK) << id + 1;
        }
    }
}

class CompactIdTableSpread : public ::testing::TestWithParam<Spread> {};

TEST_P(CompactIdTableSpread, AgreesWithAMapAtEveryWidth) {
    agrees_with_a_map<2>(GetParam());
    agrees_with_a_map<4>(GetParam());
    agrees_with_a_map<8>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Spreads, CompactIdTableSpread,
                         ::testing::Values(Spread::dense, Spread::real_runs, Spread::sparse, Spread::random_signed,
                                           Spread::shuffled_runs, Spread::descending_negative, Spread::alternate));

// Runs of consecutive ids set at once: short and long, across the ends of
// chunks, over ids that have marks already and beside them, and rising as
// a file's nodes do; each as the same ids set one by one.
template <int Bits>
void runs_agree_with_single_marks() {
    std::mt19937_64 random(Bits);
    support::CompactIdTable<Bits> runs;
    support::CompactIdTable<Bits> singles;
    const int marks = support::CompactIdTable<Bits>::MAX_MARK + 1;
    std::vector<std::int64_t> starts;
    std::int64_t rising = 12'000'000'000 - 70'000;
    for (int i = 0; i < 4000; ++i) {
        std::int64_t first = 0;
        switch (random() % 4) {
            case 0: first = rising += 1 + static_cast<std::int64_t>(random() % 20000); break;
            case 1: first = (static_cast<std::int64_t>(random() % 40) << 16) - static_cast<std::int64_t>(random() % 8); break;
            case 2: first = starts.empty() ? 5 : starts[random() % starts.size()] + static_cast<std::int64_t>(random() % 9) - 4; break;
            case 3: first = -static_cast<std::int64_t>(random() % 300000); break;
        }
        starts.push_back(first);
        const auto count = static_cast<std::uint32_t>(random() % 3 == 0 ? random() % 70000 : random() % 40);
        const unsigned pattern = static_cast<unsigned>(random());
        const auto mark_of = [&](std::uint32_t k) { return static_cast<int>((pattern + k * (k % 3 + 1)) % marks); };
        runs.set_marks(first, count, mark_of);
        runs.check_invariants(first);
        for (std::uint32_t k = 0; k < count; ++k) singles.set_mark(first + k, mark_of(k));
        rising += count;
    }
    runs.check_invariants();
    // Runs that end at the largest id and start at the smallest.
    for (const std::int64_t first : {INT64_MAX - 40, INT64_MIN}) {
        const auto mark_of = [](std::uint32_t k) { return static_cast<int>(k % marks); };
        runs.set_marks(first, 41, mark_of);
        for (std::uint32_t k = 0; k < 41; ++k) singles.set_mark(first + k, mark_of(k));
        for (std::int64_t k = 0; k <= 40; ++k) ASSERT_EQ(runs.find_mark(first + k), singles.find_mark(first + k)) << k;
    }
    for (const std::int64_t first : starts)
        for (std::int64_t id = first - 3; id < first + 80; ++id) ASSERT_EQ(runs.find_mark(id), singles.find_mark(id)) << id;
    for (std::int64_t chunk = -8; chunk < 42; ++chunk)
        for (std::int64_t id = (chunk << 16) - 2; id < (chunk << 16) + 2; ++id)
            ASSERT_EQ(runs.find_mark(id), singles.find_mark(id)) << id;
    EXPECT_THROW(runs.set_marks(100, 10, [](std::uint32_t k) { return k == 7 ? support::CompactIdTable<Bits>::MAX_MARK + 1 : 0; }),
                 support::FatalError);
}

TEST(CompactIdTable, RunsOfIdsAgreeWithSingleMarks) {
    runs_agree_with_single_marks<2>();
    runs_agree_with_single_marks<4>();
    runs_agree_with_single_marks<8>();
}

// Memory follows the ids present: runs of real ids spread over 10^10 cost
// about as little per id as dense ones, and a chunk that turns dense in
// sorted input leaves no room unused behind it.
TEST(CompactIdTable, MemoryFollowsTheIdsPresent) {
    struct Case {
        std::vector<std::int64_t> ids;
        double bytes_per_id_at_most;
    };
    std::mt19937_64 random(1);
    std::vector<std::int64_t> every_other;
    for (std::int64_t id = 0; id < 4'000'000; id += 2) every_other.push_back(id);
    const Case cases[] = {{draw_ids(Spread::dense, random, 2'000'000), 0.3},
                          {draw_ids(Spread::real_runs, random, 2'000'000), 2.0},
                          {every_other, 0.6}};  // dense: 16 KiB for 32,768 ids
    for (const Case& c : cases) {
        support::CompactIdTable<2> table;
        for (const std::int64_t id : c.ids) table.set_mark(id, 1);
        EXPECT_LT(static_cast<double>(table.bytes_used()) / c.ids.size(), c.bytes_per_id_at_most);
    }
}

}  // namespace
