#include "support/fatal_error.hpp"

#include <cstring>

namespace commons {
namespace {

[[noreturn]] void throw_named(std::string_view kind, std::string_view message) {
    std::string report;
    report.reserve(kind.size() + message.size() + 4);
    report.append(kind).append("(\"").append(message).append("\")");
    throw FatalError(std::move(report));
}

}  // namespace

void fail(std::string_view message) { throw_named("Failure", message); }

void fail_system(std::string_view path, int error_number) {
    std::string message(path);
    message.append(": ").append(std::strerror(error_number));
    throw_named("Sys_error", message);
}

void fail_invalid_argument(std::string_view message) { throw_named("Invalid_argument", message); }

void fail_parse() { throw FatalError("Parse_error"); }

}  // namespace commons
