/*
 * Draws and clears a one-line progress display on standard error. The constructor decides once
 * whether an instance may draw; after that a redraw must pass a time check, then the text is
 * formatted and written only if it differs from the last. The flag line_drawn is shared by all
 * instances and tells erase_progress_line whether there is a line to clear, so that it needs no
 * object.
 */
#include "support/progress_line.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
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
    if (!::isatty(STDERR_FILENO) || ::fstat(fd, &info) != 0) return;
    if (S_ISREG(info.st_mode)) {
        if (static_cast<std::size_t>(info.st_size) < SHOWN_FROM) return;
        total_ = static_cast<std::size_t>(info.st_size);
    }
    pass_ = pass;
    shown_ = true;
    start_ns_ = now_ns();
}

std::size_t ProgressLine::format(char* line, std::size_t size, std::size_t done, std::int64_t now) const {
    // The rate of the first moments says nothing yet. Bytes per ns, times 1000, are MB/s.
    char rate[32] = "";
    if (now - start_ns_ >= REDRAW_NS)
        std::snprintf(rate, sizeof rate, ", %.0f MB/s",
                      static_cast<double>(done) * 1e3 / static_cast<double>(now - start_ns_));
    // With total_ 400000000 and done 100000000 after 2 s, the text ends in "25% of 400 MB, 50
    // MB/s". The min holds the share at 100% if the file has grown since fstat.
    const int length =
        total_ != 0 ? std::snprintf(line, size, "%s: %3zu%% of %.0f MB%s", pass_, std::min(done, total_) * 100 / total_,
                                    static_cast<double>(total_) / 1e6, rate)
                    : std::snprintf(line, size, "%s: %.0f MB%s", pass_, static_cast<double>(done) / 1e6, rate);
    if (length <= 0) return 0;
    // snprintf returns the uncut length, which may exceed the buffer.
    std::size_t shown = std::min(static_cast<std::size_t>(length), size - 1);
    // The last column is left free: some terminals wrap on writing it.
    winsize window;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0)
        shown = std::min<std::size_t>(shown, window.ws_col - 1u);
    line[shown] = '\0';
    return shown;
}

void ProgressLine::redraw_if_due(std::size_t done) {
    if (total_ == 0 && done < SHOWN_FROM) return;
    const std::int64_t now = now_ns();
    if (drawn_ns_ >= 0 && now - drawn_ns_ < REDRAW_NS) return;
    // Set even when the text proves unchanged, so formatting too waits for the next interval.
    drawn_ns_ = now;
    char text[LINE_BYTES];
    const std::size_t length = format(text, sizeof text, done, now);
    if (length == 0 || std::strcmp(text, drawn_) == 0) return;
    std::memcpy(drawn_, text, length + 1);
    char line[LINE_BYTES + 8];
    const int written = std::snprintf(line, sizeof line, "\r%s\033[K", text);
    // Set before the write: a signal arriving between the two still finds a line to clear.
    line_drawn = 1;
    write_to_terminal(line, std::min(static_cast<std::size_t>(written), sizeof line - 1));
}

void ProgressLine::erase() {
    // An instance that has not drawn leaves another's line alone.
    if (drawn_ns_ >= 0) erase_progress_line();
    drawn_ns_ = -1;
    drawn_[0] = '\0';
}

void erase_progress_line() {
    if (line_drawn == 0) return;
    line_drawn = 0;
    write_to_terminal(ERASE, sizeof ERASE - 1);
}

}  // namespace support
