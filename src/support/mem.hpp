#pragma once
// Marks for element ids, sized by the ids present rather than by their range.
//
// Ids are grouped in chunks of 65,536 consecutive ids, as Roaring bitmaps
// group theirs. A chunk holds its ids as runs of consecutive ids with the
// marks packed after them in id order, or, once that would take more room,
// as a plain array of marks indexed by the id's low 16 bits. Real OSM ids
// come in runs (an object's nodes were created together) scattered over
// 10^10 ids; a chunk then holds a few runs in a few dozen bytes, while a
// chunk of dense ids is one run. Chunks of ids from 0 to 2^34 are found
// through a flat directory, all others through a small hash table.

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/commons.hpp"

namespace mem {

// find_mark's answer for an id that has no mark: the element that refers to
// it is postponed, or the object is missing from the input.
inline constexpr int NO_MARK = -1;

// Marks 0 .. 2^Bits - 2 (Bits is 2, 4 or 8): a packed mark is stored as
// mark + 1, so that 0 stands for no mark.
template <int Bits>
class CompactIdTable {
    static_assert(Bits == 2 || Bits == 4 || Bits == 8);

public:
    static constexpr int MAX_MARK = (1 << Bits) - 2;

    explicit CompactIdTable(std::size_t expected_ids);
    CompactIdTable(CompactIdTable&&) noexcept = default;

    // value 0 .. MAX_MARK; anything else is an invalid argument.
    void set_mark(commons::ElementId id, int value) {
        const std::uint64_t offset = static_cast<std::uint64_t>(id) - cached_first_;
        if (static_cast<unsigned>(value) <= MAX_MARK) [[likely]] {
            if (offset < cached_length_) {
                put(cached_marks_, cached_rank_ + offset, static_cast<unsigned>(value) + 1);
                return;
            }
            // Sorted input: the id right after the cached run, which has room
            // (a set of dense ids 7.8 -> 3.5 ns in the microbenchmark).
            if (offset == cached_length_ && offset < cached_room_) {
                put(cached_marks_, cached_rank_ + offset, static_cast<unsigned>(value) + 1);
                ++cached_length_;
                cached_run_grew_ = true;
                return;
            }
        }
        set_mark_elsewhere(id, value);
    }

    // set_mark for the ids first, first + 1, ... first + count - 1 (none past
    // the largest id) in turn, mark_of(i) being the mark of first + i; an
    // invalid mark fails as there, the ids before it set or not. After the
    // first id, the ids that fall in its run, or in the room after it, are
    // set in one loop, a byte at a time (a file's runs of nodes, real ids,
    // border, 15 processors: simple 0.115 -> 0.110 s, complete 0.171 ->
    // 0.162 s).
    template <class MarkOf>
    void set_marks(commons::ElementId first, std::uint32_t count, MarkOf mark_of) {
        for (std::uint32_t i = 0; i < count;) {
            set_mark(first + i, mark_of(i));
            ++i;
            const std::uint64_t offset = static_cast<std::uint64_t>(first) + i - cached_first_;
            const std::uint64_t end = std::max(cached_length_, cached_room_);
            if (i == count || offset >= end) continue;
            const std::uint64_t in_run = std::min<std::uint64_t>(end - offset, count - i);
            put_many(cached_marks_, cached_rank_ + offset, in_run, [&](std::uint64_t k) {
                const int value = mark_of(i + k);
                if (static_cast<unsigned>(value) > MAX_MARK) [[unlikely]]
                    set_mark_elsewhere(first + i + k, value);  // fails
                return static_cast<unsigned>(value) + 1;
            });
            i += in_run;
            if (offset + in_run > cached_length_) {
                cached_length_ = offset + in_run;
                cached_run_grew_ = true;
            }
        }
    }

    // The last value stored for id, or NO_MARK.
    int find_mark(commons::ElementId id) const {
        const std::uint64_t offset = static_cast<std::uint64_t>(id) - cached_first_;
        if (offset < cached_length_) [[likely]]
            return static_cast<int>(get(cached_marks_, cached_rank_ + offset)) - 1;
        return find_mark_elsewhere(id);
    }

