#include "reader/osm_parser.hpp"

#include <cstdio>
#include <iterator>
#include <string>

#include "support/fatal_error.hpp"
#include "support/input_place.hpp"
#include "support/progress_line.hpp"

namespace osm_parser {

void syntax_error(const char* at, std::string_view found) {
    if (commons::failures_unreported()) commons::fail_parse(at, found);
    commons::settle_before_failing();
    // Standard output may share the terminal with the progress line.
    support::erase_progress_line();
    std::fputs("Parse error: syntax error\n", stdout);
    std::fflush(stdout);
    commons::fail_parse(at, found);
}

std::string token_text(osm_lexer::TokenKind kind, std::string_view text) {
    using K = osm_lexer::TokenKind;
    if (kind == K::Leof) return "the end of the input";
    if (kind == K::Lstring) return "the value " + commons::shown_text(text);
    return "\"" + commons::shown_text(text) + "\"";
}

std::string expected_text(osm_lexer::TokenKind kind) {
    using K = osm_lexer::TokenKind;
    static constexpr const char* WORDS[] = {"the end of the input", "\"<\"", "\">\"", "\"/\"", "\"=\"", "\"?\"",
                                            "\"osm\"", "\"node\"", "\"way\"", "\"relation\"", "\"id\"", "\"nd\"",
                                            "\"member\"", "\"ref\"", "\"type\"", "\"lat\"", "\"lon\"", "a name",
                                            "a quoted value"};
    static_assert(std::size(WORDS) == static_cast<std::size_t>(K::Lstring) + 1);
    return WORDS[static_cast<std::size_t>(kind)];
}

void refuse_deleted_object(std::string_view raw_visible) {
    if (raw_visible.size() == 7 && raw_visible.substr(1, 5) == "false")
        commons::fail_at(raw_visible.data(), "visible=" + std::string(raw_visible) +
                                                 ": a deleted object: history and change files are not read");
}

}  // namespace osm_parser
