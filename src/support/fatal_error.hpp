#pragma once
// The one kind of failure that ends a run. Each carries the text that the
// fatal-error line prints after "Fatal error: exception ".

#include <exception>
#include <string>
#include <string_view>

namespace support {

class FatalError : public std::exception {
public:
    explicit FatalError(std::string report) : report_(std::move(report)) {}
    const char* what() const noexcept override { return report_.c_str(); }
    const std::string& report() const noexcept { return report_; }

private:
    std::string report_;
};

// Failure("message"): a value or content that cannot be used.
[[noreturn]] void fail(std::string_view message);
// Sys_error("path: reason"): a failed system operation, reason from errno.
[[noreturn]] void fail_system(std::string_view path, int error_number);
// Invalid_argument("message"): an operation given an argument it cannot take.
[[noreturn]] void fail_invalid_argument(std::string_view message);
// The same for what was found at `at`, a byte of the input (null: the
// element being read there), its place put before the message.
[[noreturn]] void fail_at(const char* at, std::string_view message);
[[noreturn]] void fail_invalid_argument_at(const char* at, std::string_view message);
// Parse_error("place: message"): the input is not a document of the
// accepted form at `at`.
[[noreturn]] void fail_parse(const char* at, std::string_view message);

// Work that this thread handed to another and that one thread would have
// done at once, such as writing the output: a failure of it comes before any
// failure this thread meets later. While a SettledBeforeFailing lives, every
// failure this thread raises settles the work first, which may raise the
// work's own failure instead.
class PendingWork {
public:
    virtual void settle() = 0;

protected:
    ~PendingWork() = default;
};

class SettledBeforeFailing {
public:
    explicit SettledBeforeFailing(PendingWork& work);
    ~SettledBeforeFailing();
    SettledBeforeFailing(const SettledBeforeFailing&) = delete;
    SettledBeforeFailing& operator=(const SettledBeforeFailing&) = delete;

private:
    PendingWork* outer_;
};

// What every failure does first; also for a failure that prints before it is raised.
void settle_before_failing();

// The report of fail_system, for a failure that cannot throw.
std::string system_error_report(std::string_view path, int error_number);
// The text with each backslash as \\ and each byte below 0x20, and 0x7F, as a
// backslash and three decimal digits: one line however it is printed, with
// no NUL to cut it short.
std::string one_line(std::string_view text);
// The whole line a failure prints to standard error, its end of line included.
// The report is written through one_line.
std::string fatal_error_line(std::string_view report);

}  // namespace support
