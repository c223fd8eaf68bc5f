/*
 * Cuts an input stream into chunks that begin at element lines, read ahead by a thread of its own
 * into a ring of buffers. Each buffer holds its chunk and then a margin of the bytes that follow,
 * which the next buffer holds again as its beginning. The reader announces a chunk through the
 * buffer's state and refills the buffer only once given_back_ has passed that chunk. To leave off
 * early, stop() comes first, then hand_back_from() returns the bytes not used to the stream.
 */
#include "clipping/stream_chunks.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "reader/osm_lexer.hpp"

namespace clipping {

namespace {
constexpr std::size_t PADDING = 1 + reader::Tokenizer::PADDING;
}  // namespace

// At least two buffers, because the bytes after a cut are copied from one into the next. The
// thread starts last, when the first buffer is set up.
StreamChunks::StreamChunks(streams::InputStream& stream, std::string_view first, std::size_t first_offset,
                           std::size_t chunk_bytes, std::size_t buffers)
    : stream_(stream), chunk_bytes_(chunk_bytes),
      margin_(std::clamp(chunk_bytes, SMALLEST_MARGIN, LARGEST_MARGIN)), ring_(std::max<std::size_t>(buffers, 2)),
      offset_(first_offset) {
    Buffer& buffer = ring_[0];
    buffer.capacity = first.size() + chunk_bytes_ + margin_ + PADDING;
    buffer.data = std::make_unique_for_overwrite<char[]>(buffer.capacity);
    std::memcpy(buffer.data.get(), first.data(), first.size());
    filled_ = first.size();
    reader_ = std::jthread([this] { read_on(); });
}

bool StreamChunks::has_chunk(std::uint64_t chunk) const {
    const std::atomic<std::uint32_t>& state = ring_[chunk % ring_.size()].state;
    for (;;) {
        const std::uint32_t now = state.load(std::memory_order_acquire);
        // Checked before ENDED, so that chunks published before the end are still handed out. The
        // acquire pairs with the release in publish() and makes the buffer's fields visible.
        if (published(chunk, now)) return true;
        if ((now & ENDED) != 0) return false;
        state.wait(now, std::memory_order_acquire);
    }
}

void StreamChunks::stop() {
    const std::uint64_t given_back = given_back_.load();
    if ((given_back & STOPPING) == 0) given_back_.store(given_back | STOPPING);
    end_chunks();
    // After the join the reader's plain fields can be read from this thread.
    if (reader_.joinable()) reader_.join();
}

void StreamChunks::read_on() {
    try {
        for (;;) {
            Buffer& buffer = ring_[filling_ % ring_.size()];
            const std::size_t cut = cut_in(buffer);
            if (cut == 0) {
                // An empty input gives no chunk at all.
                if (filled_ > 0) publish(buffer, filled_);
                break;
            }
            // When stopped here, the current chunk is still unpublished: filled_ and offset_
            // describe it for hand_back_from().
            if (!wait_until_free(filling_ + 1)) return;
            Buffer& next = ring_[(filling_ + 1) % ring_.size()];
            const std::size_t carried = filled_ - cut;
            // A buffer grown for a long element is not kept so.
            const std::size_t wanted = carried + chunk_bytes_ + margin_ + PADDING;
            if (next.capacity < wanted || next.capacity > 2 * wanted) {
                next.capacity = wanted;
                next.data = std::make_unique_for_overwrite<char[]>(next.capacity);
            }
            // Before publish(), which writes its zero padding over the bytes behind the margin,
            // and these belong to the next chunk.
            std::memcpy(next.data.get(), buffer.data.get() + cut, carried);
            publish(buffer, cut);
            offset_ += cut;
            filled_ = carried;
        }
    } catch (...) {
        failure_ = std::current_exception();  // its bytes before go to the ordering thread
    }
    end_chunks();
}

// Where the chunk in `buffer` ends, its margin read after it; 0 when it
// holds the rest of the input. Reads the bytes needed.
std::size_t StreamChunks::cut_in(Buffer& buffer) {
    for (;;) {
        if (filled_ > chunk_bytes_) {
            const char* const begin = buffer.data.get();
            const char* const end = begin + filled_;
            const char* const cut = element_line_after(begin + chunk_bytes_, end);
            // A cut counts only with a whole margin read behind it, unless the stream has ended.
            // If chunk and margin were both 1000 bytes, a cut at 1030 would need 2030 bytes in the
            // buffer.
            if (cut != end && (static_cast<std::size_t>(end - cut) >= margin_ || stream_ended_))
                return static_cast<std::size_t>(cut - begin);
        }
        // Asked after the search, since what remains at the end of the stream may still hold
        // several chunks.
        if (stream_ended_) return 0;
        read_more(buffer);
    }
}

void StreamChunks::read_more(Buffer& buffer) {
    const std::size_t wanted = chunk_bytes_ + margin_;
    // Small chunks read little more than they hold, or each would carry the
    // rest of a large read over to the next.
    const std::size_t step = std::min(std::max(wanted > filled_ ? wanted - filled_ : 0, std::min(READ_STEP, wanted)),
                                      streams::INPUT_AREA_SIZE);
    if (buffer.capacity < filled_ + step + PADDING) {
        // An element longer than a chunk: the buffer grows.
        const std::size_t grown = std::max(buffer.capacity * 2, filled_ + step + PADDING);
        auto data = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(data.get(), buffer.data.get(), filled_);
        buffer.data = std::move(data);
        buffer.capacity = grown;
    }
    const std::size_t got = stream_.read(buffer.data.get() + filled_, step);
    filled_ += got;
    stream_ended_ = got == 0;
}

bool StreamChunks::wait_until_free(std::uint64_t chunk) {
    const std::uint64_t given_back = given_back_.wait_until([&](std::uint64_t now) {
        // With 4 buffers, chunk 5 takes the place of chunk 1 and waits until 2 chunks are given
        // back. The test against the ring's size comes first, as the subtraction would wrap for
        // the first chunks.
        return (now & STOPPING) != 0 || chunk < ring_.size() || now > chunk - ring_.size();
    });
    return (given_back & STOPPING) == 0;
}

void StreamChunks::publish(Buffer& buffer, std::size_t limit) {
    const std::size_t end = std::min(limit + margin_, filled_);
    char* const begin = buffer.data.get();
    std::memset(begin + end, 0, PADDING);
    buffer.bytes = ChunkBytes{begin, begin + end, {offset_, 0, 0}};
    buffer.limit = begin + limit;
    // Can also hold for the chunk before the last, when its margin reaches the end of the input.
    buffer.input_end = stream_ended_ && end == filled_;
    if (limit == filled_) filled_ = 0;  // the last chunk: nothing is left to read
    // Comes after the fields are written: from here on another thread may read the buffer.
    buffer.state.fetch_add(1, std::memory_order_release);
    buffer.state.notify_all();
    ++filling_;
}

void StreamChunks::end_chunks() {
    // A waiter may sleep on any buffer's state, so all are marked and woken. Marking twice changes
    // nothing.
    for (Buffer& buffer : ring_) {
        buffer.state.fetch_or(ENDED, std::memory_order_acq_rel);
        buffer.state.notify_all();
    }
}

void StreamChunks::hand_back_from(std::size_t offset) {
    std::string rest;
    const auto keep = [&](const char* begin, std::size_t from, std::size_t to) {
        // Keeps the part at or after offset: for bytes 1000 to 1500 and offset 1200, the last 300.
        if (std::max(from, offset) < to) rest.append(begin + (std::max(from, offset) - from), begin + (to - from));
    };
    for (std::uint64_t chunk = given_back_.load() & ~STOPPING; chunk < filling_; ++chunk) {
        const Buffer& buffer = ring_[chunk % ring_.size()];
        // Only up to the limit, as the margin's bytes come again with the next buffer.
        keep(buffer.bytes.begin, buffer.bytes.place.offset, buffer.bytes.offset_of(buffer.limit));
    }
    // The bytes read but not published; none after the last chunk, which sets filled_ to 0.
    keep(ring_[filling_ % ring_.size()].data.get(), offset_, offset_ + filled_);
    stream_.read_again(std::move(rest), failure_);
}

}  // namespace clipping
