/*
 * Decodes the frames of a memory-mapped zstd file side by side and gives their bytes out in file
 * order. read() drives it from the caller's thread: it frees the slot it has used up, queues
 * further frames into the ring of slots, then waits until the next frame in order is done. Workers
 * claim frame numbers under mutex_ but decode without it, because a slot belongs to one thread at
 * a time: to a worker until done is set, then to the reader until reading_ moves on. When a frame
 * cannot be measured or decoded, a sequential decoder takes over for good.
 */
#include "streams/parallel_zstd.hpp"

#if defined(VANTREL_WITH_ZSTD)
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <zstd.h>

#include "streams/stream_decoders.hpp"

namespace streams {
namespace {

struct FreeStream {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// The mapped file's pages read through are let go in steps of this.
constexpr std::size_t RELEASE_STEP = std::size_t{64} << 20;

}  // namespace

std::unique_ptr<DecodedInput> ParallelZstd::open(CompressedBytes& bytes, int fd, unsigned workers) {
    struct stat info;
    if (workers == 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return nullptr;
    const auto size = static_cast<std::size_t>(info.st_size);
    void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto* const file = static_cast<const unsigned char*>(mapped);
    // One frame, or a first one too large for a worker: one thread reads it
    // as fast, with no room held for frames.
    const std::size_t first = ZSTD_findFrameCompressedSize(file, size);
    const unsigned long long content = ZSTD_getFrameContentSize(file, size);
    // A first frame as long as the file is the only one. ZSTD_CONTENTSIZE_ERROR is a huge number,
    // as the unknown mark is, so it fails the size test too.
    if (ZSTD_isError(first) || first >= size || (content != ZSTD_CONTENTSIZE_UNKNOWN && content > FRAME_ROOM)) {
        ::munmap(mapped, size);
        return nullptr;
    }
    return std::unique_ptr<DecodedInput>(new ParallelZstd(std::move(bytes), file, size, workers));
}

ParallelZstd::ParallelZstd(CompressedBytes bytes, const unsigned char* file, std::size_t file_size, unsigned workers)
    : bytes_(std::move(bytes)), file_(file), file_size_(file_size), frames_(std::size_t{workers} + 2) {
    for (unsigned i = 0; i < workers; ++i)
        threads_.emplace_back([this](std::stop_token stop) { decode_frames(stop); });
}

ParallelZstd::~ParallelZstd() {
    // All are told to stop before the first join, so they wind down together. The joins must come
    // before munmap, as a worker finishes the frame it is on and reads the mapping until then.
    for (std::jthread& thread : threads_) thread.request_stop();
    threads_.clear();
    ::munmap(const_cast<unsigned char*>(file_), file_size_);
}

std::size_t ParallelZstd::compressed_taken() const { return alone_ ? alone_->compressed_taken() : taken_; }

std::size_t ParallelZstd::read(char* destination, std::size_t max) {
    for (;;) {
        if (alone_) return alone_->read(destination, max);
        if (holding_) {
            const Frame& frame = slot(reading_);
            // An empty frame falls through here to the next one, as returning 0 would look like
            // the end of the data.
            if (read_at_ < frame.decoded_size) {
                const std::size_t count = std::min(max, frame.decoded_size - read_at_);
                std::memcpy(destination, frame.decoded.get() + read_at_, count);
                read_at_ += count;
                return count;
            }
            const std::size_t end = frame.start + frame.size;
            if (end - released_to_ >= RELEASE_STEP) {
                const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
                // Rounded down, since the page that holds end may also hold the next frame's
                // start, and madvise needs a page-aligned address the next time. With 4096-byte
                // pages an end of 67200000 gives 67198976.
                const std::size_t to = end / page * page;
                ::madvise(const_cast<unsigned char*>(file_) + released_to_, to - released_to_, MADV_DONTNEED);
                released_to_ = to;
            }
            holding_ = false;
            ++reading_;
        }
        queue_frames();
        // queue_frames() has just run with a slot free, so nothing queued means that cutting has
        // ended, at the end of the file or at a frame it could not measure.
        if (reading_ == queued_) {
            if (!alone_after_) return 0;
            read_on_alone(cut_at_);
            continue;
        }
        Frame& frame = slot(reading_);
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&frame] { return frame.done; });
        }
        if (!frame.whole) {
            read_on_alone(frame.start);
            continue;
        }
        holding_ = true;
        read_at_ = 0;
        taken_ = frame.start + frame.size;
    }
}

