#pragma once
// Reading one input with many threads. The input, a file mapped whole or a
// stream of bytes (StreamChunks), is cut into chunks at lines that start a
// node, way or relation; workers read
// the chunks ahead, each into a result, while the ordering thread (the one
// that made the pipeline) takes the results in document order. A chunk
// counts only where the ordering thread, reading in order, arrives exactly
// at its start, and only when it was read without failure and, in a mapped
// file, holds no CR and no 0x1A (text mode would change its bytes; a
// stream's bytes come after text mode): anything else is left for
// the ordering thread to read itself, as one thread would. A worker's
// failure is not handed to the ordering thread: that thread must first do
// what the elements before the failing one call for, and reading the chunk
// itself then fails at the same element, with the same line and output, as
// one thread does.
//
// A slot holds chunk n, n + slot_count, n + 2 slot_count, ... in turn. Its
// states, for chunk n, and who moves it on ("orderer": the ordering thread):
//
//   state          what holds           edge out, by whom                  guarded by
//   free           free_for == n        drawn from next_to_read_ by a      free_for (acquire);
//                                       worker, or by the orderer ahead    the source's bytes
//                                       (read_one_ahead), once the source  of n (has_chunk,
//                                       holds the chunk's bytes: reading   arrived)
//   reading        n drawn, ready != n  its reader fills start, limit,     the draw: one reader
//                                       stop, valid, result, then sets      alone touches the
//                                       ready = n (and judge_again): ready  fields; then lock
//   ready          ready == n           the orderer takes it (take): taken  lock
//                                       with judge_again, a worker waiting
//                                       for a slot may first judge it
//                                       (judge_again_ahead): judged again
//   judged again   ready == n,          the orderer takes it: taken         lock
//                  judge_again cleared
//   taken          the orderer's        the orderer gives it back once it   free_for (release);
//                  (taken_)             stands at or past the chunk's       the source's
//                                       limit (give_back): free for         given_back
//                                       n + slot_count; the source may then
//                                       reuse the chunk's bytes
//
// stop() sets every free_for to STOPPED and stops the source: the workers
// waiting for a slot or for bytes end. The ordering thread takes chunks in
// order (next_), each at most once; it judges a chunk that still has
// judge_again when it takes it. A chunk not given back keeps its bytes, so
// that the ordering thread can read on from where it stands.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <string.h>

#include "reader/osm_lexer.hpp"
#include "support/awaited_value.hpp"
#include "support/block_scan.hpp"
#include "support/fatal_error.hpp"
#include "support/mapped_file.hpp"

namespace clipping {

// How many threads read, the ordering thread's own included, how many bytes a
// chunk spans at least, and whether one more thread writes the output
// (streams::BackgroundWriter).
struct Parallelism {
    unsigned threads = 1;
    std::size_t chunk_bytes = std::size_t{1} << 20;
    bool background_writer = false;
};

// For an input of `bytes`: one thread per processor this process may run
// on, up to a cap, one of them the writer when there are many; one thread
// for an input of a few chunks.
Parallelism parallelism_for(std::size_t bytes);

// The '<' of the first line after the one `from` stands in that starts with
// a node, way or relation tag (after spaces), or `end` when none does.
const char* element_line_after(const char* from, const char* end);

// Whether [begin, end) holds no CR and no 0x1A.
bool plain_text(const char* begin, const char* end);

// The bytes chunks are read from: [begin, end), whose *end is NUL with
// Tokenizer::PADDING readable bytes after it; begin stands at `place`.
struct ChunkBytes {
    const char* begin = nullptr;
    const char* end = nullptr;
    reader::TextPlace place;
    std::size_t offset_of(const char* at) const { return place.offset + static_cast<std::size_t>(at - begin); }
};

// A source that gives back what the workers have read: told as each chunk
// is read (chunk_read) and before a worker reads one (before_reading).
template <class Source>
concept ReleasingSource = requires(Source& source, std::uint64_t chunk) {
    source.chunk_read(chunk);
    source.before_reading();
};

// The chunks of a file mapped whole, from `first`, where the ordering thread
// stands, to its end, each chunk_bytes long at least. The pages the ordering
// thread has passed are given back as the workers go.
class MappedChunks {
public:
    MappedChunks(support::MappedFile& input, const char* first, std::size_t chunk_bytes)
        : input_(input), first_(first), end_(input.data() + input.size()), chunk_bytes_(chunk_bytes),
          chunks_((static_cast<std::size_t>(end_ - first) + chunk_bytes - 1) / chunk_bytes),
          bytes_{input.data(), end_, {}},
          group_reads_(std::make_unique<std::atomic<std::uint32_t>[]>(chunks_ / RELEASE_GROUP + 1)) {
        passed_.store(first, std::memory_order_relaxed);
    }

