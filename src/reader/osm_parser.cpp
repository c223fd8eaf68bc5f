#include "reader/osm_parser.hpp"

#include <cstdio>

#include "support/fatal_error.hpp"
#include "support/progress_line.hpp"

namespace osm_parser {

namespace {
thread_local bool silent = false;
}

SilentSyntaxErrors::SilentSyntaxErrors() { silent = true; }
SilentSyntaxErrors::~SilentSyntaxErrors() { silent = false; }

void syntax_error() {
    if (silent) commons::fail_parse();
    commons::settle_before_failing();
    // Standard output may share the terminal with the progress line.
    support::erase_progress_line();
    std::fputs("Parse error: syntax error\n", stdout);
    std::fflush(stdout);
    commons::fail_parse();
}

}  // namespace osm_parser
