/*
 * Turns each kind of grammar mismatch into one message with the place it points to, and ends the
 * parse there. The specific reporters choose the wording and pass it down to syntax_error,
 * directly or through unexpected_token, and none of them returns to the grammar.
 * refuse_deleted_object is the exception: it is a check on a value and returns when the object may
 * be read.
 */
#include "reader/osm_parser.hpp"

#include <cstdio>
#include <iterator>
#include <string>

#include "support/fatal_error.hpp"
#include "support/input_place.hpp"
#include "support/progress_line.hpp"

namespace reader {

void syntax_error(const char* at, std::string_view found) {
    // While failures go unreported, this fails before anything is printed, so a parse whose
    // failure is not shown leaves standard output untouched.
    if (support::failures_unreported()) support::fail_parse(at, found);
    support::settle_before_failing();
    // Standard output may share the terminal with the progress line.
    support::erase_progress_line();
    std::fputs("Parse error: syntax error\n", stdout);
    // Flushed here because the next call does not return, and the line could otherwise still sit
    // in the buffer.
    std::fflush(stdout);
    support::fail_parse(at, found);
}

namespace {

using K = reader::TokenKind;

// Relies on the enum order: the keywords from Losm on and Lident last form one unbroken range,
// with Lstring outside it.
bool is_name(K kind) { return kind >= K::Losm && kind <= K::Lident; }

// A token as a message shows it: "tag" in quotes, "the value "x"".
std::string token_text(reader::Token token) {
    if (token.kind == K::Lstring) return "the value " + support::shown_text(token.text);
    return "\"" + support::shown_text(token.text) + "\"";
}

// What a kind of token is called where it was expected.
const char* expected_text(K kind) {
    static constexpr const char* WORDS[] = {"the end of the input", "\"<\"", "\">\"", "\"/\"", "\"=\"", "\"?\"",
                                            "\"osm\"", "\"node\"", "\"way\"", "\"relation\"", "\"id\"", "\"nd\"",
                                            "\"member\"", "\"ref\"", "\"type\"", "\"lat\"", "\"lon\"", "a name",
                                            "a quoted value"};
    // Checks only the number of entries. Their order must follow TokenKind, since the kind is the
    // index: Leof gives entry 0, Lstring the last.
    static_assert(std::size(WORDS) == static_cast<std::size_t>(K::Lstring) + 1);
    return WORDS[static_cast<std::size_t>(kind)];
}

}  // namespace

void unexpected_token(reader::Token token, const char* end, const char* expected) {
    // An end token is placed by `end`, not by its text.
    if (token.kind == K::Leof) syntax_error(end, "the input ends before </osm>");
    syntax_error(token.text.data(), token_text(token) + " instead of " + expected);
}

void unexpected_root(reader::Token name, const char* end) {
    if (name.text == "osmChange") syntax_error(name.text.data(), "osmChange: an OSM change file, not an OSM data file");
    unexpected_token(name, end, "\"osm\"");
}

void unexpected_kind(reader::Token token, const char* end, K expected) {
    unexpected_token(token, end, expected_text(expected));
}

void wrong_closing_tag(reader::Token name, const char* end, std::string_view element) {
    // Does not return, so the message below is made for names only.
    if (!is_name(name.kind)) unexpected_token(name, end, "a name");
    syntax_error(name.text.data(), "</" + support::shown_text(name.text) + "> closes " + support::shown_text(element));
}

void unexpected_child(reader::Token name, const char* end, const char* holder) {
    if (!is_name(name.kind)) unexpected_token(name, end, "a child element");
    syntax_error(name.text.data(), "<" + support::shown_text(name.text) + "> inside " + holder);
}

void unclosed_text_element(std::string_view element, const reader::Token* name, const char* at) {
    // Overpass writes the areas it derives from ways and relations as
    // elements of their own, with tags.
    if (element == "area") syntax_error(element.data(), "area: an Overpass area, not OSM data");
    const std::string holder = "<" + support::shown_text(element) + ">, which holds only a text";
    if (name == nullptr) syntax_error(at, "a comment inside " + holder);
    syntax_error(name->text.data(), "<" + support::shown_text(name->text) + "> inside " + holder);
}

void refuse_deleted_object(std::string_view raw_visible) {
    // The raw value still has its quotes: "false" is 7 characters, with the word at 1 to 5. "true"
    // has 6 and passes.
    if (raw_visible.size() == 7 && raw_visible.substr(1, 5) == "false")
        support::fail_at(raw_visible.data(), "visible=" + std::string(raw_visible) +
                                                 ": a deleted object: history and change files are not read");
}

}  // namespace reader