    // The line feeds of a chunk need no counting: the file's start is at hand.
    static constexpr bool COUNTS_LINES = false;
    bool has_chunk(std::uint64_t chunk) const { return chunk < chunks_; }
    bool arrived(std::uint64_t chunk) const { return chunk < chunks_; }
    bool past_end(std::uint64_t chunk) const { return chunk >= chunks_; }
    const ChunkBytes& bytes(std::uint64_t) const { return bytes_; }
    const char* limit(std::uint64_t chunk) const { return chunk_start(chunk + 1); }
    const char* start(std::uint64_t chunk) const { return chunk_start(chunk); }
    // Text mode leaves the chunk's bytes as they are, the two after the
    // stop included, which were looked at to tell a comment.
    bool as_in_file(std::uint64_t chunk) const { return plain_text(start(chunk), limit(chunk)); }
    bool stop_as_in_file(std::uint64_t chunk, const char* stop) const {
        const char* const looked = stop + 2 < end_ ? stop + 2 : end_;
        return looked <= limit(chunk) || plain_text(limit(chunk), looked);
    }
    void passed(std::size_t offset) { passed_.store(input_.data() + offset, std::memory_order_release); }
    void given_back(std::uint64_t) {}
    void stop() {}

    // A chunk's pages are given back as soon as it and the others of its group
    // are read: the ordering thread reads few of their elements again, from
    // the page cache then. Each release makes every core that runs a worker
    // flush its address cache; a group of chunks at once makes fewer (real
    // ids, every core: 0.84 to 0.94 of the time and about 21 MiB less than
    // giving back only what the ordering thread passed; groups of 4 a further
    // 0.955).
    void chunk_read(std::uint64_t chunk) {
        const std::uint64_t group = chunk / RELEASE_GROUP;
        const std::uint64_t group_end = std::min(chunks_, (group + 1) * RELEASE_GROUP);
        if (group_reads_[group].fetch_add(1, std::memory_order_acq_rel) + 1 == group_end - group * RELEASE_GROUP)
            input_.release_range(chunk_start(group * RELEASE_GROUP), chunk_start(group_end));
    }

    // What the chunks' own releases leave (the pages they share, those the
    // ordering thread read again) goes behind the ordering thread. Each
    // release makes every core that runs a worker flush its address cache:
    // done by the workers, 8 MiB at a time, it keeps the ordering thread's
    // time for chunks (a tenth of it otherwise).
    void before_reading() {
        if (!release_lock_.try_lock()) return;
        input_.release_before(passed_.load(std::memory_order_acquire), RELEASE_STEP);
        release_lock_.unlock();
    }

private:
    static constexpr std::size_t RELEASE_STEP = std::size_t{8} << 20;
    static constexpr std::uint64_t RELEASE_GROUP = 4;

    const char* chunk_start(std::uint64_t chunk) const {
        if (chunk == 0) return first_;
        if (chunk >= chunks_) return end_;
        return element_line_after(first_ + chunk * chunk_bytes_, end_);
    }