void ParallelZstd::queue_frames() {
    // Numbers less than frames_.size() apart fall in different slots. With 6 slots and reading_ at
    // 4, frame 10 would land in frame 4's slot, so it waits.
    while (!cutting_ended_ && queued_ - reading_ < frames_.size()) {
        if (cut_at_ == file_size_) {
            cutting_ended_ = true;
            break;
        }
        // The frame's end, from its block headers; an error for a frame cut
        // short or broken, which the one-thread decoder then meets.
        const std::size_t size = ZSTD_findFrameCompressedSize(file_ + cut_at_, file_size_ - cut_at_);
        if (ZSTD_isError(size)) {
            cutting_ended_ = true;
            alone_after_ = true;
            break;
        }
        Frame& frame = slot(queued_);
        frame.start = cut_at_;
        frame.size = size;
        // Cleared before queued_ rises, or the reader could take the slot's previous frame for
        // this one.
        frame.done = false;
        cut_at_ += size;
        {
            std::lock_guard lock(mutex_);
            ++queued_;
        }
        changed_.notify_all();
    }
}

void ParallelZstd::read_on_alone(std::size_t offset) {
    bytes_.skip_to(offset);
    alone_ = zstd_stream_decoder(std::move(bytes_));
}

void ParallelZstd::decode_frames(std::stop_token stop) {
    const std::unique_ptr<ZSTD_DStream, FreeStream> stream(ZSTD_createDStream());
    std::unique_lock lock(mutex_);
    for (;;) {
        // The wait also returns true when a stop is requested while frames are queued, so the stop
        // is tested on its own and those frames are left undecoded.
        if (!changed_.wait(lock, stop, [this] { return taken_by_workers_ < queued_; }) || stop.stop_requested()) return;
        Frame& frame = slot(taken_by_workers_++);
        lock.unlock();
        frame.whole = stream && decode(stream.get(), frame);
        lock.lock();
        frame.done = true;
        // The reader and the workers wait on the same condition, so waking just one thread could
        // wake the wrong one.
        changed_.notify_all();
    }
}

// The frame decoded whole into its room; false where it fails or outgrows
// the room, for the one-thread decoder to read it.
bool ParallelZstd::decode(ZSTD_DStream* stream, Frame& frame) {
    const unsigned char* const start = file_ + frame.start;
    const unsigned long long content = ZSTD_getFrameContentSize(start, frame.size);
    if (content == ZSTD_CONTENTSIZE_ERROR || (content != ZSTD_CONTENTSIZE_UNKNOWN && content > FRAME_ROOM)) return false;
    // The frame's own size where its header gives it: the last call then
    // ends the frame with no room to spare.
    std::size_t room = content == ZSTD_CONTENTSIZE_UNKNOWN ? std::size_t{1} << 20 : std::max<std::size_t>(content, 1);
    if (frame.capacity < room) {
        frame.decoded = std::make_unique_for_overwrite<char[]>(room);
        frame.capacity = room;
    }
    ZSTD_DCtx_reset(stream, ZSTD_reset_session_only);
    ZSTD_inBuffer in{start, frame.size, 0};
    frame.decoded_size = 0;
    for (;;) {
        ZSTD_outBuffer out{frame.decoded.get(), frame.capacity, frame.decoded_size};
        const std::size_t result = ZSTD_decompressStream(stream, &out, &in);
        frame.decoded_size = out.pos;
        if (ZSTD_isError(result)) return false;
        if (result == 0) return in.pos == in.size;
        if (out.pos < out.size) {
            if (in.pos == in.size) return false;  // wants bytes past its end
            continue;
        }
        // A frame of unknown size that starts in 1 MiB doubles through 2, 4 and 8 to 16 MiB, and
        // is given up if it still has more.
        if (frame.capacity >= FRAME_ROOM) return false;
        const std::size_t grown = std::min(FRAME_ROOM, frame.capacity * 2);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(bigger.get(), frame.decoded.get(), frame.decoded_size);
        frame.decoded = std::move(bigger);
        frame.capacity = grown;
    }
}

}  // namespace streams
#endif
