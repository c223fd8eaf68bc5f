#pragma once
// Writing a whole buffer to a file descriptor, through as many write() calls
// as the kernel needs.

#include <cstddef>

namespace support {

// Writes `count` bytes to fd, again after an interrupted call; 0, or the
// errno of the write that failed.
int write_fully(int fd, const char* bytes, std::size_t count);

}  // namespace support