    support::MappedFile& input_;
    const char* const first_;
    const char* const end_;
    const std::size_t chunk_bytes_;
    const std::uint64_t chunks_;
    const ChunkBytes bytes_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> group_reads_;  // chunks read, by release group
    std::atomic<const char*> passed_{nullptr};  // by the ordering thread: the bytes before are not read again
    std::mutex release_lock_;
};
static_assert(ReleasingSource<MappedChunks>);

// Work::Result holds what a worker read of a chunk; a Work::ChunkReader, one
// per worker, reads into it with read(bytes, start, limit, result), start and
// limit in the chunk's bytes, which returns where reading stopped: the first
// construct at or past limit, or the end of osm. A Work::ChunkReader with
// which a worker waiting for a slot judges again a chunk read before the pass
// froze its marks:
// ChunkReader::may_judge_again(result) says whether the chunk has ways left to
// judge, judge_again(result) judges them, false while the marks are not frozen
// yet.
template <class ChunkReader, class Result>
concept JudgeAgainAheadHook = requires(ChunkReader& reader, const Result& read, Result& result) {
    { ChunkReader::may_judge_again(read) } -> std::same_as<bool>;
    { reader.judge_again(result) } -> std::same_as<bool>;
};

template <class Work, class Source>
class ChunkPipeline {
public:
    using Result = typename Work::Result;
    using ChunkReader = typename Work::ChunkReader;

    // The chunks of `source`, from the first, where the ordering thread stands
    // (offset `at` of the input).
    ChunkPipeline(Work& work, Source& source, std::size_t at, Parallelism parallelism)
        : work_(work), source_(source), slots_(std::make_unique<Slot[]>(slot_count(parallelism))),
          slot_count_(slot_count(parallelism)), at_(at) {
        for (std::size_t i = 0; i < slot_count_; ++i) slots_[i].free_for.store(i);
        const unsigned workers = parallelism.threads > 1 ? parallelism.threads - 1 : 1;
        for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work_on_chunks(); });
    }
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;
    ~ChunkPipeline() { stop(); }

    // Enough chunks ahead for every worker to have one in hand and a few
    // done; each chunk ahead holds its bytes in memory (border, real ids,
    // every core: 0.95 of the time of one slot per thread).
    static std::size_t slot_count(const Parallelism& parallelism) { return std::size_t{parallelism.threads} + 4; }

    // The result of the chunk that starts where the ordering thread stands,
    // and in `bytes` what it was read from; the ordering thread then stands
    // at its stop. Null when no chunk starts there: then none comes any more,
    // and the ordering thread reads on by itself. A result is the ordering
    // thread's until the next call.
    Result* next_chunk(const ChunkBytes*& bytes) {
        source_.passed(at_);
        if (taken_) {
            const Slot& slot = slots_[next_ % slot_count_];
            if (at_ < slot.bytes.offset_of(slot.limit)) return stopped();  // its bytes are still to be read
            give_back(next_++);
        }
        while (source_.has_chunk(next_)) {
            ordering_takes_.store(next_, std::memory_order_relaxed);
            Slot& slot = wait_for(next_);
            const std::size_t start = slot.bytes.offset_of(slot.start);
            if (slot.start == slot.limit || slot.bytes.offset_of(slot.limit) <= at_) {
                give_back(next_++);
                continue;
            }
            if (start != at_ || !slot.valid) break;
            taken_ = true;
            if constexpr (Source::COUNTS_LINES) {
                slot.bytes.place = place_;
                place_.lines += slot.lines;
                if (slot.last_line_start != nullptr) place_.line_start = slot.bytes.offset_of(slot.last_line_start);
            }
            at_ = slot.bytes.offset_of(slot.stop);
            place_.offset = at_;
            bytes = &slot.bytes;
            return &slot.result;
        }
        return stopped();
    }
    // The offset of the input where the ordering thread stands.
    std::size_t at() const { return at_; }
    // Its place, for a source that counts lines, from `start`, the place of
    // the first chunk.
    const reader::TextPlace& place() const { return place_; }
    void start_place(const reader::TextPlace& start) { place_ = start; }

