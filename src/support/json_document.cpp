/*
 * Loads a whole file into memory and scans it with plain pointers. The scanners look at a byte
 * before testing for the end, relying on the NUL padding: NUL matches no token, so a scan stops
 * there and fails or returns. Only string_at and the functions that call it write text out, into a
 * string the caller owns. Control passes by return value, each scanner's result being the next
 * one's start, and errors leave through fail_at, which works out line and column only then.
 */
#include "support/json_document.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fatal_error.hpp"

namespace support::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads until read returns 0 and does not rely on the size fstat reports. The first error ends the
// loop and is kept in a local, because close may change errno and the descriptor has to be closed
// before fail_system throws.
std::string read_file(const std::string& path, std::size_t padding) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) support::fail_system(path, errno);
    struct stat status {};
    // Opening a directory read-only succeeds, so it is turned down here with EISDIR.
    int error = ::fstat(fd, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
    std::string text;
    char buffer[1 << 16];
    while (error == 0) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            // An interrupted read, EINTR, is not an error and is simply tried again.
            error = errno;
        }
    }
    ::close(fd);
    if (error != 0) support::fail_system(path, error);
    text.append(padding, '\0');
    return text;
}

void append_utf8(std::string& text, std::uint32_t code) {
    if (code < 0x80) {
        text.push_back(static_cast<char>(code));
        return;
    }
    const int tail = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
    text.push_back(static_cast<char>((0xF00u >> tail) | (code >> (6 * tail))));
    for (int k = tail - 1; k >= 0; --k) text.push_back(static_cast<char>(0x80 | ((code >> (6 * k)) & 0x3F)));
}

}  // namespace

// The order of the members matters: begin_ and end_ are taken from text_, which must be filled
// first. A 10-byte file with a padding of 4 gives a text of 14 bytes and end_ at begin_ + 10.
Document::Document(const std::string& path, std::size_t padding)
    : path_(path), text_(read_file(path, padding)), begin_(text_.data()), end_(begin_ + text_.size() - padding) {}

const char* Document::start() const {
    // The view is bounded by end_, so a file shorter than the three bytes of the mark just does
    // not match.
    return std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)).starts_with("\xEF\xBB\xBF") ? begin_ + 3
                                                                                                          : begin_;
}

std::string Document::place(const char* at) const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p < at; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    const auto column = static_cast<std::size_t>(at - line_start) + 1;
    return path_ + ":" + std::to_string(line) + ":" + std::to_string(column);
}

void Document::fail_at(const char* at, const std::string& message) const {
    // Calls fail and not support::fail_at, since the place is already in the message and the other
    // would look for one in the thread's current input reader.
    support::fail(place(at) + ": " + context_ + message);
}

const char* Document::string_at(const char* p, std::string& value) const {
    value.clear();
    for (++p;;) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') return p + 1;
        // Must come before the control character test, as the padding NUL at end_ would otherwise
        // be reported as one. A NUL inside the file does get that message.
        if (p == end_) fail_at(p, "malformed JSON: unterminated string");
        if (c < 0x20) fail_at(p, "malformed JSON: control character in a string");
        if (c == '\\') {
            p = escape_at(p, value);
        } else {
            value.push_back(static_cast<char>(c));
            ++p;
        }
    }
}

// The escape at p, appended to value; where it ends. A \u escape of a lone
// surrogate is kept as its own code.
const char* Document::escape_at(const char* p, std::string& value) const {
    static constexpr std::string_view plain = "\"\\/bfnrt";
    static constexpr std::string_view meant = "\"\\/\b\f\n\r\t";
    // The two tables run in parallel: n is at index 5 of plain, and index 5 of meant is the
    // newline. A backslash as the last byte of the file finds the padding NUL here, which is in
    // neither table.
    if (const std::size_t at = plain.find(p[1]); at != std::string_view::npos) {
        value.push_back(meant[at]);
        return p + 2;
    }
    const auto code_at = [this](const char* escape) -> std::optional<std::uint32_t> {
        if (escape[0] != '\\' || escape[1] != 'u') return std::nullopt;
        std::uint32_t code = 0;
        for (int k = 2; k < 6; ++k) {
            const char c = escape[k];
            const int digit = is_digit(c) ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
            // Stops at the first byte that is no hex digit, so an escape cut short by the end of
            // the file is not read beyond the padding.
            if (digit < 0 || escape + k >= end_) return std::nullopt;
            code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        return code;
    };
    const std::optional<std::uint32_t> code = code_at(p);
    if (!code) fail_at(p, "malformed JSON: bad escape in a string");
    if (*code >= 0xD800 && *code < 0xDC00) {
        // A high surrogate takes the next escape with it only if that is a low one; otherwise the
        // next escape is left to be read by itself.
        const std::optional<std::uint32_t> low = code_at(p + 6);
        if (low && *low >= 0xDC00 && *low < 0xE000) {
            append_utf8(value, 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00));
            return p + 12;
        }
    }
    append_utf8(value, *code);
    return p + 6;
}

