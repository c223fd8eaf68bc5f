/*
 * Failures become a FatalError whose report is a kind name around a quoted message. The throwing
 * functions first call settle_before_failing, so work registered on this thread can raise its own
 * failure in place of theirs. SettledBeforeFailing objects form a per-thread stack through outer_,
 * and only the innermost one's work is settled. Reports keep the raw bytes of the message;
 * escaping waits until fatal_error_line builds the printed line.
 */
#include "support/fatal_error.hpp"

#include <cstring>

#include "support/input_place.hpp"

namespace support {
namespace {

thread_local PendingWork* pending_work = nullptr;

std::string named_report(std::string_view kind, std::string_view message) {
    std::string report;
    report.reserve(kind.size() + message.size() + 4);
    report.append(kind).append("(\"").append(message).append("\")");
    return report;
}

[[noreturn]] void throw_named(std::string_view kind, std::string_view message) {
    settle_before_failing();
    throw FatalError(named_report(kind, message));
}

}  // namespace

// Guards must end in reverse order of creation, on the thread that made them, because each puts
// back the pointer it found. The work must outlive its guard.
SettledBeforeFailing::SettledBeforeFailing(PendingWork& work) : outer_(pending_work) { pending_work = &work; }

SettledBeforeFailing::~SettledBeforeFailing() { pending_work = outer_; }

// The work is settled once: its own failure must not settle it again.
void settle_before_failing() {
    PendingWork* const work = pending_work;
    if (work == nullptr) return;
    // With the pointer cleared, a failure raised inside settle finds nothing pending and throws at
    // once instead of calling settle again.
    pending_work = nullptr;
    try {
        work->settle();
    } catch (...) {
        pending_work = work;
        throw;
    }
    pending_work = work;
}

void fail(std::string_view message) { throw_named("Failure", message); }

void fail_system(std::string_view path, int error_number) {
    settle_before_failing();
    throw FatalError(system_error_report(path, error_number));
}

void fail_invalid_argument(std::string_view message) { throw_named("Invalid_argument", message); }

// The place is looked up before the work is settled, since arguments are evaluated ahead of the
// body of throw_named.
void fail_at(const char* at, std::string_view message) { throw_named("Failure", placed_message(at, message)); }

void fail_invalid_argument_at(const char* at, std::string_view message) {
    throw_named("Invalid_argument", placed_message(at, message));
}

void fail_parse(const char* at, std::string_view message) { throw_named("Parse_error", placed_message(at, message)); }

std::string system_error_report(std::string_view path, int error_number) {
    std::string message(path);
    message.append(": ").append(std::strerror(error_number));
    return named_report("Sys_error", message);
}

std::string one_line(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and pass for a control byte;
        // unsigned, it is copied as it stands.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            escaped.append("\\\\");
        } else if (byte < 0x20 || byte == 0x7F) {
            // A newline, byte 10, gives the digits 0, 1, 0. The array has no terminating NUL, so
            // append needs its size.
            const char escape[] = {'\\', static_cast<char>('0' + byte / 100), static_cast<char>('0' + byte / 10 % 10),
                                   static_cast<char>('0' + byte % 10)};
            escaped.append(escape, sizeof escape);
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

std::string fatal_error_line(std::string_view report) {
    std::string line("Fatal error: exception ");
    line.append(one_line(report)).append("\n");
    return line;
}

}  // namespace support
