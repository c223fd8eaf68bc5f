#pragma once
// The chunks of a stream of bytes (a decompressed file, a pipe), for
// ChunkPipeline. A reading thread takes the stream's bytes into one buffer
// per chunk, in a ring of as many as the pipeline has slots, each used again
// once the ordering thread gave its chunk back. It cuts a chunk at the first
// line that starts an element chunk_bytes in, and keeps a margin of the bytes
// after the cut behind it, where an element that runs past the cut is read
// to its end; the bytes from the cut on start the next chunk's buffer.
// Memory: slots times (chunk_bytes + margin), about 21 MiB with 15 threads
// and chunks of 1 MiB, besides the decoder's own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "clipping/chunk_pipeline.hpp"
#include "streams/geo_base.hpp"
#include "support/awaited_value.hpp"

namespace clipping {

class StreamChunks {
public:
    // The chunks of `stream`, whose bytes up to offset first_offset were
    // read, from `first`, the bytes after them that a reader took already.
    StreamChunks(streams::InputStream& stream, std::string_view first, std::size_t first_offset,
                 std::size_t chunk_bytes, std::size_t buffers);
    StreamChunks(const StreamChunks&) = delete;
    StreamChunks& operator=(const StreamChunks&) = delete;
    ~StreamChunks() { stop(); }

    // The places of the bytes before a chunk are known only in order.
    static constexpr bool COUNTS_LINES = true;
    // Whether the chunk comes, waiting for its bytes or for the end.
    bool has_chunk(std::uint64_t chunk) const;
    bool arrived(std::uint64_t chunk) const { return published(chunk, state_of(chunk)); }
    bool past_end(std::uint64_t chunk) const {
        const std::uint32_t state = state_of(chunk);
        return (state & ENDED) != 0 && !published(chunk, state);
    }
    // Of a chunk that arrived.
    const ChunkBytes& bytes(std::uint64_t chunk) const { return ring_[chunk % ring_.size()].bytes; }
    const char* start(std::uint64_t chunk) const { return bytes(chunk).begin; }
    const char* limit(std::uint64_t chunk) const { return ring_[chunk % ring_.size()].limit; }
    // The stream delivered its bytes after text mode.
    bool as_in_file(std::uint64_t) const { return true; }
    // The two bytes after the stop were looked at to tell a comment: a
    // reader that met the end of the margin there met no end of the input.
    bool stop_as_in_file(std::uint64_t chunk, const char* stop) const {
        const Buffer& buffer = ring_[chunk % ring_.size()];
        return buffer.input_end || stop + 2 <= buffer.bytes.end;
    }
    void passed(std::size_t) {}
    // Chunks are given back in order.
    void given_back(std::uint64_t chunk) { given_back_.store(chunk + 1); }
    // Ends the reading thread, once its read under way is done. By the
    // thread that gives chunks back.
    void stop();
    // After stop: the stream delivers the bytes from `offset` on that were
    // taken from it (not given back yet), then the failure the reading met.
    void hand_back_from(std::size_t offset);

private:
    // A buffer's state counts the chunks published in it, ENDED added once no
    // more come. Only the reader of its next chunk waits on it: publishing a
    // chunk wakes no other thread (waking them all cost the decoder a tenth).
    static constexpr std::uint32_t ENDED = std::uint32_t{1} << 31;
    // Added to the chunks given back once the reading is to stop.
    static constexpr std::uint64_t STOPPING = std::uint64_t{1} << 63;
    struct Buffer {
        std::atomic<std::uint32_t> state{0};
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
        ChunkBytes bytes;
        const char* limit = nullptr;
        bool input_end = false;  // its bytes reach the end of the input
    };
    static constexpr std::size_t LARGEST_MARGIN = std::size_t{64} << 10;
    static constexpr std::size_t SMALLEST_MARGIN = 16;
    static constexpr std::size_t READ_STEP = std::size_t{64} << 10;

    std::uint32_t state_of(std::uint64_t chunk) const {
        return ring_[chunk % ring_.size()].state.load(std::memory_order_acquire);
    }
    bool published(std::uint64_t chunk, std::uint32_t state) const { return (state & ~ENDED) > chunk / ring_.size(); }
    void read_on();
    std::size_t cut_in(Buffer& buffer);
    void read_more(Buffer& buffer);
    bool wait_until_free(std::uint64_t chunk);
    void publish(Buffer& buffer, std::size_t limit);
    void end_chunks();

    streams::InputStream& stream_;
    const std::size_t chunk_bytes_;
    const std::size_t margin_;
    std::vector<Buffer> ring_;
    // The reading thread's, then, once it ended, the ordering thread's: the
    // chunk it fills, in whose buffer filled_ bytes from offset_ on are read.
    std::uint64_t filling_ = 0;
    std::size_t filled_ = 0;
    std::size_t offset_;
    bool stream_ended_ = false;
    std::exception_ptr failure_;  // the reading's, set before ENDED

    // Chunks given back, STOPPING added; the reading thread, ahead by the
    // whole ring, sleeps on it, and giving a chunk back wakes it only then.
    support::AwaitedValue<std::uint64_t> given_back_;
    std::jthread reader_;
};
// Its buffers go back whole, when the ordering thread has passed them.
static_assert(!ReleasingSource<StreamChunks>);

}  // namespace clipping
