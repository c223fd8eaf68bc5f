#include "support/pipe_input.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "support/write_fully.hpp"

namespace support {

PipeInput::PipeInput(int fd) : fd_(fd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    own_read_ = ends[0];
    own_write_ = ends[1];
    // A splice moves at most what the writer's pipe holds: as much room here.
    const int size = ::fcntl(fd_, F_GETPIPE_SZ);
    if (size > 0) ::fcntl(own_write_, F_SETPIPE_SZ, size);
}

PipeInput::~PipeInput() { read_through_read_alone(); }

void PipeInput::read_through_read_alone() {
    if (own_read_ < 0) return;
    ::close(own_read_);
    ::close(own_write_);
    own_read_ = own_write_ = -1;
}

long PipeInput::read_some(void* destination, std::size_t max) {
    if (own_read_ < 0) return support::read_some(fd_, destination, max);
    ssize_t moved;
    do moved = ::splice(fd_, nullptr, own_write_, nullptr, max, SPLICE_F_MOVE);
    while (moved < 0 && errno == EINTR);
    if (moved < 0 && errno == EINVAL) {
        read_through_read_alone();
        return support::read_some(fd_, destination, max);
    }
    if (moved <= 0) return moved;
    // All of them are there: the reads take them without waiting.
    for (std::size_t got = 0; got < static_cast<std::size_t>(moved);) {
        const long more = support::read_some(own_read_, static_cast<char*>(destination) + got,
                                             static_cast<std::size_t>(moved) - got);
        if (more < 0) return -1;
        if (more == 0) {  // none can: the write end is the process's own
            errno = EIO;
            return -1;
        }
        got += static_cast<std::size_t>(more);
    }
    return moved;
}

}  // namespace support
