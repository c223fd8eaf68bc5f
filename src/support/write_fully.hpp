#pragma once
// Writing a whole buffer to a file descriptor, through as many write() calls
// as the kernel needs, and reading what one read() gives.

#include <cstddef>

namespace support {

// Writes `count` bytes to fd, again after an interrupted call; 0, or the
// errno of the write that failed.
int write_fully(int fd, const char* bytes, std::size_t count);

// Reads up to `max` bytes from fd, again after an interrupted call: how many
// came (0 at the end), or -1 with errno set.
long read_some(int fd, void* destination, std::size_t max);

}  // namespace support
