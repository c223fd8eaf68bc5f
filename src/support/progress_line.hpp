#pragma once
// One line on standard error that shows how far a pass over a large input
// has come, for a user who waits at a terminal. Scripts never see it: it is
// drawn only when standard error is a terminal.

#include <cstddef>
#include <cstdint>

namespace support {

class ProgressLine {
public:
    static constexpr std::size_t SHOWN_FROM = std::size_t{256} << 20;

    ProgressLine() = default;
    // Shown for the input open at fd when standard error is a terminal: for a
    // regular file of at least SHOWN_FROM bytes, with the share read; for a
    // pipe or another stream once SHOWN_FROM bytes are read, with the bytes.
    ProgressLine(const char* pass, int fd);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine() { erase(); }

    // `done` bytes of the input are read. Redraws at most four times a
    // second, and only a text that changed; costs a test when not shown.
    void advance(std::size_t done) {
        if (shown_) redraw_if_due(done);
    }
    void erase();

private:
    // The line for `done` bytes read at `now`, cut to the terminal's width so
    // that it never wraps (a wrapped line is not erased by a return).
    std::size_t format(char* line, std::size_t size, std::size_t done, std::int64_t now) const;
    void redraw_if_due(std::size_t done);

    static constexpr std::size_t LINE_BYTES = 160;

    const char* pass_ = nullptr;
    bool shown_ = false;
    std::size_t total_ = 0;  // 0: a stream of unknown length
    std::int64_t start_ns_ = 0;
    std::int64_t drawn_ns_ = -1;  // when last drawn; -1: not yet
    char drawn_[LINE_BYTES] = "";  // the text last drawn
};

// Clears the line from the terminal if one is drawn, before a failure line
// is written. Safe in a signal handler.
void erase_progress_line();

}  // namespace support
