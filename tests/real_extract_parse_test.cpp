/*
 * Unpacks a real map extract into a temporary directory, runs the tokenizer and parser over it,
 * and compares how often each handler callback fired with fixed totals. Without the archive the
 * test is skipped rather than failed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "reader/osm_parser.hpp"
#include "streams/geo_base.hpp"
#include "temp_dir.hpp"

namespace {

// Keeps only tallies and ignores what the callbacks are handed, so the test checks how many
// elements are reported, not their contents.
struct EventCounter : osm_parser::HandlerBase {
    std::size_t nodes = 0, ways = 0, relations = 0, others = 0, ends = 0;
    void on_osm_end() { ++ends; }
    void on_other_element(const osm_parser::EmptyElement&) { ++others; }
    void on_node(osm_parser::ObjectAttributes, std::span<const osm_parser::EmptyElement>) { ++nodes; }
    void on_way(osm_parser::ObjectAttributes, std::span<const osm_parser::WayChild>) { ++ways; }
    void on_relation(osm_parser::ObjectAttributes, std::span<const osm_parser::RelationChild>) { ++relations; }
};

TEST(RealExtract, ParsesWithTheExpectedEventCounts) {
    const std::string archive = VANTREL_SHARED_DATA "/liechtenstein.osm.bz2";
    if (!std::filesystem::exists(archive)) GTEST_SKIP() << "real data absent: " << archive << " not found";
    TempDir dir;
    const std::string osm = dir.file("liechtenstein.osm");
    // A non-zero status from the shell ends the test here, before a missing or partial file gets
    // parsed.
    ASSERT_EQ(std::system(("bzcat '" + archive + "' > '" + osm + "'").c_str()), 0);
    geo_base::InputSource input = geo_base::set_input(osm);
    osm_lexer::Tokenizer tokenizer(input);
    EventCounter counter;
    osm_parser::parse_osm(counter, tokenizer);
    input.stream->close();
    EXPECT_EQ(counter.nodes, 65733u);
    EXPECT_EQ(counter.ways, 7121u);
    EXPECT_EQ(counter.relations, 113u);
    EXPECT_EQ(counter.others, 1u);
    EXPECT_EQ(counter.ends, 1u);
}

}  // namespace
