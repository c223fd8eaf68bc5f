#include "reader/osm_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "string_source.hpp"
#include "support/fatal_error.hpp"
#include "temp_dir.hpp"

using namespace reader;

namespace {

// Records every event as one line of text, attributes in the order delivered.
struct RecordingHandler {
    std::vector<std::string> events;

    static std::string attributes(std::span<const Attribute> list) {
        std::string text;
        for (const auto& a : list) text += " " + std::string(a.name) + "=" + std::string(a.value);
        return text;
    }
    static std::string element(const EmptyElement& e) { return "<" + std::string(e.name) + attributes(e.attributes) + ">"; }
    static std::string objects(ObjectAttributes list) {
        static const char* kinds[] = {"Id", "Lon", "Lat", "Other"};
        std::string text;
        for (const auto& a : list) {
            text += " ";
            text += kinds[static_cast<int>(a.kind)];
            if (a.kind == ObjectAttribute::Kind::Other) text += "(" + std::string(a.name) + ")";
            text += "=" + std::string(a.value);
        }
        return text;
    }

    void on_xml_declaration(std::span<const Attribute> a) { events.push_back("decl" + attributes(a)); }
    void on_osm_start(std::span<const Attribute> a) { events.push_back("osm" + attributes(a)); }
    void on_osm_end() { events.push_back("end"); }
    void on_other_element(const EmptyElement& e) { events.push_back("other " + element(e)); }
    void on_text_element(const EmptyElement& e, std::string_view text) {
        events.push_back("text " + element(e) + std::string(text) + "</" + std::string(e.name) + ">");
    }
    void on_node(ObjectAttributes a, std::span<const EmptyElement> tags) {
        std::string text = "node" + objects(a) + " |";
        for (const auto& t : tags) text += " " + element(t);
        events.push_back(text);
    }
    void on_way(ObjectAttributes a, std::span<const WayChild> children) {
        std::string text = "way" + objects(a) + " |";
        for (const auto& c : children)
            text += c.kind == WayChild::Kind::Nd ? " nd=" + std::string(c.ref) : " " + element(c.element);
        events.push_back(text);
    }
    void on_relation(ObjectAttributes a, std::span<const RelationChild> children) {
        static const char* kinds[] = {"Ref", "Type", "Other", "Geometry"};
        std::string text = "relation" + objects(a) + " |";
        for (const auto& c : children) {
            if (c.kind == RelationChild::Kind::Other) {
                text += " " + element(c.element);
                continue;
            }
            text += " member(";
            for (const auto& m : c.member) {
                text += " ";
                text += kinds[static_cast<int>(m.kind)];
                if (m.kind == MemberAttribute::Kind::Other) text += "(" + std::string(m.name) + ")";
                text += "=" + std::string(m.value);
            }
            text += " )";
        }
        events.push_back(text);
    }
};
static_assert(ElementHandler<RecordingHandler>);

struct Outcome {
    std::vector<std::string> events;
    std::string failure;  // empty when the parse succeeded
};

Outcome parse_all(reader::Tokenizer& tokenizer) {
    RecordingHandler handler;
    Outcome outcome;
    try {
        parse_osm(handler, tokenizer);
    } catch (const support::FatalError& error) {
        outcome.failure = error.report();
    }
    outcome.events = handler.events;
    return outcome;
}

Outcome parse(const std::string& input, std::size_t piece = streams::INPUT_AREA_SIZE) {
    reader::Tokenizer tokenizer(StringSource::start(input, piece));
    return parse_all(tokenizer);
}

// The file read where it is mapped, `window` bytes at a time.
Outcome parse_in_place(const std::string& path, std::size_t window) {
    streams::InputSource input = streams::set_input(path);
    EXPECT_NE(input.stream->in_place(), nullptr);
    reader::Tokenizer tokenizer(input, window);
    Outcome outcome = parse_all(tokenizer);
    input.stream->close();
    return outcome;
}

std::string document(const std::string& content) { return "<?xml?><osm>" + content + "</osm>"; }

using Events = std::vector<std::string>;

// Each element, in one document after the others, gives the events it gives
// alone, also when the document is read in pieces of each size.
void expect_events_as_alone(const std::vector<std::string>& elements, std::initializer_list<std::size_t> pieces) {
    Events alone{"decl", "osm"};
    std::string content;
    for (const auto& element : elements) {
        const Outcome outcome = parse(document(element));
        ASSERT_EQ(outcome.failure, "") << element;
        alone.push_back(outcome.events.at(2));
        content += element;
    }
    alone.push_back("end");
    const std::string input = document(content);
    EXPECT_EQ(parse(input).events, alone);
    for (std::size_t piece : pieces) EXPECT_EQ(parse(input, piece).events, alone) << piece;
}

TEST(OsmParser, EventsInDocumentOrder) {
    const struct {
        std::string input;
        Events expected;
    } cases[] = {
        {"<?xml?><osm></osm>", {"decl", "osm", "end"}},
        {"<?xml version=\"1.0\" encoding='UTF-8'?>\n<osm version=\"0.6\">\n</osm>",
         {"decl version=\"1.0\" encoding='UTF-8'", "osm version=\"0.6\"", "end"}},
        {"< ? foo ? > < osm > < node id = \"1\" / > < / osm >", {"decl", "osm", "node Id=\"1\" |", "end"}},
        {document("<bounds minlat=\"1\"/><x/>"), {"decl", "osm", "other <bounds minlat=\"1\">", "other <x>", "end"}},
        {document("<node id=\"1\" lat=\"2.5\" lon=\"3\"/>"), {"decl", "osm", "node Id=\"1\" Lat=\"2.5\" Lon=\"3\" |", "end"}},
        {document("<node lat=\"1\" lon=\"2\"/>"), {"decl", "osm", "node Lat=\"1\" Lon=\"2\" |", "end"}},
        {document("<node version=\"2\" id=\"1\" id=\"3\"><tag k=\"a\" v=\"b\"/><x/></node>"),
         {"decl", "osm", "node Other(version)=\"2\" Id=\"1\" Id=\"3\" | <tag k=\"a\" v=\"b\"> <x>", "end"}},
        // Way and relation attributes arrive last attribute first.
        {document("<way id=\"5\" version=\"2\"><nd ref=\"7\"/><tag k=\"a\" v=\"b\"/><nd ref='8'/></way>"),
         {"decl", "osm", "way Other(version)=\"2\" Id=\"5\" | nd=\"7\" <tag k=\"a\" v=\"b\"> nd='8'", "end"}},
        {document("<way id=\"5\"/>"), {"decl", "osm", "way Id=\"5\" |", "end"}},
        {document("<relation id=\"9\" a=\"1\" b=\"2\"><member type=\"way\" ref=\"3\" role=\"\"/><tag k=\"t\" v=\"r\"/>"
                  "</relation>"),
         {"decl", "osm",
          "relation Other(b)=\"2\" Other(a)=\"1\" Id=\"9\" | member( Type=\"way\" Ref=\"3\" Other(role)=\"\" )"
          " <tag k=\"t\" v=\"r\">",
          "end"}},
        {document("<node k=\"a > b < c / d\nx\"/>"), {"decl", "osm", "node Other(k)=\"a > b < c / d\nx\" |", "end"}},
        // Nothing after </osm> is looked at.
        {document("") + " \x01 not xml <<<", {"decl", "osm", "end"}},
        {"\xEF\xBB\xBF<?xml?><osm></osm>", {"decl", "osm", "end"}},
        // Keywords are plain names where no keyword is looked for; names may be namespaced.
        {"<?xml id=\"1\"?><osm xmlns:x=\"u\" id=\"2\"><bounds id=\"3\" x.y-z=\"4\"/><_a type=\"t\"/></osm>",
         {"decl id=\"1\"", "osm xmlns:x=\"u\" id=\"2\"", "other <bounds id=\"3\" x.y-z=\"4\">", "other <_a type=\"t\">",
          "end"}},
        {document("<node id=\"1\" ref=\"2\" osm:x=\"3\"><tag k=\"a\" type=\"b\"/></node><way id=\"5\" lat=\"1\" lon=\"2\"/>"
                  "<relation id=\"9\" type=\"t\"><member type=\"way\" ref=\"3\" id=\"4\" nd=\"5\"/></relation>"),
         {"decl", "osm", "node Id=\"1\" Other(ref)=\"2\" Other(osm:x)=\"3\" | <tag k=\"a\" type=\"b\">",
          "way Other(lon)=\"2\" Other(lat)=\"1\" Id=\"5\" |",
          "relation Other(type)=\"t\" Id=\"9\" | member( Type=\"way\" Ref=\"3\" Other(id)=\"4\" Other(nd)=\"5\" )", "end"}},
        // Overpass's out center, out bb and out geom.
        {document("<way id=\"1\"><center lat=\"1.5\" lon=\"2.5\"/><bounds minlat=\"1\" maxlon=\"2\"/><nd ref=\"7\"/>"
                  "<nd ref=\"8\" lat=\"1\" lon=\"2\"/><nd lon='2' ref='9' lat='1'/></way>"
                  "<relation id=\"2\"><bounds minlat=\"1\"/><center lat=\"1\" lon=\"2\"/>"
                  "<member type=\"way\" ref=\"3\" role=\"outer\"><nd lat=\"1\" lon=\"2\"/> <!-- x --><nd lat=\"3\" lon=\"4\"/>"
                  "</member><member type=\"node\" ref=\"4\" role=\"\" lat=\"1\" lon=\"2\"/><member type=\"way\" ref=\"5\">"
                  "</member></relation>"),
         {"decl", "osm",
          "way Id=\"1\" | <center lat=\"1.5\" lon=\"2.5\"> <bounds minlat=\"1\" maxlon=\"2\"> nd=\"7\" nd=\"8\" nd='9'",
          "relation Id=\"2\" | <bounds minlat=\"1\"> <center lat=\"1\" lon=\"2\"> member( Type=\"way\" Ref=\"3\""
          " Other(role)=\"outer\" ) member( Type=\"node\" Ref=\"4\" Other(role)=\"\" Geometry=\"1\" Geometry=\"2\" )"
          " member( Type=\"way\" Ref=\"5\" )",
          "end"}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = parse(c.input);
        EXPECT_EQ(outcome.failure, "") << c.input;
        EXPECT_EQ(outcome.events, c.expected) << c.input;
    }
}

TEST(OsmParser, RejectedDocuments) {
    const std::string rejected[] = {
        "<osm></osm>",                       // no declaration
        "<?xml?><?xml?><osm></osm>",         // two declarations
        "<?xml?><osm/>",
        document("<node/>"),
        document("<way/>"),
        document("<relation><member ref=\"1\"/></relation>"),
        document("<relation id=\"1\"><member/></relation>"),
        document("<way id=\"1\"><nd lat=\"1\"/></way>"),  // an nd needs its one ref
        document("<way id=\"1\"><nd ref=\"1\" ref=\"2\"/></way>"),
        document("<way id=\"1\"><nd ref=\"1\"></nd></way>"),
        document("<relation id=\"1\"><member ref=\"1\"><nd ref=\"1\"></nd></member></relation>"),
        document("<relation id=\"1\"><member ref=\"1\"><node id=\"1\"/></member></relation>"),
        document("<relation id=\"1\"><member ref=\"1\"><nd/></relation>"),
        document("<relation id=\"1\"><member ref=\"1\">x</member></relation>"),
        document("<node id=\"1\"><nd ref=\"1\"/></node>"),
        document("<way id=\"1\"><member ref=\"1\"/></way>"),
        document("<relation id=\"1\"><nd ref=\"1\"/></relation>"),
        document("<node id=\"1\"></way>"),
        document("<nd ref=\"1\"/>"),
        document("<node id=\"1\">text</node>"),
        document("<node id=\"1\"><tag k=\"a\">x</tag></node>"),  // text elements only directly inside osm
        document("<note>a<b/></note>"),
        document("<note>a</remark>"),
        document("<note>a<!-- b --></note>"),
        document("<note>a</note x=\"1\">"),
        document("<note>a"),
        document("<node id=\"1\" <!-- x --> lat=\"1\"/>"),  // comments between tags only
        document("<node id=\"1\"/><!-- open"),
        document("<!-- ends at the first --> x -->"),
        "<?xml?><!-- x -- ><osm></osm>",
        "<?xml?><osm></node>",
        "<?xml?><osm><node id=\"1\"/>",      // ends before </osm>
        "",
    };
    testing::internal::CaptureStdout();
    for (const auto& input : rejected) EXPECT_TRUE(parse(input).failure.starts_with("Parse_error(\"")) << input;
    testing::internal::GetCapturedStdout();
}

// Comments after the declaration, wherever spaces may stand between two
// tags, are stepped over; text elements directly inside osm come with their
// text as read.
TEST(OsmParser, CommentsAndTextElements) {
    const struct {
        std::string input;
        Events expected;
    } cases[] = {
        {"<?xml?><!-- a --><osm><!----><!-- b > c <d/> --- --></osm><!-- after, never read",
         {"decl", "osm", "end"}},
        {"<?xml?>\n<!-- a -->\n<osm>\n  <!-- b -->\n<node id=\"1\" lat=\"2\" lon=\"3\"><!-- c' -->\n"
         "<tag k=\"a\" v=\"b\"/> <!-- d\" --> </node>\n<!-- e --></osm>",
         {"decl", "osm", "node Id=\"1\" Lat=\"2\" Lon=\"3\" | <tag k=\"a\" v=\"b\">", "end"}},
        {document("<way id=\"5\"><!--x--><nd ref=\"7\"/><!--y--><tag k=\"a\" v=\"b\"/><!--z--></way>"
                  "<relation id=\"9\"><!--x--><member type=\"way\" ref=\"5\"/><!--y--></relation>"),
         {"decl", "osm", "way Id=\"5\" | nd=\"7\" <tag k=\"a\" v=\"b\">", "relation Id=\"9\" | member( Type=\"way\" Ref=\"5\" )",
          "end"}},
        {document("<note>The data included in this document is from www.openstreetmap.org.</note>"
                  "<meta osm_base=\"2026-12-20T10:00:00Z\"/><remark a='1'>&amp; > \"x\"\n</remark ><a></a>"
                  "<tag k=\"a\" v=\"b\">x</ tag>"),
         {"decl", "osm", "text <note>The data included in this document is from www.openstreetmap.org.</note>",
          "other <meta osm_base=\"2026-12-20T10:00:00Z\">", "text <remark a='1'>&amp; > \"x\"\n</remark>",
          "text <a></a>", "text <tag k=\"a\" v=\"b\">x</tag>", "end"}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = parse(c.input);
        EXPECT_EQ(outcome.failure, "") << c.input;
        EXPECT_EQ(outcome.events, c.expected) << c.input;
        for (std::size_t piece : {1, 2, 3, 5}) EXPECT_EQ(parse(c.input, piece).events, c.expected) << piece << c.input;
    }
    // Longer than the reads, and than a read buffer.
    for (const std::size_t length : {std::size_t{100000}, 3 * streams::INPUT_AREA_SIZE}) {
        const std::string long_text(length, 't');
        const Outcome outcome =
            parse(document("<!--" + long_text + "--><note>" + long_text + "</note><!--" + long_text + "-->"), 4096);
        EXPECT_EQ(outcome.events, (Events{"decl", "osm", "text <note>" + long_text + "</note>", "end"})) << length;
    }
}

TEST(OsmParser, SyntaxErrorIsReportedOnStandardOutput) {
    testing::internal::CaptureStdout();
    const Outcome outcome = parse("<osm>");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Parse error: syntax error\n");
    EXPECT_EQ(outcome.failure, "Parse_error(\"\"osm\" instead of \"?\"\")");
}

TEST(OsmParser, TokenizerFailurePassesThroughWithoutParseErrorLine) {
    // Nothing but a comment opens with "<!", and none comes before the declaration.
    for (const std::string input :
         {"<?xml?><!DOCTYPE osm><osm></osm>", "<!-- x --><?xml?><osm></osm>", " \xEF\xBB\xBF<?xml?><osm></osm>"}) {
        testing::internal::CaptureStdout();
        const Outcome outcome = parse(input);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << input;
        EXPECT_EQ(outcome.failure, "Failure(\"lexing: empty token\")") << input;
    }
}

// An element is delivered as soon as its last '>' is read, so a failure
// right after it comes after its event.
TEST(OsmParser, ElementIsDeliveredBeforeTheNextTokenIsRead) {
    testing::internal::CaptureStdout();
    for (const std::string& tail : std::vector<std::string>{"!", "<", ""}) {
        const Outcome outcome = parse("<?xml?><osm><node id=\"1\"/><way id=\"2\"></way>" + tail);
        EXPECT_FALSE(outcome.failure.empty());
        EXPECT_EQ(outcome.events, (Events{"decl", "osm", "node Id=\"1\" |", "way Id=\"2\" |"})) << tail;
    }
    testing::internal::GetCapturedStdout();
}

// Records hold views into the read buffer; they must survive reads that move it.
TEST(OsmParser, ElementsSplitAcrossReadsAtEveryPosition) {
    const std::string input = document(
        "<node id='1' lat='2' lon='3'><tag k='a' v='b'/></node>"
        "<way id='4' v='x'><nd ref='1'/><tag k='c' v='d'/></way>"
        "<relation id='5'><member type='way' ref='4' role='r'/><tag k='e' v='f'/></relation>"
        // Names that begin like the common ones, and closing tags with spaces.
        "<nodes a='1'/><wayx a='2'/><relations a='3'/>"
        "<node id='6' lat='2' lon='3'><tags k='a'/><tag_ k='b'/></node >"
        "<relation id='7'><members x='1'/><member ref='1' type='node'/></ relation>");
    const Outcome whole = parse(input);
    ASSERT_EQ(whole.failure, "");
    for (std::size_t piece = 1; piece < input.size(); ++piece) EXPECT_EQ(parse(input, piece).events, whole.events);
}

TEST(OsmParser, ElementLargerThanTheReadBufferKeepsAllItsTexts) {
    std::string way = "<way id='1'>";
    for (int i = 0; i < 400000; ++i) way += "<nd ref='" + std::to_string(i) + "'/>";
    way += "<tag k='last' v='x'/></way>";
    struct Counter : HandlerBase {
        std::size_t nds = 0;
        std::string first, last, tag;
        void on_way(ObjectAttributes, std::span<const WayChild> children) {
            for (const auto& c : children) {
                if (c.kind != WayChild::Kind::Nd) {
                    tag = std::string(c.element.attributes[0].value);
                    continue;
                }
                if (nds++ == 0) first = std::string(c.ref);
                last = std::string(c.ref);
            }
        }
    } counter;
    reader::Tokenizer tokenizer(StringSource::start(document(way), 100000));
    parse_osm(counter, tokenizer);
    EXPECT_EQ(counter.nds, 400000u);
    EXPECT_EQ(counter.first, "'0'");
    EXPECT_EQ(counter.last, "'399999'");
    EXPECT_EQ(counter.tag, "'last'");
}

// A value longer than the read buffer moves the bytes while it is read;
// the name before it and everything before that must follow.
TEST(OsmParser, ValueLongerThanTheBufferInEveryPosition) {
    const std::string big = "'" + std::string(3 * streams::INPUT_AREA_SIZE, 'v') + "'";
    const struct {
        std::string input;
        std::string expected;  // the event, with the big value shown as BIG
    } cases[] = {
        {"<?xml a='1' big=" + big + "?><osm></osm>", "decl a='1' big=BIG"},
        {"<?xml?><osm a='1' big=" + big + "></osm>", "osm a='1' big=BIG"},
        {document("<bounds a='1' big=" + big + "/>"), "other <bounds a='1' big=BIG>"},
        {document("<node id='1' big=" + big + "/>"), "node Id='1' Other(big)=BIG |"},
        {document("<node id='1'><tag k='1' big=" + big + "/></node>"), "node Id='1' | <tag k='1' big=BIG>"},
        {document("<way id='1' big=" + big + "/>"), "way Other(big)=BIG Id='1' |"},
        {document("<way id='1'><nd ref=" + big + "/></way>"), "way Id='1' | nd=BIG"},
        {document("<relation id='1'><member type='way' big=" + big + "/></relation>"),
         "relation Id='1' | member( Type='way' Other(big)=BIG )"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{4096}, streams::INPUT_AREA_SIZE}) {
            const Outcome outcome = parse(c.input, piece);
            ASSERT_EQ(outcome.failure, "") << c.expected;
            std::vector<std::string> shown;
            for (std::string event : outcome.events) {
                if (const auto at = event.find(big); at != std::string::npos) event.replace(at, big.size(), "BIG");
                shown.push_back(event);
            }
            EXPECT_NE(std::find(shown.begin(), shown.end(), c.expected), shown.end()) << c.expected;
        }
    }
}

}  // namespace

// Attribute names are recognised by the bytes that led them at the same place
// of the element before; whatever the earlier elements were, each element must
// give the events it gives alone, also when split across reads.
TEST(OsmParser, ElementsGiveTheirOwnEventsWhateverCameBefore) {
    const std::vector<std::string> elements{
        "<node id=\"1\" version=\"2\" lat=\"3\" lon=\"4\"/>",
        "<node id=\"5\" version=\"6\" lat=\"7\" lon=\"8\"><tag k=\"a\" v=\"b\"/><tag k='c' v=\"d\"/></node>",
        "<node  id=\"1\" versions=\"2\" lat='3' lon=\"4\"/>",
        "<node id=\"1\" ver=\"2\" lon=\"4\" lat=\"3\"/>",
        "<node i=\"1\" id=\"2\" version=\"\" lat=\"3\"\nlon=\"4\"><tag kk=\"a\" v=\"b\"/><tag v=\"x\" k=\"y\"/></node>",
        "<node id=\"1\" version=\"2\" lat=\"3\" lon=\"4\" lonx=\"5\" lon=\"6\"/>",
        "<way id=\"5\" version=\"2\"><nd ref=\"7\"/><tag k=\"a\" v=\"b\"/></way>",
        "<way version=\"2\" id=\"5\" visible=\"true\"/>",
        "<relation id=\"9\"><member type=\"way\" ref=\"3\" role=\"\"/><member type=\"node\" ref=\"4\" role=\"x\"/>"
        "<member ref=\"4\" type=\"node\"/><member type = \"way\" ref=\"3\"/></relation>",
        "<relation id=\"9\" version=\"1\"><member type=\"way\" ref=\"3\" rolex=\"\"/></relation>",
        // Keywords where other names were learned, and Overpass's geometry.
        "<node id=\"1\" ref=\"2\" lat=\"3\" lon=\"4\"/>",
        "<way id=\"1\" lat=\"2\" lon=\"3\"><center lat=\"1\" lon=\"2\"/><nd ref=\"7\" lat=\"1\" lon=\"2\"/></way>",
        "<relation id=\"9\"><member type=\"way\" ref=\"3\" nd=\"3\"/><member type=\"node\" ref=\"4\" lat=\"1\" lon=\"2\"/>"
        "<member type=\"way\" ref=\"3\" role=\"\"><nd lat=\"1\" lon=\"2\"/></member></relation>",
        // A name too long to learn at a place keeps what was learned there.
        "<node id=\"1\" lat=\"5\"/>",
        "<node id=\"1\" latjjjjjjjjjjjjjjjjjjjjjjjn=\"6\"/>",
        "<node id=\"1\" lat=\"5\"/>",
    };
    expect_events_as_alone(elements, {1, 7, 16, 33, 100});
}

// Learned values are ended by the double quotes of the bytes ahead, found 64
// at a time: values of every length put each closing quote at every place of
// that stretch and beyond it, in double and in single quotes.
TEST(OsmParser, LearnedValuesOfEveryLengthEndWhereTheyEnd) {
    std::vector<std::string> elements;
    for (std::size_t length = 0; length <= 150; ++length) {
        const std::string user(length, 'u');
        const char quote = length % 7 == 3 ? '\'' : '"';
        elements.push_back("<node id=\"" + std::to_string(length) + "\" user=" + quote + user + quote +
                           " lat=\"2\" lon=\"3\"><tag k=\"" + user + "\" v=\"x\"/></node>");
    }
    expect_events_as_alone(elements, {1, 13, 64, 65, 200});
}

// A file read in place gives the events of its bytes as text mode delivers
// them, whatever the window: from a CR on, reading takes over with the
// construct begun so far kept, and a 0x1A ends the input.
TEST(OsmParser, FileReadInPlaceGivesTheEventsOfItsText) {
    std::string content;
    for (int i = 1; i <= 6; ++i)
        content += "<node id=\"" + std::to_string(i) + "\" lat=\"1\" lon=\"2\">\n <tag k=\"a\" v=\"" +
                   std::string(i * 11, 'v') + "\"/>\n</node>\n";
    content += "<way id=\"7\">\n <nd ref=\"1\"/>\n <nd ref=\"2\"/>\n</way>\n";
    const std::string plain = document(content);
    std::string crlf_later = plain;
    crlf_later.replace(crlf_later.find("<node id=\"4\"") + 12, 1, "\r\n");
    crlf_later.replace(crlf_later.rfind("v=\"") + 5, 0, "\r\n\r");
    const struct {
        std::string file;
        std::string text;  // as text mode delivers it
    } cases[] = {
        {plain, plain},
        {plain + std::string(4096 - plain.size() % 4096, ' '), plain},  // ends at the end of a page
        {crlf_later, [&] {
             std::string text = crlf_later;
             for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
             return text;
         }()},
        {plain + "\x1a<garbage", plain},
        {"<?xml?>\r\n" + plain.substr(7), "<?xml?>\n" + plain.substr(7)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const Outcome expected = parse(c.text);
        ASSERT_EQ(expected.failure, "");
        const std::string path = dir.write("in.osm", c.file);
        for (std::size_t window : {1, 2, 3, 7, 16, 61, 4096, 1 << 22})
            EXPECT_EQ(parse_in_place(path, window).events, expected.events) << window << " " << c.file;
    }
}

// The construct kept when reading takes over may be longer than the buffer
// reading starts with.
TEST(OsmParser, LongElementKeptWhenReadingTakesOver) {
    const std::string value(9 << 20, 'v');
    const std::string text = document("<node id=\"1\"><tag k=\"a\" v=\"" + value + "\"/></node>");
    std::string file = text;
    file.insert(file.find("</node>"), "\r\n");
    TempDir dir;
    const Outcome outcome = parse_in_place(dir.write("in.osm", file), 1 << 22);
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.events, parse(text).events);
}

// Objects a handler lets pass are stepped over to their exact end, with the
// '>', "/>" and quotes inside values not taken for the element's own. (An id
// that runs past the bytes read is not offered: the object is then read.)
struct SkippingRecorder : RecordingHandler {
    std::vector<std::string> to_pass;  // raw id values
    std::vector<std::string> passed;
    bool skips(ObjectKind, std::string_view id) {
        if (std::find(to_pass.begin(), to_pass.end(), std::string(id)) == to_pass.end()) return false;
        passed.emplace_back(id);
        return true;
    }
};
static_assert(SkippingHandler<SkippingRecorder>);

TEST(OsmParser, ObjectsLetPassEndWhereTheyEnd) {
    std::vector<std::string> elements = {
        "<node id=\"1\" lat=\"1\" lon=\"2\"/>",
        "<node id=\"2\" lat=\"1\" lon=\"2\" / >",
        "<node id=\"3\" lat=\"1\" lon=\"2\"><tag k=\"a>b\" v=\"/>\"/><tag k='q\"t' v='>\"/>'/></node>",
        "<node id=\"4\"  lat=\"1\" lon=\"2\"  >\n <tag k=\"x\" v=\"y\" / >\n< / node >",
        "<node id=\"5\" user=\"it's\" lat=\"1\" lon=\"2\"/>",
        "<node id='6' note='say \"x>y\"' lat=\"1\" lon=\"2\"/>",
        "<way id=\"7\" v=\"a'b\"><nd ref=\"1\"/><nd ref='2'/></way>",
        "<relation id='8'><member type=\"node\" ref=\"1\" role=\"a>b\"/></relation>",
        // Comments between children hold what a value may.
        "<node id=\"9\" lat=\"1\" lon=\"2\"><!-- it's > a \"/> --><tag k=\"a\" v=\"b\"/><!----></node>",
        "<way id=\"10\"><!-- ! --><nd ref=\"1\"/><!--'--></way>",
        // Members holding children, which close themselves, end before their relation.
        "<relation id=\"11\"><member type=\"way\" ref=\"1\" role=\"a>\"><nd lat=\"1\" lon=\"2\"/></member >"
        "<member type='node' ref='2' lat='1' lon='2'/><member type='way' ref='3' role=''\n></ member></relation>",
        "<way id=\"12\"><center lat=\"1\" lon=\"2\"/><nd ref=\"1\" lat=\"1\" lon=\"2\"/></way>",
    };
    // Quotes and brackets at every place of a 64-byte stretch and across it.
    for (std::size_t length = 0; length < 70; ++length)
        elements.push_back("<node id=\"" + std::to_string(100 + length) + "\" lat=\"1\" lon=\"2\"><tag k=\"" +
                           std::string(length, '>') + "\" v='" + std::string(length % 5, '"') + "/>'/></node>");
    for (std::size_t length = 0; length < 70; ++length)
        elements.push_back("<node id=\"" + std::to_string(200 + length) + "\" lat=\"1\" lon=\"2\"><!--" +
                           std::string(length, '>') + "'\"/>--><tag k=\"a\"/></node>");
    std::vector<std::string> ids;
    std::string content;
    for (const auto& element : elements) {
        const std::string from_id = element.substr(element.find("id=") + 3);
        ids.push_back(from_id.substr(0, from_id.find(from_id[0], 1) + 1));
        content += element;
    }
    const std::string input = document(content);
    const Outcome whole = parse(input);
    ASSERT_EQ(whole.failure, "");
    for (const std::size_t every : {1, 2, 3}) {
        for (const std::size_t piece : {7, 64, 65, 1000, 100000}) {
            SkippingRecorder handler;
            for (std::size_t i = 0; i < ids.size(); i += every) handler.to_pass.push_back(ids[i]);
            reader::Tokenizer tokenizer(StringSource::start(input, piece));
            parse_osm(handler, tokenizer);
            Events expected{"decl", "osm"};
            for (std::size_t i = 0; i < ids.size(); ++i)
                if (std::find(handler.passed.begin(), handler.passed.end(), ids[i]) == handler.passed.end())
                    expected.push_back(whole.events.at(i + 2));
            expected.push_back("end");
            EXPECT_EQ(handler.events, expected) << "every " << every << ", piece " << piece;
            if (piece == 100000) {
                EXPECT_EQ(handler.passed, handler.to_pass);
            }
        }
    }
}

// The nd children of a way spaced as the one before are read as a run from
// the bytes learned from it: changes of spacing or quotes, other children
// between them and refs of every length end the run where a scan would.
TEST(OsmParser, RunsOfNdChildrenAsScanned) {
    std::string many = "<way id=\"2\">";
    for (int i = 0; i < 150; ++i)
        many += "\n  <nd ref=\"" + std::string(static_cast<std::size_t>(i % 70 + 1), static_cast<char>('0' + i % 10)) + "\"/>";
    many += "\n</way>";
    const std::vector<std::string> elements = {
        "<way id=\"1\">\n  <nd ref=\"1\"/>\n  <nd ref=\"22\"/>\n   <nd ref=\"333\"/>\n  <nd ref='4'/>"
        "\n  <nd ref=\"5\" />\n <tag k=\"a\" v=\"b\"/>\n <nd ref=\"6\"/><nd ref=\"7\"/><nd ref=\"8\"/></way>",
        many,
        "<way id=\"3\">\n          <nd ref=\"9\"/>\n          <nd ref=\"10\"/>\n</way>",
        "<way id=\"4\"><nd ref=\"11\"/></way>",
    };
    expect_events_as_alone(elements, {1, 7, 16, 33, 64, 65, 100});
}

