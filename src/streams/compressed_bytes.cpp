/*
 * Hands out the bytes read ahead from memory, then the rest from the descriptor; one running
 * offset picks the source and is what a skip moves.
 */
#include "streams/compressed_bytes.hpp"

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/fatal_error.hpp"
#include "support/write_fully.hpp"

namespace streams {

std::size_t CompressedBytes::read(unsigned char* destination, std::size_t max) {
    // A call never mixes the two sources: with 6 first bytes and read_ at 4, a max of 100 returns
    // 2.
    if (read_ < first_bytes_.size()) {
        const std::size_t count = std::min(max, first_bytes_.size() - read_);
        std::memcpy(destination, first_bytes_.data() + read_, count);
        read_ += count;
        return count;
    }
    const long got = support::read_some(fd_, destination, max);
    if (got < 0) support::fail_system(path_, errno);
    read_ += static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got);
}

void CompressedBytes::skip_to(std::size_t offset) {
    // No seek for an offset up to the end of first_bytes_: the descriptor must still stand just
    // after them.
    if (offset > first_bytes_.size() && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
        support::fail_system(path_, errno);
    read_ = offset;
}

void CompressedBytes::fail_corrupt(const char* format, std::size_t offset) const {
    support::fail(path_ + ": corrupt " + format + " data at compressed byte " + std::to_string(offset));
}

void CompressedBytes::fail_truncated(const char* format, std::size_t offset) const {
    support::fail(path_ + ": " + format + " data truncated at compressed byte " + std::to_string(offset));
}

}  // namespace streams
