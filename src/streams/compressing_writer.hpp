#pragma once
// An output file written compressed, its pieces compressed by several
// threads at once. Each piece becomes a whole gzip member, bzip2 stream or
// zstd frame, and the file is their concatenation in order, which gzip,
// bzip2, zstd and the libraries that read them take as one file, as they
// take the files of pigz, pbzip2 and pzstd.
//
// The protocol between the making thread, which hands over pieces, and the
// compressing threads, each slot passing through these states in turn:
//
//   state       moved on by                         what the slot holds
//   free        the making thread, in hand_over      nothing of use
//   filled      a compressing thread, taking it      a piece, numbered in order
//   compressing that thread, when done               the piece
//   compressed  the thread that writes, in order     the piece compressed
//
// Every field is guarded by mutex_. The compressed slots are written in the
// order of their numbers, by one compressing thread at a time (writing_),
// so that writes keep their order without a thread of their own. A failed
// write or compression stops the writing; its failure is raised in the
// making thread at its next hand_over or settle, as BackgroundWriter does.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "streams/output_buffer.hpp"
#include "support/fatal_error.hpp"

namespace streams {

enum class OutputCompression { none, gzip, bzip2, zstd };

// What the output's name asks for: a name ending in .gz, .bz2 or .zst is
// written compressed. Fails for a format this build cannot write.
OutputCompression output_compression_of(const std::string& path);

class CompressingWriter final : public support::PendingWork {
public:
    // Made by the thread that hands over the pieces; fd stays open meanwhile.
    CompressingWriter(int fd, std::string path, OutputCompression compression, unsigned threads);
    // Stops the threads; raises nothing.
    ~CompressingWriter();
    CompressingWriter(const CompressingWriter&) = delete;
    CompressingWriter& operator=(const CompressingWriter&) = delete;

    // The buffer's bytes are compressed and written next; `buffer` is then
    // empty, for the bytes that follow. Waits while every slot is taken.
    void hand_over(OutputBuffer& buffer);
    // Waits for every piece handed over to be written; raises the failure
    // of one.
    void settle() override;

private:
    enum class State { free, filled, compressing, compressed };
    // Room for compressed bytes, grown to the compressor's bound for a
    // piece; only the pages written to take memory.
    struct CompressedPiece {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::size_t capacity = 0;
        char* room_for(std::size_t count) {
            if (count > capacity) {
                bytes = std::make_unique_for_overwrite<char[]>(count);
                capacity = count;
            }
            return bytes.get();
        }
    };
    struct Slot {
        State state = State::free;
        std::uint64_t number = 0;
        OutputBuffer piece;
        CompressedPiece compressed;
    };

    void compress_pieces(std::stop_token stop);
    // With the lock held: writes the compressed slots that come next in
    // order, unlocking while it writes.
    void write_in_order(std::unique_lock<std::mutex>& lock);
    std::span<Slot> slots() { return {slots_.get(), slot_count_}; }

    const int fd_;
    const std::string path_;
    const OutputCompression compression_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::unique_ptr<Slot[]> slots_;
    std::size_t slot_count_ = 0;
    std::uint64_t handed_over_ = 0;  // pieces numbered so far
    std::uint64_t written_ = 0;      // pieces written, in order
    bool writing_ = false;           // a thread writes slots now
    int error_ = 0;                  // of the write that failed
    std::string compression_error_;  // of the compression that failed
    support::SettledBeforeFailing settled_{*this};
    std::vector<std::jthread> threads_;
};

}  // namespace streams
