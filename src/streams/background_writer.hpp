#pragma once
// An output file written by a thread of its own, so that the thread that
// makes the output goes on while the kernel copies the last buffer. Writes
// keep their order; a failed write stops the writing, and its failure is
// raised in the making thread where that thread next hands over a buffer,
// settles, or fails otherwise: one thread would have met it first.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "streams/output_buffer.hpp"
#include "support/fatal_error.hpp"

namespace streams {

class BackgroundWriter final : public support::PendingWork {
public:
    // Made by the thread that hands over the buffers; fd stays open meanwhile.
    BackgroundWriter(int fd, std::string path);
    // Waits for the write under way; raises nothing.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // The buffer's bytes are written next; `buffer` is then empty, for the
    // bytes that follow. Waits for the write before.
    void hand_over(OutputBuffer& buffer);
    // Waits for every write handed over; raises the failure of one.
    void settle() override;

private:
    void write_handed_over(std::stop_token stop);

    const int fd_;
    const std::string path_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    OutputBuffer writing_;
    bool busy_ = false;  // writing_ holds bytes handed over
    int error_ = 0;      // of the write that failed
    support::SettledBeforeFailing settled_{*this};
    std::jthread thread_;
};

}  // namespace streams