    // A way's lookups miss the caches on real ids: asking for the memory
    // they read first, for all of its nodes, lets the misses overlap. First
    // the directory entries, then, once those have come, the runs.
    void prefetch_entry(commons::ElementId id) const {
        const std::int64_t key = id >> CHUNK_BITS;
        if (key >= 0 && key < DIRECTORY_CHUNKS) __builtin_prefetch(&directory_[key]);
    }
    void prefetch_runs(commons::ElementId id) const {
        const std::int64_t key = id >> CHUNK_BITS;
        if (key >= 0 && key < DIRECTORY_CHUNKS) __builtin_prefetch(directory_[key].data);
    }

    // Memory held by the table, in bytes.
    std::size_t bytes_used() const;

    // Lookups of one thread in a table that is settled and gains no ids
    // meanwhile, though marks of its ids may change: each reader keeps its
    // own last run.
    class Reader {
    public:
        explicit Reader(const CompactIdTable& table) : table_(&table) {}
        void prefetch_entry(commons::ElementId id) const { table_->prefetch_entry(id); }
        void prefetch_runs(commons::ElementId id) const { table_->prefetch_runs(id); }
        int find_mark(commons::ElementId id) {
            const std::uint64_t offset = static_cast<std::uint64_t>(id) - first_;
            if (offset < length_) [[likely]] return static_cast<int>(get(marks_, rank_ + offset)) - 1;
            return find_mark_elsewhere(id);
        }
        // The table gained ids since the last lookup: its runs may have moved.
        void forget() { length_ = 0; }

    private:
        int find_mark_elsewhere(commons::ElementId id);
        const CompactIdTable* table_;
        std::uint64_t first_ = 0;
        std::uint64_t length_ = 0;
        std::uint64_t rank_ = 0;
        const std::uint8_t* marks_ = nullptr;
    };
    // Other threads run while this one sets marks: new slabs are zeroed, and
    // each page of the directory is mapped writable before its first chunk
    // is added. Writing a page that was first read as the shared zero page
    // makes every core that runs one of them flush its address cache, and
    // adding a chunk or setting a packed mark reads what it changes first
    // (real ids, border, every core: 250 -> 143 address-cache flushes to all
    // cores in simple mode, 360 -> 250 in complete mode).
    void prepare_for_threads() {
        arena_.zero_new_slabs();
        populate_directory_pages_ = true;
    }
    // The marks are set: every run brought up to date for readers.
    void settle() { forget_cache(); }

private:
    static constexpr int CHUNK_BITS = 16;
    static constexpr std::uint32_t CHUNK_IDS = std::uint32_t{1} << CHUNK_BITS;
    static constexpr std::uint32_t DENSE_BYTES = CHUNK_IDS * Bits / 8;
    static constexpr unsigned VALUE_MASK = (1u << Bits) - 1;
    static constexpr std::uint32_t MOVED_MARKS_AT_MOST = 1024;
    // A chunk full of ids in one run stays a run: as fast as dense, and only
    // one run larger.
    static constexpr std::uint32_t SPARSE_BYTES_AT_MOST = DENSE_BYTES + 8;
    // A chunk's first block: a run and a few marks.
    static constexpr std::uint32_t SMALLEST_BLOCK = 16;
    // Chunks below this key (ids below 2^34, real node ids included) stand
    // in the directory: 16 bytes a chunk, memory only where ids are.
    static constexpr std::int64_t DIRECTORY_CHUNKS = std::int64_t{1} << 18;

    // Ids first .. last of a chunk (low 16 bits); rank: how many ids of the
    // chunk come before the run, so the run's marks start at that index.
    struct Run {
        std::uint16_t first;
        std::uint16_t last;
        std::uint16_t rank;
    };

    // All zero bytes: a chunk without ids, so the directory starts as
    // untouched zero pages.
    struct Chunk {
        std::uint8_t* data;            // sparse: runs, then marks; dense: marks
        std::uint32_t ids;             // sparse: ids with a mark
        std::uint16_t runs;            // sparse: number of runs; DENSE
        std::uint16_t capacity_words;  // 8-byte words at data
        bool dense() const { return runs == DENSE; }
        std::uint32_t capacity() const { return capacity_words * 8u; }
    };
    static constexpr std::uint16_t DENSE = 0xFFFF;

