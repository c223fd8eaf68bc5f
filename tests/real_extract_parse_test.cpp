/*
 * Decompresses a map extract with bzcat into a scratch folder, parses the result and compares how
 * often each kind of callback ran with fixed totals. The handler ignores what the elements
 * contain, so the test checks the number of events and not their values. Without the extract it is
 * skipped instead of failing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "reader/osm_parser.hpp"
#include "streams/geo_base.hpp"
#include "temp_dir.hpp"

namespace {

struct EventCounter : support::HandlerBase {
    std::size_t nodes = 0, ways = 0, relations = 0, others = 0, ends = 0;
    void on_osm_end() { ++ends; }
    void on_other_element(const support::EmptyElement&) { ++others; }
    void on_node(support::ObjectAttributes, std::span<const support::EmptyElement>) { ++nodes; }
    void on_way(support::ObjectAttributes, std::span<const support::WayChild>) { ++ways; }
    void on_relation(support::ObjectAttributes, std::span<const support::RelationChild>) { ++relations; }
};

TEST(RealExtract, ParsesWithTheExpectedEventCounts) {
    const std::string archive = VANTREL_SHARED_DATA "/liechtenstein.osm.bz2";
    if (!std::filesystem::exists(archive)) GTEST_SKIP() << "real data absent: " << archive << " not found";
    TempDir dir;
    const std::string osm = dir.file("liechtenstein.osm");
    // The shell passes on the exit status of bzcat, so a missing command or a failed decompression
    // stops the test before a partial file is parsed.
    ASSERT_EQ(std::system(("bzcat '" + archive + "' > '" + osm + "'").c_str()), 0);
    streams::InputSource input = streams::set_input(osm);
    reader::Tokenizer tokenizer(input);
    EventCounter counter;
    reader::parse_osm(counter, tokenizer);
    input.stream->close();
    EXPECT_EQ(counter.nodes, 65733u);
    EXPECT_EQ(counter.ways, 7121u);
    EXPECT_EQ(counter.relations, 113u);
    EXPECT_EQ(counter.others, 1u);
    EXPECT_EQ(counter.ends, 1u);
}

}  // namespace
