#pragma once
// A zstd file of several frames (as pzstd and this program write them)
// decoded a frame on each worker thread. The reader's thread cuts the mapped
// file at the frames' ends, which their block headers give, queues each
// frame, and takes the decoded frames in file order.
//
// A frame that does not decode whole within a worker's room (a broken or cut
// frame, or one that decompresses to more than FRAME_ROOM) ends the parallel
// decoding: the rest of the file, from that frame's start, is read by the
// one-thread decoder, which fails where it would have failed from the start.
//
// Between the threads each frame goes, under mutex_:
//
//   state    | set by    | becomes  | when
//   ---------|-----------|----------|------------------------------------
//   queued   | the reader| decoding | a worker takes the first queued frame
//   decoding | a worker  | decoded  | done, whole or failed
//   decoded  | a worker  | (taken)  | the reader has handed out its bytes
//
// Frames are numbered; `queued_` frames were queued, `taken_by_workers_` of
// them taken by workers, and the reader holds frame `reading_`. At most
// `slots` frames are held from reading_ on.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "streams/compressed_bytes.hpp"

#if defined(VANTREL_WITH_ZSTD)
#include <zstd.h>

namespace streams {

class ParallelZstd final : public DecodedInput {
public:
    // A decoder with `workers` threads when the regular file open at fd holds
    // more than one frame, else null; `bytes` is kept for the one-thread
    // decoder that may read the rest.
    static std::unique_ptr<DecodedInput> open(CompressedBytes& bytes, int fd, unsigned workers);
    ~ParallelZstd() override;
    ParallelZstd(const ParallelZstd&) = delete;
    ParallelZstd& operator=(const ParallelZstd&) = delete;

    std::size_t read(char* destination, std::size_t max) override;
    std::size_t compressed_taken() const override;

private:
    // The decompressed bytes a frame may take on a worker.
    static constexpr std::size_t FRAME_ROOM = std::size_t{16} << 20;
    struct Frame {
        std::size_t start = 0;  // in the file
        std::size_t size = 0;   // compressed
        std::unique_ptr<char[]> decoded;
        std::size_t decoded_size = 0;
        std::size_t capacity = 0;
        bool done = false;
        bool whole = false;
    };

    ParallelZstd(CompressedBytes bytes, const unsigned char* file, std::size_t file_size, unsigned workers);
    void decode_frames(std::stop_token stop);
    bool decode(ZSTD_DStream* stream, Frame& frame);
    // Queues the frames that come next while slots are free.
    void queue_frames();
    // The rest of the file, from `offset`, to the one-thread decoder.
    void read_on_alone(std::size_t offset);
    Frame& slot(std::uint64_t number) { return frames_[number % frames_.size()]; }

    CompressedBytes bytes_;
    const unsigned char* const file_;  // mapped
    const std::size_t file_size_;
    std::vector<Frame> frames_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t queued_ = 0;
    std::uint64_t taken_by_workers_ = 0;
    std::uint64_t reading_ = 0;
    // The reader's own.
    std::size_t cut_at_ = 0;         // where the next frame starts
    bool cutting_ended_ = false;     // no frame is queued after those queued
    bool alone_after_ = false;       // and the one-thread decoder reads from cut_at_
    bool holding_ = false;           // frame reading_ is decoded and being read
    std::size_t read_at_ = 0;        // in it
    std::size_t released_to_ = 0;    // mapped pages before it were let go
    std::size_t taken_ = 0;          // compressed bytes of the frames handed out
    std::unique_ptr<DecodedInput> alone_;
    std::vector<std::jthread> threads_;  // last: started once all else is made
};

}  // namespace streams
#endif
