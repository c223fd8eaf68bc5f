/*
 * Checks, byte for byte, the XML text that the streams::write_ functions append to an output.
 * Attribute values and ids are passed with their quotes already on, so the expected strings show
 * each quote character copied through. Every test shares one fixture pattern: call a writer, then
 * take and empty the buffer with written(), so each expectation covers only the calls since the
 * last one.
 */
#include "streams/osm_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streams/geo_base.hpp"

using namespace support;
using Kind = ObjectAttribute::Kind;

namespace {

class OsmWriter : public testing::Test {
protected:
    // What the writer appended since the last call.
    std::string written() {
        // The reference matters: clearing a copy would leave the old text in the output and repeat
        // it in the next expectation. The text is copied out before the clear.
        auto& buffer = output.buffer();
        std::string text(buffer.data(), buffer.size());
        buffer.clear();
        return text;
    }
    // Never written out: the texts stay below the limit.
    streams::Output output = streams::set_output("/dev/null");
    const std::vector<Attribute> tag_ab{{"k", "'a'"}, {"v", "'b'"}};
};

TEST_F(OsmWriter, HeaderLinesAndClosingTag) {
    const std::vector<Attribute> declaration{{"version", "'1.0'"}, {"encoding", "\"UTF-8\""}};
    streams::write_xml_declaration(output, declaration);
    EXPECT_EQ(written(), "<?xml version='1.0' encoding=\"UTF-8\"?>\n");
    // With no attributes there is no space before the closing mark.
    streams::write_xml_declaration(output, {});
    EXPECT_EQ(written(), "<?xml?>\n");
    streams::write_osm_start(output, std::vector<Attribute>{{"version", "\"0.6\""}});
    EXPECT_EQ(written(), "<osm version=\"0.6\">\n");
    streams::write_empty_element(output, EmptyElement{"bounds", std::vector<Attribute>{{"minlat", "\"1\""}}});
    EXPECT_EQ(written(), "  <bounds minlat=\"1\"/>\n");
    // The text goes through untouched: the entity is not escaped a second time, and the line break
    // and > stay as they are.
    streams::write_text_element(output, EmptyElement{"note", tag_ab}, "a &amp; b\n > c");
    EXPECT_EQ(written(), "  <note k='a' v='b'>a &amp; b\n > c</note>\n");
    // Empty text still gives an opening and a closing tag, not the short form.
    streams::write_text_element(output, EmptyElement{"a", {}}, "");
    EXPECT_EQ(written(), "  <a></a>\n");
    streams::write_osm_end(output);
    EXPECT_EQ(written(), "</osm>");
}

TEST_F(OsmWriter, NodeIdLatLonFirstThenOthersInInputOrder) {
    const std::vector<ObjectAttribute> attributes{
        {Kind::Other, "version", "'2'"}, {Kind::Id, "id", "'7'"}, {Kind::Lat, "lat", "'1.5'"},
        {Kind::Lon, "lon", "'2.5'"}, {Kind::Other, "user", "\"\""}};
    // Id, lat and lon come both as arguments and in the list, where version stands before them.
    // The list's copies must be skipped by kind, or they would appear twice.
    streams::write_node(output, "'7'", "'1.5'", "'2.5'", attributes, {});
    EXPECT_EQ(written(), "  <node id='7' lat='1.5' lon='2.5' version='2' user=\"\"/>\n");
    const std::vector<EmptyElement> tags{{"tag", tag_ab}};
    streams::write_node(output, "'7'", "'1.5'", "'2.5'", attributes, tags);
    EXPECT_EQ(written(),
              "  <node id='7' lat='1.5' lon='2.5' version='2' user=\"\">\n"
              "  <tag k='a' v='b'/>\n"
              "  </node>\n");
}

TEST_F(OsmWriter, WayWritesAttributesAsGivenAndAlwaysCloses) {
    // As the grammar delivers them: last attribute first.
    const std::vector<ObjectAttribute> attributes{
        {Kind::Other, "user", "\"x\""}, {Kind::Other, "version", "\"2\""}, {Kind::Id, "id", "\"1\""}};
    // The id moves to the front though the list has it last; the others keep the list's order.
    // Unlike a node, a way without children still gets a closing tag.
    streams::write_way(output, "\"1\"", attributes, {});
    EXPECT_EQ(written(), "  <way id=\"1\" user=\"x\" version=\"2\">\n  </way>\n");
    // An Nd child carries only its quoted ref, any other child a whole element. A tag between two
    // nds stays between them.
    const std::vector<WayChild> children{{WayChild::Kind::Nd, "\"5\"", {}},
                                         {WayChild::Kind::Other, {}, {"tag", tag_ab}},
                                         {WayChild::Kind::Nd, "'6'", {}}};
    streams::write_way(output, "\"1\"", attributes, children);
    EXPECT_EQ(written(),
              "  <way id=\"1\" user=\"x\" version=\"2\">\n"
              "   <nd ref=\"5\"/>\n"
              "  <tag k='a' v='b'/>\n"
              "   <nd ref='6'/>\n"
              "  </way>\n");
}

TEST_F(OsmWriter, RelationMembersKeepTheirAttributeOrder) {
    const std::vector<MemberAttribute> member{{MemberAttribute::Kind::Type, "type", "\"way\""},
                                              {MemberAttribute::Kind::Ref, "ref", "\"3\""},
                                              {MemberAttribute::Kind::Other, "role", "\"outer\""}};
    const std::vector<RelationChild> children{{RelationChild::Kind::Member, member, {}},
                                              {RelationChild::Kind::Other, {}, {"tag", tag_ab}}};
    streams::write_relation(output, "'9'", std::vector<ObjectAttribute>{{Kind::Id, "id", "'9'"}}, children);
    EXPECT_EQ(written(),
              "  <relation id='9'>\n"
              "   <member type=\"way\" ref=\"3\" role=\"outer\"/>\n"
              "  <tag k='a' v='b'/>\n"
              "  </relation>\n");
    // The id comes from the argument, so it is written even when the list is empty.
    streams::write_relation(output, "'9'", {}, {});
    EXPECT_EQ(written(), "  <relation id='9'>\n  </relation>\n");
}

}  // namespace

// Pieces of every length are copied whole, whether name and value lie apart
// or side by side as in the input.
TEST_F(OsmWriter, PiecesOfEveryLengthAreCopiedWhole) {
    for (std::size_t length = 0; length <= 70; ++length) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        const std::string value = "\"" + text + "\"";
        // For length 2 this is nab="ab": the name is the 3 bytes from 0, the value the 4 bytes
        // from 2 + 2 = 4, with only the equals sign between them.
        const std::string input = "n" + text + "=" + value;
        const std::string_view name(input.data(), 1 + length);
        const std::string_view adjacent_value(input.data() + 2 + length, value.size());
        // The first pair lies side by side in input, the second in separate storage.
        const std::vector<ObjectAttribute> attributes{{Kind::Other, name, adjacent_value}, {Kind::Other, "v", value}};
        streams::write_node(output, value, value, value, attributes, {});
        EXPECT_EQ(written(), "  <node id=" + value + " lat=" + value + " lon=" + value + " " + input + " v=" + value +
                                 "/>\n")
            << length;
    }
}
