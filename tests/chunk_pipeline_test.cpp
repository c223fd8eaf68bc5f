// Where chunks of a document may start, and which bytes text mode leaves alone.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "clipping/chunk_pipeline.hpp"

namespace {

using clipping::element_line_after;
using clipping::plain_text;

// The offset of the chunk start found from `from` on, or the text's size.
std::size_t start_after(std::string_view text, std::size_t from) {
    return static_cast<std::size_t>(element_line_after(text.data() + from, text.data() + text.size()) - text.data());
}

TEST(ChunkStart, IsALineThatStartsAnObjectTag) {
    const std::string text =
        "<osm>\n"
        "  <node id=\"1\"/>\n"
        "  <way id=\"2\">\n"
        "    <nd ref=\"1\"/>\n"
        "  </way>\n"
        "\t<relation\tid=\"3\">\n"
        "  <nodes/> <node id=\"4\"/>\n";
    const std::size_t node = text.find("<node"), way = text.find("<way"), relation = text.find("<relation");
    EXPECT_EQ(start_after(text, 0), node);
    EXPECT_EQ(start_after(text, node), way);  // not the line it stands on
    EXPECT_EQ(start_after(text, way + 1), relation);  // nd and closing tags are not starts
    EXPECT_EQ(start_after(text, relation + 1), text.size());  // nor a tag after another on its line
}

TEST(ChunkStart, NoneBeforeTheEnd) {
    const std::string text = "  <node id=\"1\"/>\n  <node";  // a tag cut by the end
    EXPECT_EQ(start_after(text, 0), text.size());
    EXPECT_EQ(start_after("", 0), 0u);
}

TEST(PlainText, CrAndSubstituteAreNot) {
    const std::string plain(200, 'a');
    EXPECT_TRUE(plain_text(plain.data(), plain.data() + plain.size()));
    for (const char special : {'\r', '\x1a'}) {
        for (const std::size_t at : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{199}}) {
            std::string text = plain;
            text[at] = special;
            EXPECT_FALSE(plain_text(text.data(), text.data() + text.size())) << at;
            EXPECT_TRUE(plain_text(text.data(), text.data() + at)) << at;
        }
    }
}

}  // namespace
