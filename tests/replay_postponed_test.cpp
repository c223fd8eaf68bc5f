/*
 * Checks that queues of postponed ways and relations give back what was pushed, in push order.
 * Each test fills a queue, reads it through a handler and compares what arrives with a list or
 * constants kept beside it. The reads come in two forms: read_postponed must leave the queue as it
 * was, while replay_postponed must empty it before new pushes from the handler count. Texts carry
 * their quote characters throughout, so a lost or changed quote shows as a difference.
 */
#include "streams/replay_postponed.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace support;

namespace {

// Puts the id second, after an attribute of kind Other, so the handlers below find it at index 1
// and a swapped order is noticed.
std::vector<ObjectAttribute> way_attributes(const std::string& id) {
    return {{ObjectAttribute::Kind::Other, "v", "'x'"}, {ObjectAttribute::Kind::Id, "id", id}};
}

// Enough ways to go through the temporary file, each to come back intact
// and in the order it was put aside.
TEST(PostponedQueue, GivesBackEveryElementInOrderAlsoPastTheSpillSize) {
    streams::PostponedWays queue;
    std::vector<std::string> ids;
    const std::vector<Attribute> tag{{"k", "'name'"}, {"v", "'a b'"}};
    for (int i = 0; i < 60000; ++i) {
        ids.push_back("'" + std::to_string(i) + "'");
        const auto attributes = way_attributes(ids.back());
        std::vector<WayChild> children;
        // Five node references and one tag make six children: index 4 is the last reference and
        // index 5 the tag.
        for (int n = 0; n < 5; ++n) children.push_back({WayChild::Kind::Nd, ids.back(), {}});
        children.push_back({WayChild::Kind::Other, {}, {"tag", tag}});
        queue.push(attributes, children);
    }
    std::size_t seen = 0;
    replay_postponed(
        [&](ObjectAttributes attributes, std::span<const WayChild> children) {
            // ASSERT leaves only the lambda, not the test. An element of the wrong size therefore
            // also skips the increment of seen, and the count compared after the replay falls
            // short.
            ASSERT_EQ(attributes.size(), 2u);
            EXPECT_EQ(attributes[1].kind, ObjectAttribute::Kind::Id);
            EXPECT_EQ(attributes[1].value, ids[seen]);
            EXPECT_EQ(attributes[0].name, "v");
            ASSERT_EQ(children.size(), 6u);
            EXPECT_EQ(children[4].ref, ids[seen]);
            EXPECT_EQ(children[5].element.name, "tag");
            ASSERT_EQ(children[5].element.attributes.size(), 2u);
            EXPECT_EQ(children[5].element.attributes[1].value, "'a b'");
            ++seen;
        },
        queue);
    EXPECT_EQ(seen, ids.size());
    EXPECT_EQ(queue.size(), 0u);
}

TEST(PostponedQueue, RelationMembersAndTagsComeBackAsTheyWere) {
    streams::PostponedRelations queue;
    // The role is a pair of quotes with nothing between them, so the shortest quoted value must
    // survive too.
    const std::vector<MemberAttribute> member{{MemberAttribute::Kind::Type, "type", "\"way\""},
                                              {MemberAttribute::Kind::Ref, "ref", "\"3\""},
                                              {MemberAttribute::Kind::Other, "role", "\"\""}};
    const std::vector<Attribute> tag{{"k", "'t'"}, {"v", "'r'"}};
    // The tag stands between two equal members, so the order across the two kinds of child is
    // checked as well as their contents.
    const std::vector<RelationChild> children{{RelationChild::Kind::Member, member, {}},
                                              {RelationChild::Kind::Other, {}, {"tag", tag}},
                                              {RelationChild::Kind::Member, member, {}}};
    queue.push(way_attributes("'9'"), children);
    int calls = 0;
    replay_postponed(
        [&](ObjectAttributes attributes, std::span<const RelationChild> got) {
            ++calls;
            EXPECT_EQ(attributes[1].value, "'9'");
            ASSERT_EQ(got.size(), 3u);
            for (int i : {0, 2}) {
                ASSERT_EQ(got[i].member.size(), 3u);
                EXPECT_EQ(got[i].member[0].kind, MemberAttribute::Kind::Type);
                EXPECT_EQ(got[i].member[1].value, "\"3\"");
                EXPECT_EQ(got[i].member[2].name, "role");
                EXPECT_EQ(got[i].member[2].value, "\"\"");
            }
            EXPECT_EQ(got[1].element.attributes[0].value, "'t'");
        },
        queue);
    // Without this count a replay that never called the handler would pass, since the other checks
    // sit inside it.
    EXPECT_EQ(calls, 1);
}

// Places, 64-bit numbers the handler reads again itself, come back between
// the elements given with their records, in the order of both, also from
// the temporary file; read_postponed leaves them all to be read again, also
// by two threads at once.
TEST(PostponedQueue, PlacesComeBackAmongRecordsInOrder) {
    streams::PostponedRelations queue;
    const std::vector<MemberAttribute> member{{MemberAttribute::Kind::Ref, "ref", "\"3\""}};
    const std::vector<RelationChild> children{{RelationChild::Kind::Member, member, {}}};
    std::vector<std::string> expected;
    for (std::uint64_t i = 0; i < 100000; ++i) {
        if (i % 3 == 0) {
            queue.push(way_attributes("'" + std::to_string(i) + "'"), children);
            expected.push_back("records " + std::to_string(i));
        } else {
            // Covers the full width of the number: i = 1 gives the largest 64-bit value, and from
            // i = 4096 on the shifted value, 4294967296, no longer fits in 32 bits.
            const std::uint64_t place = i == 1 ? UINT64_MAX : i << 20;
            queue.push_place(place);
            expected.push_back("place " + std::to_string(place));
        }
    }
    struct Handle {
        // Holds a reference, so a copy of the handler still appends to the caller's vector.
        std::vector<std::string>& seen;
        void operator()(ObjectAttributes attributes, std::span<const RelationChild> got) {
            const std::string_view id = attributes[1].value;
            // Cuts off the quote at each end to match the expected text: '12' with its quotes has
            // size 4, and substr(1, 2) leaves 12.
            seen.push_back("records " + std::string(id.substr(1, id.size() - 2)));
            EXPECT_EQ(got.size(), 1u);
        }
        void operator()(std::uint64_t place) { seen.push_back("place " + std::to_string(place)); }
    };
    // The second round would find nothing, or less, if the first had consumed anything.
    for (int reading = 0; reading < 2; ++reading) {
        std::vector<std::string> seen, seen_beside;
        {
            // Each thread fills its own vector, so the queue is all they share. The jthread joins
            // at the end of this block, which must come before the vectors are compared.
            std::jthread beside([&] { read_postponed(Handle{seen_beside}, queue); });
            read_postponed(Handle{seen}, queue);
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(seen_beside, expected);
        EXPECT_EQ(queue.size(), expected.size());
    }
    std::vector<std::string> seen;
    replay_postponed(Handle{seen}, queue);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(queue.size(), 0u);
}

// What is postponed again while the queue is replayed waits in it for a
// later replay, alone.
TEST(PostponedQueue, ElementsPostponedDuringTheReplayLandInTheEmptiedQueue) {
    streams::PostponedWays queue;
    for (const char* id : {"'1'", "'2'", "'3'"}) queue.push(way_attributes(id), {});
    std::vector<std::string> order;
    replay_postponed(
        [&](ObjectAttributes attributes, std::span<const WayChild> children) {
            order.emplace_back(attributes[1].value);
            // Pushes into the queue being replayed. The order checked below stays 1, 2, 3 with no
            // second 2, so the new element must not join the running replay.
            if (attributes[1].value == "'2'") queue.push(attributes, children);
        },
        queue);
    EXPECT_EQ(order, (std::vector<std::string>{"'1'", "'2'", "'3'"}));
    EXPECT_EQ(queue.size(), 1u);
    // The size check above shows that one element waits; this handler shows which one it is.
    replay_postponed([&](ObjectAttributes attributes, std::span<const WayChild>) { EXPECT_EQ(attributes[1].value, "'2'"); },
                     queue);
    replay_postponed([&](ObjectAttributes, std::span<const WayChild>) { ADD_FAILURE() << "queue not empty"; }, queue);
}

}  // namespace