    // Chunk storage carved from large slabs: no allocation per chunk, and a
    // chunk that was carved last (the one sorted input is filling) grows in
    // place. A chunk that must move leaves its old bytes unused; since it
    // moves into half as much room again, what is left behind stays below
    // twice what is in use.
    class Arena {
    public:
        std::uint8_t* allocate(std::size_t bytes);
        void zero_new_slabs() { zeroed_slabs_ = true; }
        // Whether block, carved last with old_bytes, could grow to new_bytes.
        bool extend(std::uint8_t* block, std::size_t old_bytes, std::size_t new_bytes);
        // The room of block, when it was carved last, is carved again next.
        void give_back(std::uint8_t* block, std::size_t bytes);
        // The slabs' bytes up to the last one carved: the rest is not touched.
        std::size_t bytes_carved() const {
            return slabs_.empty() ? 0 : (slabs_.size() - 1) * SLAB_BYTES + (tail_ - slabs_.back().get());
        }

    private:
        static constexpr std::size_t SLAB_BYTES = std::size_t{1} << 20;
        std::vector<std::unique_ptr<std::uint8_t[]>> slabs_;
        std::uint8_t* tail_ = nullptr;
        std::uint8_t* end_ = nullptr;
        bool zeroed_slabs_ = false;
    };

    // Chunks outside the directory; a slot without data is free.
    struct Slot {
        std::int64_t key;
        Chunk chunk;
    };
    struct Free {
        void operator()(Chunk* chunks) const { std::free(chunks); }
    };

    // An id's mark may change while other threads read the marks of its
    // neighbours, or its own, in the same byte (a node made NEEDED while
    // workers look at INSIDE): each byte is read and stored whole, as an
    // atomic, which costs a plain load and store.
    static unsigned get(const std::uint8_t* marks, std::uint64_t index) {
        const std::atomic_ref byte(const_cast<std::uint8_t&>(marks[index * Bits / 8]));
        return (byte.load(std::memory_order_relaxed) >> (index * Bits % 8)) & VALUE_MASK;
    }
    // Inlined always: one more caller made the compiler call it out of line
    // in the microbenchmark (set, random ids, 150 -> 172 ns).
    [[gnu::always_inline]] static void put(std::uint8_t* marks, std::uint64_t index, unsigned stored) {
        const std::atomic_ref byte(marks[index * Bits / 8]);
        const unsigned shift = index * Bits % 8;
        const unsigned old = byte.load(std::memory_order_relaxed);
        byte.store(static_cast<std::uint8_t>((old & ~(VALUE_MASK << shift)) | (stored << shift)),
                   std::memory_order_relaxed);
    }
    // put(marks, index + k, stored_of(k)) for k below count, each byte
    // stored once: storing a byte and reading it back for the next mark
    // made each mark wait for the one before.
    template <class StoredOf>
    static void put_many(std::uint8_t* marks, std::uint64_t index, std::uint64_t count, StoredOf stored_of) {
        for (std::uint64_t k = 0; k < count;) {
            const std::atomic_ref byte(marks[(index + k) * Bits / 8]);
            unsigned bits = byte.load(std::memory_order_relaxed);
            for (unsigned shift = (index + k) * Bits % 8; shift < 8 && k < count; shift += Bits, ++k)
                bits = (bits & ~(VALUE_MASK << shift)) | (stored_of(k) << shift);
            byte.store(static_cast<std::uint8_t>(bits), std::memory_order_relaxed);
        }
    }
    static std::uint32_t mark_bytes(std::uint32_t ids) { return (ids * Bits + 7) / 8; }
    static std::uint32_t sparse_bytes(std::uint32_t runs, std::uint32_t ids) {
        return runs * sizeof(Run) + mark_bytes(ids);
    }
    // Whether a chunk of these runs and ids stays sparse: one run always
    // does (SPARSE_BYTES_AT_MOST), more only while no larger than dense.
    static bool stays_sparse(std::uint32_t runs, std::uint32_t ids) {
        return runs <= 1 || sparse_bytes(runs, ids) <= DENSE_BYTES;
    }
    static Run* runs_of(const Chunk& chunk) { return reinterpret_cast<Run*>(chunk.data); }
    static std::uint8_t* marks_of(const Chunk& chunk) { return chunk.data + chunk.runs * sizeof(Run); }