private:
    static constexpr std::uint64_t STOPPED = ~std::uint64_t{0};
    static constexpr std::chrono::microseconds SLOT_POLL_PAUSE{50};

    // A worker and the ordering thread hand a slot to each other (the states
    // at the top of this file). The ordering thread, which waits for a chunk
    // only when the workers fall behind, is woken through the slot's
    // condition. A worker waiting for a slot to come free sleeps on it and
    // takes no processor from a decoder or a compressing writer that the
    // workers outrun (band to .bz2, 15 processors: 0.92 of the time of
    // looking every 50 us); giving a slot back makes a system call only when
    // its worker sleeps (a wake-up per chunk took a fifth of the ordering
    // thread's time).
    struct Slot {
        support::AwaitedValue<std::uint64_t> free_for;  // the chunk that may be read into it next; STOPPED
        std::mutex lock;                          // guards ready, judge_again, and result while judge_again is set
        std::condition_variable changed;          // ready was set
        std::uint64_t ready = STOPPED;            // the chunk whose reading in it is done
        // Its reader's alone while reading, the ordering thread's once taken.
        ChunkBytes bytes;
        const char* start = nullptr;
        const char* limit = nullptr;
        const char* stop = nullptr;
        bool valid = false;
        bool judge_again = false;  // ready and not taken, with ways read before the marks froze
        std::size_t lines = 0;     // line feeds in [start, stop), counted for a source that counts them
        const char* last_line_start = nullptr;  // after the last of them
        Result result;
    };

    Result* stopped() {
        stop();
        return nullptr;
    }

    // While the chunk is not read yet, the ordering thread reads chunks that
    // no worker has taken itself: with few threads it would wait for them
    // otherwise (2 threads: 0.61 of the time simple, 0.56 complete). With
    // many, the ordering thread is the slowest part and a chunk of its own
    // only delays it (15 processors: up to 18% slower with it).
    static constexpr std::size_t RUN_READS_BELOW_WORKERS = 6;
    Slot& wait_for(std::uint64_t chunk) {
        Slot& slot = slots_[chunk % slot_count_];
        for (;;) {
            {
                std::unique_lock lock(slot.lock);
                if (slot.ready == chunk) return take(slot);
            }
            if (workers_.size() >= RUN_READS_BELOW_WORKERS || !read_one_ahead()) break;
        }
        std::unique_lock lock(slot.lock);
        slot.changed.wait(lock, [&] { return slot.ready == chunk; });
        return take(slot);
    }
    // Under the slot's lock: the ordering thread's from now on.
    Slot& take(Slot& slot) {
        if (slot.judge_again) {
            slot.judge_again = false;
            to_judge_again_.fetch_sub(1, std::memory_order_relaxed);
        }
        return slot;
    }

    // Takes and reads the next chunk no worker has taken, when its slot is
    // free and its bytes are there: every chunk before next_ was given back.
    bool read_one_ahead() {
        std::uint64_t chunk = next_to_read_.load(std::memory_order_relaxed);
        if (chunk >= next_ + slot_count_ || !source_.arrived(chunk) ||
            !next_to_read_.compare_exchange_strong(chunk, chunk + 1, std::memory_order_relaxed))
            return false;
        if (!own_reader_) own_reader_.emplace(work_);
        read_into(*own_reader_, chunk);
        return true;
    }

    void give_back(std::uint64_t chunk) {
        taken_ = false;
        source_.given_back(chunk);
        slots_[chunk % slot_count_].free_for.store(chunk + slot_count_);
    }

    void work_on_chunks() {
        ChunkReader reader(work_);
        for (;;) {
            const std::uint64_t chunk = next_to_read_.fetch_add(1, std::memory_order_relaxed);
            if (source_.past_end(chunk)) return;
            Slot& slot = slots_[chunk % slot_count_];
            for (std::uint64_t free_for; (free_for = slot.free_for.load()) != chunk;) {
                if (free_for == STOPPED) return;
                if (judge_again_ahead(reader)) continue;
                // Ways left to judge once the marks freeze, which wakes no
                // one: look again soon.
                if (to_judge_again_.load(std::memory_order_relaxed) != 0) {
                    std::this_thread::sleep_for(SLOT_POLL_PAUSE);
                    continue;
                }
                slot.free_for.wait_until([chunk](std::uint64_t now) { return now == chunk || now == STOPPED; });
            }
            if (!source_.has_chunk(chunk)) return;
            if constexpr (ReleasingSource<Source>) source_.before_reading();
            read_into(reader, chunk);
        }
    }

    void read_into(ChunkReader& reader, std::uint64_t chunk) {
        Slot& slot = slots_[chunk % slot_count_];
        read_chunk(reader, chunk, slot);
        bool judge_again = false;
        if constexpr (JUDGES_AGAIN) judge_again = slot.valid && ChunkReader::may_judge_again(slot.result);
        if constexpr (ReleasingSource<Source>) source_.chunk_read(chunk);
        {
            const std::lock_guard lock(slot.lock);
            slot.ready = chunk;
            slot.judge_again = judge_again;
        }
        if (judge_again) to_judge_again_.fetch_add(1, std::memory_order_relaxed);
        slot.changed.notify_all();
    }

    // The ways of the chunks that workers read ahead while the ordering thread
    // still set the marks of the nodes before them are left to the ordering
    // thread, which would judge them alone, one after the other, while the
    // workers wait for it. Once the marks are frozen, a worker waiting for a
    // slot judges them in a chunk the ordering thread has not taken yet, the
    // next one first (real ids, every core: 0.96 of the time).
    static constexpr bool JUDGES_AGAIN = JudgeAgainAheadHook<ChunkReader, Result>;
    bool judge_again_ahead(ChunkReader& reader) {
        if constexpr (JUDGES_AGAIN) {
            if (to_judge_again_.load(std::memory_order_relaxed) == 0) return false;
            const std::uint64_t first = ordering_takes_.load(std::memory_order_relaxed);
            for (std::uint64_t chunk = first; chunk < first + slot_count_; ++chunk) {
                Slot& slot = slots_[chunk % slot_count_];
                const std::unique_lock lock(slot.lock, std::try_to_lock);
                if (!lock.owns_lock() || !slot.judge_again) continue;
                if (!reader.judge_again(slot.result)) return false;  // the marks are not frozen yet
                slot.judge_again = false;
                to_judge_again_.fetch_sub(1, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }

    void read_chunk(ChunkReader& reader, std::uint64_t chunk, Slot& slot) {
        slot.bytes = source_.bytes(chunk);
        slot.start = source_.start(chunk);
        slot.limit = source_.limit(chunk);
        slot.valid = false;
        if (slot.start >= slot.limit || !source_.as_in_file(chunk)) return;
        try {
            slot.stop = reader.read(slot.bytes, slot.start, slot.limit, slot.result);
        } catch (const std::exception&) {
            return;  // the ordering thread reads the chunk itself and fails there in order
        }
        slot.valid = source_.stop_as_in_file(chunk, slot.stop);
        if constexpr (Source::COUNTS_LINES) {
            const auto length = static_cast<std::size_t>(slot.stop - slot.start);
            slot.lines = support::block_scan::count_byte(slot.start, length, '\n');
            const void* const last = slot.lines > 0 ? ::memrchr(slot.start, '\n', length) : nullptr;
            slot.last_line_start = last != nullptr ? static_cast<const char*>(last) + 1 : nullptr;
        }
    }

    void stop() {
        if (workers_.empty()) return;
        for (std::size_t i = 0; i < slot_count_; ++i) slots_[i].free_for.store(STOPPED);
        source_.stop();
        workers_.clear();  // joins
    }

    Work& work_;
    Source& source_;
    std::unique_ptr<Slot[]> slots_;
    const std::size_t slot_count_;
    std::atomic<std::uint64_t> next_to_read_{0};
    std::atomic<std::uint64_t> ordering_takes_{0};  // the chunk the ordering thread takes next
    std::atomic<std::uint32_t> to_judge_again_{0};  // slots with judge_again
    std::uint64_t next_ = 0;  // the next chunk the ordering thread takes
    bool taken_ = false;      // the ordering thread holds chunk next_
    std::size_t at_;          // where the ordering thread stands
    reader::TextPlace place_;  // and its place, for a source that counts lines
    std::optional<ChunkReader> own_reader_;  // the ordering thread's, for the chunks it reads itself
    std::vector<std::jthread> workers_;
};

}  // namespace clipping
