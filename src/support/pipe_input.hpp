#pragma once
// Reading a pipe by moving its writer's pages into a pipe of the process's
// own with splice(), then reading them from there. read() on the writer's
// pipe holds the pipe's lock while it copies the bytes out and frees their
// pages, and the writer waits for that lock (cat, writing 1.44 GB, spent two
// thirds of its time spinning on it); moving the pages holds it briefly, and
// the copy is made from the process's own pipe, which no one else waits for.
// cat into a reader of 1 MiB reads: 0.76 of the time; cat | vantrel -,
// border, 15 processors: 0.82 (par where more threads run than processors).

#include <cstddef>

namespace support {

class PipeInput {
public:
    // Reads fd, a pipe; through read() alone where the system gives no pipe
    // of its own or refuses to splice from fd.
    explicit PipeInput(int fd);
    PipeInput(const PipeInput&) = delete;
    PipeInput& operator=(const PipeInput&) = delete;
    ~PipeInput();

    // As read_some (write_fully.hpp): up to `max` bytes, whatever the writer
    // had handed over, or -1 with errno set. Nothing is left in the pipe of
    // its own between calls.
    long read_some(void* destination, std::size_t max);

private:
    void read_through_read_alone();

    int fd_;
    int own_read_ = -1;
    int own_write_ = -1;
};

}  // namespace support