const char* Document::member_name_at(const char* p, std::string& name) const {
    if (*p != '"') fail_at(p, "malformed JSON: expected a member name");
    p = skip_space(string_at(p, name));
    if (*p != ':') fail_at(p, "malformed JSON: expected ':'");
    return p + 1;
}

const char* Document::number_end(const char* p) const {
    const char* const start = p;
    p += *p == '-';
    if (!is_digit(*p)) fail_at(start, "malformed JSON: bad number");
    // For "01" the end returned is at the 1, and it is up to the caller to reject what follows.
    if (*p == '0') {
        ++p;  // a leading zero stands alone
    } else {
        while (is_digit(*p)) ++p;
    }
    if (*p == '.') {
        // At least one digit must follow the point, so "1." fails, and the failure is placed at
        // the start of the number.
        if (!is_digit(*++p)) fail_at(start, "malformed JSON: bad number");
        while (is_digit(*p)) ++p;
    }
    if ((*p | 0x20) == 'e') {
        ++p;
        p += *p == '+' || *p == '-';
        if (!is_digit(*p)) fail_at(start, "malformed JSON: bad number");
        while (is_digit(*p)) ++p;
    }
    return p;
}

const char* Document::scalar_end(const char* p) const {
    if (*p == '-' || is_digit(*p)) return number_end(p);
    for (const std::string_view word : {"true", "false", "null"}) {
        // Only the word itself is compared: "nullx" ends at the x, which then fails where a comma,
        // a bracket or the end is expected.
        if (static_cast<std::size_t>(end_ - p) >= word.size() && std::string_view(p, word.size()) == word) {
            return p + word.size();
        }
    }
    fail_at(p, "malformed JSON: expected a value");
}

// Open arrays and objects are kept as a stack of their closing brackets,
// not by recursion.
const char* Document::skip_value(const char* p) const {
    // One byte for each open level, so deep nesting uses heap memory and not the call stack. For
    // [{"a":1}] it grows to "]}" and is empty again at the end.
    std::string closers;
    std::string text;
    for (;;) {
        p = skip_space(p);
        if (*p == '[' || *p == '{') {
            const char closer = *p == '[' ? ']' : '}';
            p = skip_space(p + 1);
            // A non-empty container goes back to the top of the loop to read its first value, in
            // an object after the member's name. An empty one counts as a finished value and falls
            // through to the closing loop.
            if (*p != closer) {
                closers.push_back(closer);
                if (closer == '}') p = member_name_at(p, text);
                continue;
            }
            ++p;
        } else {
            p = *p == '"' ? string_at(p, text) : scalar_end(p);
        }
        // After a value: close the arrays and objects it ends.
        for (;;) {
            if (closers.empty()) return p;
            p = skip_space(p);
            if (*p == ',') {
                p = skip_space(p + 1);
                if (closers.back() == '}') p = member_name_at(p, text);
                // The outer loop now requires a value, so a trailing comma as in [1,] fails; in an
                // object, member_name_at has already failed on it.
                break;
            }
            if (*p != closers.back()) fail_at(p, closers.back() == ']' ? "malformed JSON: expected ',' or ']'"
                                                                       : "malformed JSON: expected ',' or '}'");
            ++p;
            closers.pop_back();
        }
    }
}

void Document::expect_end(const char* p) const {
    p = skip_space(p);
    // Compared with end_ and not with a NUL, so a NUL byte within the file is not taken for its
    // end.
    if (p != end_) fail_at(p, "malformed JSON: expected the end of the file");
}

}  // namespace support::json
