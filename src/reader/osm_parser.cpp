#include "reader/osm_parser.hpp"

#include <cstdio>

#include "support/fatal_error.hpp"

namespace osm_parser {

void syntax_error() {
    std::fputs("Parse error: syntax error\n", stdout);
    std::fflush(stdout);
    commons::fail_parse();
}

}  // namespace osm_parser
