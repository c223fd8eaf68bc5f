/*
 * Keeps one terminal line up to date by overwriting it in place. The constructor leaves total_ at
 * zero when nothing is to be shown, which makes advance a bare test. The flag line_drawn is shared
 * by all objects, so erase_progress_line can clear the line without one.
 */
#include "support/progress_line.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace support {
namespace {

constexpr std::int64_t REDRAW_NS = 250'000'000;
constexpr char ERASE[] = "\r\033[K";

volatile std::sig_atomic_t line_drawn = 0;

std::int64_t now_ns() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void write_to_terminal(const char* bytes, std::size_t count) {
    // A terminal that cannot be written to only loses the line.
    const ssize_t ignored = ::write(STDERR_FILENO, bytes, count);
    (void)ignored;
}

}  // namespace

ProgressLine::ProgressLine(const char* pass, int fd) {
    struct stat info;
    // Past this test total_ is at least SHOWN_FROM, so redraw_if_due never divides by zero.
    if (!::isatty(STDERR_FILENO) || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) < SHOWN_FROM)
        return;
    pass_ = pass;
    total_ = static_cast<std::size_t>(info.st_size);
    start_ns_ = now_ns();
}

void ProgressLine::redraw_if_due(std::size_t done) {
    const std::int64_t now = now_ns();
    // The first call draws at once, since drawn_ns_ is still -1.
    if (drawn_ns_ >= 0 && now - drawn_ns_ < REDRAW_NS) return;
    drawn_ns_ = now;
    // The rate of the first moments says nothing yet. Bytes per ns, times 1000, are MB/s.
    char rate[32] = "";
    if (now - start_ns_ >= REDRAW_NS)
        std::snprintf(rate, sizeof rate, ", %.0f MB/s",
                      static_cast<double>(done) * 1e3 / static_cast<double>(now - start_ns_));
    char line[160];
    // Capping done at total_ keeps a file that grew at 100%.
    const int length = std::snprintf(line, sizeof line, "\r%s: %3zu%% of %.0f MB%s\033[K", pass_,
                                     std::min(done, total_) * 100 / total_, static_cast<double>(total_) / 1e6, rate);
    if (length <= 0) return;
    // Set before the write, so that a signal handler running in between still erases the line.
    line_drawn = 1;
    // snprintf returns the untruncated length, hence the cap.
    write_to_terminal(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
}

void ProgressLine::erase() {
    if (drawn_ns_ >= 0) erase_progress_line();
    drawn_ns_ = -1;
}

void erase_progress_line() {
    if (line_drawn == 0) return;
    line_drawn = 0;
    write_to_terminal(ERASE, sizeof ERASE - 1);
}

}  // namespace support
