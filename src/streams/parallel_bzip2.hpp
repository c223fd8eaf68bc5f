#pragma once
// bzip2 decoded on many threads, as lbzip2 does, for single-stream and
// multi-stream files alike: a scanner thread reads the compressed bytes and
// cuts them at every block magic it finds; workers decode each piece with
// the own block decoder, or, where it does not decode the piece whole, its
// CRC right, with libbz2, the piece re-framed as a one-block stream; the
// reader takes the pieces in file order, confirms each boundary and checks
// each stream's combined CRC.
//
// A magic may occur inside a block's data by chance. Such a cut makes the
// piece before it fail to decode, since a block decodes to its end only at
// its true end; the reader then joins the piece with the next ones and
// decodes them itself, until they make one block. A piece is delivered only
// once it has decoded whole from a confirmed start. A block that decompresses
// to more than a worker holds (long runs of one byte) is left to the reader,
// which decodes it as it reads.
//
// Between the threads, each piece (Job) goes:
//
//   state    | set by  | becomes  | when
//   ---------|---------|----------|---------------------------------------
//   queued   | scanner | decoding | a worker takes the first queued piece
//   decoding | worker  | decoded  | the decoders are done with it, well or not
//   decoded  | worker  | (taken)  | it is the first piece: the reader takes it
//
// The scanner waits while `in_flight_limit` pieces are held, workers while
// none is queued, the reader while the first is not decoded. The scanner's
// own failures (a read error, data that is no bzip2 stream) and the end of
// the file come as a last, decoded piece, so that the reader meets them in
// their place, after every byte before them.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "streams/compressed_bytes.hpp"

#if defined(VANTREL_WITH_BZIP2)
namespace streams {

class ParallelBzip2 final : public DecodedInput {
public:
    // `workers` threads decode, beside the scanner; at most three pieces per
    // worker, and two more, are read ahead of the reader (their compressed
    // and decoded bytes are most of what the decoder holds).
    ParallelBzip2(CompressedBytes bytes, unsigned workers);
    ~ParallelBzip2() override;
    ParallelBzip2(const ParallelBzip2&) = delete;
    ParallelBzip2& operator=(const ParallelBzip2&) = delete;

    std::size_t read(char* destination, std::size_t max) override;
    std::size_t compressed_taken() const override { return taken_; }

    struct Job;

private:
    void scan();
    void scan_streams();
    void work();
    void put(std::unique_ptr<Job> job);
    std::unique_ptr<Job> take_decoded();
    void take_next_block();
    void take_block(std::unique_ptr<Job> job);
    struct Streaming;
    std::size_t read_streaming(char* destination, std::size_t max);

    CompressedBytes bytes_;
    std::size_t in_flight_limit_;
    std::mutex mutex_;
    // Each thread waits on its own, woken when what it waits for may have
    // come, not at every change (border, 15 processors: 0.74 of the time).
    std::condition_variable room_;           // the scanner: room for a piece
    std::condition_variable queued_work_;    // the workers: a piece queued
    std::condition_variable first_decoded_;  // the reader: the first piece decoded
    std::deque<std::unique_ptr<Job>> jobs_;  // in file order
    std::deque<Job*> queued_;                // of jobs_, not yet taken by a worker
    bool stopping_ = false;

    // The scanner's own: compressed bytes from raw_first_ on.
    std::vector<unsigned char> raw_;
    std::size_t raw_first_ = 0;
    bool raw_ended_ = false;

    // The reader's own.
    std::unique_ptr<Streaming> streaming_;
    std::unique_ptr<Job> delivering_;
    std::size_t delivered_ = 0;  // of its decoded bytes
    std::uint32_t combined_crc_ = 0;
    std::size_t taken_ = 0;
    bool ended_ = false;

    std::vector<std::thread> threads_;  // last: they start once all the rest is made
};

}  // namespace streams
#endif
