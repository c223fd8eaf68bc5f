/*
 * Loops around write() and read() that repeat a call a signal interrupted; a short write moves the
 * pointer on and shrinks the count, while a short read is returned as it came.
 */
#include "support/write_fully.hpp"

#include <cerrno>
#include <unistd.h>

namespace support {

int write_fully(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return 0;
}

long read_some(int fd, void* destination, std::size_t max) {
    ssize_t got;
    do got = ::read(fd, destination, max);
    while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace support
