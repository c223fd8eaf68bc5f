#include "streams/background_writer.hpp"

#include "support/write_fully.hpp"

namespace streams {

BackgroundWriter::BackgroundWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    writing_.reserve(1);  // storage, which continue_after needs of both buffers
    thread_ = std::jthread([this](std::stop_token stop) { write_handed_over(stop); });
}

BackgroundWriter::~BackgroundWriter() {
    thread_.request_stop();
    thread_.join();
}

void BackgroundWriter::hand_over(OutputBuffer& buffer) {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        if (error_ == 0) {
            writing_.swap(buffer);
            buffer.continue_after(writing_);
            busy_ = true;
            changed_.notify_all();
            return;
        }
    }
    settle();  // raises the failure
}

// A failure is raised with the lock released: raising settles this writer.
void BackgroundWriter::settle() {
    int error = 0;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        error = error_;
    }
    if (error != 0) support::fail_system(path_, error);
}

// A stop comes only once the writes handed over are written.
void BackgroundWriter::write_handed_over(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [this] { return busy_; })) {
        lock.unlock();
        const int error = support::write_fully(fd_, writing_.data(), writing_.size());
        lock.lock();
        error_ = error;
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace streams
