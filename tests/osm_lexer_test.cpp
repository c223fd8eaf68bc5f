/*
 * Runs short inputs through a Tokenizer and compares the tokens, or the failure, with what is
 * expected. Most tests go through tokens_of, which reads to the end of input and flattens each
 * token to a string, and failure_of wraps it to turn a FatalError into its report. The piece size
 * given to StringSource sets where reads split the input, so the same text can be lexed across
 * different boundaries. Tests about the timing of failures, repeated end of input or pinning drive
 * a Tokenizer by hand.
 */
#include "reader/osm_lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "string_source.hpp"
#include "support/fatal_error.hpp"

using reader::TokenKind;
using reader::Tokenizer;

namespace {

// Tokens as "kind" or "kind:text" for the two kinds that carry a text.
std::vector<std::string> tokens_of(const std::string& input, std::size_t piece = streams::INPUT_AREA_SIZE) {
    // Indexed by the numeric value of the token's kind, so the order must follow the enumerators
    // of TokenKind; a kind added in the middle shifts the labels after it.
    static const char* names[] = {"eof", "<", ">", "/", "=", "?", "osm", "node", "way", "relation",
                                  "id", "nd", "member", "ref", "type", "lat", "lon", "ident", "string"};
    Tokenizer tokenizer(StringSource::start(input, piece));
    std::vector<std::string> result;
    for (;;) {
        const auto token = tokenizer.next_token();
        std::string shown = names[static_cast<int>(token.kind)];
        // The text is copied before the next call, since later reads may move the bytes it views.
        // A string keeps its quotes, so "1" in double quotes is shown as string:"1".
        if (token.kind == TokenKind::Lident || token.kind == TokenKind::Lstring) shown += ":" + std::string(token.text);
        result.push_back(shown);
        // The end token is pushed before the return, so empty input gives {"eof"} and not an empty
        // list.
        if (token.kind == TokenKind::Leof) return result;
    }
}

std::string failure_of(const std::string& input) {
    try {
        tokens_of(input);
    } catch (const support::FatalError& error) {
        return error.report();
    }
    return "no failure";
}

using Tokens = std::vector<std::string>;

TEST(OsmLexer, TokensOfEachRule) {
    // The case with a zero byte passes explicit lengths, as a plain literal would end at that
    // byte: 5 for quote, a, 0, 0xFF, quote, and 12 with the seven characters of "string:" in
    // front.
    const struct {
        std::string input;
        Tokens expected;
    } cases[] = {
        {"", {"eof"}},
        {"<node id=\"1\"/>", {"<", "node", "id", "=", "string:\"1\"", "/", ">", "eof"}},
        {"<?xml version='1.0'?>", {"<", "?", "ident:xml", "ident:version", "=", "string:'1.0'", "?", ">", "eof"}},
        {"osm node way relation nd id type member lat lon ref",
         {"osm", "node", "way", "relation", "nd", "id", "type", "member", "lat", "lon", "ref", "eof"}},
        {"nodes Node node_1 id_x ways x9", {"ident:nodes", "ident:Node", "ident:node_1", "ident:id_x", "ident:ways",
                                            "ident:x9", "eof"}},
        // XML names: '_' and ':' may begin one, '-', '.' and digits follow.
        {"xmlns:xsi node-1 _x :a a.b-c_d:e9 node:way", {"ident:xmlns:xsi", "ident:node-1", "ident:_x", "ident::a",
                                                        "ident:a.b-c_d:e9", "ident:node:way", "eof"}},
        {"k = \"a b\"", {"ident:k", "=", "string:\"a b\"", "eof"}},
        {"k\t=\n\"a b\"", {"ident:k", "=", "string:\"a b\"", "eof"}},
        {"'say \"hi\"'", {"string:'say \"hi\"'", "eof"}},
        {"\"<>/=&\n'\"", {"string:\"<>/=&\n'\"", "eof"}},
        {std::string("\"a\0\xff\"", 5), {std::string("string:\"a\0\xff\"", 12), "eof"}},
        {"a>b", {"ident:a", ">", "ident:b", "eof"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens_of(c.input), c.expected) << c.input;
}

TEST(OsmLexer, BytesThatBeginNoTokenFail) {
    // Some inputs fail only after good tokens: "v=12" yields v and = before the 1 is refused.
    for (const std::string& input : std::vector<std::string>{"<!-- note -->", "v=12", "-x", ".x", "\xEF\xBB\xBF<", "\r\n", "\"open",
                                    "'open \"", std::string(1, '\0'), "\x0b", "\x7f", "\x80"})
        EXPECT_EQ(failure_of(input), "Failure(\"lexing: empty token\")") << input;
}

TEST(OsmLexer, FailsOnlyWhenTheBadTokenIsAskedFor) {
    Tokenizer tokenizer(StringSource::start("node!1"));
    EXPECT_EQ(tokenizer.next_token().kind, TokenKind::Lnode);
    EXPECT_THROW(tokenizer.next_token(), support::FatalError);
}

TEST(OsmLexer, EndOfInputIsRepeatedAndAsksTheSourceAgain) {
    Tokenizer tokenizer(StringSource::start("  "));
    EXPECT_EQ(tokenizer.next_token().kind, TokenKind::Leof);
    // Taken after the first end token, so the comparison below counts only reads made by the
    // second call.
    const std::size_t reads = StringSource::reads;
    EXPECT_EQ(tokenizer.next_token().kind, TokenKind::Leof);
    EXPECT_GT(StringSource::reads, reads);
}

// Every token must come out whole whatever the read boundaries.
TEST(OsmLexer, TokensSplitAcrossReadsAtEveryPosition) {
    const std::string input = "<?xml v='1'?>\n<osm>\n  <node id=\"-12\" lat=\"1.5\"/>\n relation\tmember_x</osm>";
    const Tokens whole = tokens_of(input);
    for (std::size_t piece = 1; piece <= input.size(); ++piece) EXPECT_EQ(tokens_of(input, piece), whole) << piece;
}

TEST(OsmLexer, LongTokensAcrossManyReads) {
    const std::string value = "\"" + std::string(3 * streams::INPUT_AREA_SIZE + 17, 'v') + "\"";
    const std::string name(2 * streams::INPUT_AREA_SIZE + 5, 'n');
    for (std::size_t piece : {std::size_t{512}, streams::INPUT_AREA_SIZE}) {
        const Tokens tokens = tokens_of("x " + value + " " + name + " y", piece);
        // x, the value, the name, y and eof; asserting stops the test before a short list is
        // indexed.
        ASSERT_EQ(tokens.size(), 5u);
        EXPECT_EQ(tokens[1], "string:" + value);
        EXPECT_EQ(tokens[2], "ident:" + name);
        EXPECT_EQ(tokens[3], "ident:y");
    }
}

TEST(OsmLexer, PinnedTextsStayReadableWhileTheBytesMove) {
    const std::string input = "<a " + std::string(3 * streams::INPUT_AREA_SIZE, ' ') + "b c>";
    Tokenizer tokenizer(StringSource::start(input, 1000));
    const auto open = tokenizer.next_token();
    // Pinning at the first token also keeps a and b readable, as they lie after it in the input.
    tokenizer.pin(open.text.data());
    const auto a = tokenizer.next_token();
    const auto b = tokenizer.next_token();
    EXPECT_EQ(tokenizer.next_token().text, "c");
    EXPECT_EQ(open.text, "<");
    EXPECT_EQ(a.text, "a");
    EXPECT_EQ(b.text, "b");
    tokenizer.unpin();
    EXPECT_EQ(tokenizer.next_token().text, ">");
}

}  // namespace