    static std::uint32_t runs_up_to(const Chunk& chunk, std::uint32_t low);
    bool append_run(commons::ElementId id, unsigned stored);
    bool grow_last_run(commons::ElementId id, unsigned stored);
    void start_chunk(Chunk& chunk, commons::ElementId id, unsigned stored);
    void cache_new_last_run(Chunk& chunk, commons::ElementId id) const;
    void set_mark_elsewhere(commons::ElementId id, int value);
    int find_mark_elsewhere(commons::ElementId id) const;
    Chunk* find_chunk(std::int64_t key) const;
    void populate_directory_page(std::int64_t key);
    Chunk& find_or_add_chunk(std::int64_t key);
    Slot* high_slot(std::int64_t key) const;
    void grow_high_slots();
    std::uint32_t add_to_sparse(Chunk& chunk, std::uint32_t low, std::uint32_t next, unsigned stored);
    void reserve(Chunk& chunk, std::uint32_t bytes);
    // Whether the chunk's block, carved last, grew in place to hold bytes.
    bool grow_in_place(Chunk& chunk, std::uint32_t bytes);
    void make_dense(Chunk& chunk);
    // The ids of a run, or a dense chunk, and where their marks lie.
    struct Span {
        const Chunk* chunk = nullptr;
        std::uint64_t first = 0;
        std::uint64_t length = 0;
        std::uint64_t rank = 0;
        std::uint8_t* marks = nullptr;
        bool last_run = false;  // the chunk's last run, which may grow in place
    };
    // id's mark, or NO_MARK; the span holding it, when there is one.
    int look_up(commons::ElementId id, Span& span) const;
    // The span of a chunk's run, or of the chunk when it is dense.
    static Span span_of(const Chunk& chunk, std::int64_t key, std::uint32_t run);
    // How many ids the chunk's last run, from first with the given rank, may
    // hold in the chunk's room.
    static std::uint64_t room_of_last_run(const Chunk& chunk, std::uint64_t first, std::uint64_t rank) {
        const std::uint64_t marks_that_fit = (chunk.capacity() - chunk.runs * sizeof(Run)) * 8 / Bits;
        return std::min<std::uint64_t>(CHUNK_IDS - (first & (CHUNK_IDS - 1)), marks_that_fit - rank);
    }
    // The span becomes the cached run.
    void cache(const Span& span) const;
    void save_cached_run() const;
    void forget_cache() const {
        save_cached_run();
        cached_length_ = 0;
        cached_room_ = 0;
        cached_chunk_ = nullptr;
    }

    std::unique_ptr<Chunk[], Free> directory_;  // by chunk key
    static constexpr std::size_t PAGE_BYTES = 4096;
    static constexpr std::size_t DIRECTORY_PAGES = DIRECTORY_CHUNKS * sizeof(Chunk) / PAGE_BYTES + 1;
    bool populate_directory_pages_ = false;
    std::bitset<DIRECTORY_PAGES> populated_pages_;  // from the page of the first chunk on
    std::vector<Slot> high_slots_;
    std::size_t high_chunks_ = 0;
    Arena arena_;
    std::vector<std::uint8_t> scratch_;  // a chunk's runs while it turns dense

    // The run (or dense chunk) of the last lookup: most lookups fall in it.
    mutable std::uint64_t cached_first_ = 0;
    mutable std::uint64_t cached_length_ = 0;
    mutable std::uint64_t cached_rank_ = 0;
    mutable std::uint8_t* cached_marks_ = nullptr;
    // When the cached run is the last of its chunk: how long it may grow in
    // the chunk's room, and the chunk (null otherwise). The run's end and the
    // chunk's count of ids are brought up to date before anything else looks
    // at them.
    mutable std::uint64_t cached_room_ = 0;
    mutable Chunk* cached_chunk_ = nullptr;
    mutable bool cached_run_grew_ = false;
};

// create_id_table(n) gives the widest table, marks 0 .. 254.
template <int Bits = 8>
CompactIdTable<Bits> create_id_table(std::size_t expected_ids) {
    return CompactIdTable<Bits>(expected_ids);
}

extern template class CompactIdTable<2>;
extern template class CompactIdTable<4>;
extern template class CompactIdTable<8>;

}  // namespace mem
