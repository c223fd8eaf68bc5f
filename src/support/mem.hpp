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
//
// Invariants (check_invariants() tests them):
// - A sparse chunk's runs are sorted by their first id, disjoint and not
//   touching: a run ends at least two ids before the next one starts, so
//   that every id with a mark lies in exactly one run.
// - A run's rank is the sum of the lengths of the runs before it: the marks
//   of the chunk's ids stand packed in id order after the runs, and every id
//   of a run has a mark (a stored value other than 0).
// - A sparse chunk's ids is the sum of all its runs' lengths, and its runs
//   and marks fit its block. A dense chunk counts no ids: its stored value 0
//   means no mark.
// - The owner's cursor (Cursor) names the run, or dense chunk, of its last
//   lookup or store. When that run is its chunk's last, it may grow into the
//   chunk's room ahead of the chunk: the run's last id and the chunk's ids
//   then lag behind the cursor, and are written back (save_cursor_run)
//   before anything else reads or changes the chunk's runs, and when the
//   table is published to readers.
//
// The six ways set_mark stores a mark, fastest first:
// 1. in the cursor's run (store_in_cursor_run);
// 2. right after the cursor's run, in the room its chunk holds for it
//    (extend_cursor_run);
// 3. in a new run at the end of the cursor's chunk (append_run);
// 4. right after the cursor's run, its block grown in place (grow_last_run);
// 5. as the first id of its chunk (start_chunk);
// 6. anywhere else, its chunk's runs searched and changed (store_in_place).

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/commons.hpp"

namespace support {

// find_mark's answer for an id that has no mark: the element that refers to
// it is postponed, or the object is missing from the input.
inline constexpr int NO_MARK = -1;

// Marks 0 .. 2^Bits - 2 (Bits is 2, 4 or 8): a packed mark is stored as
// mark + 1, so that 0 stands for no mark.
template <int Bits>
class CompactIdTable {
    static_assert(Bits == 2 || Bits == 4 || Bits == 8);

    // The ids first .. first + length - 1, whose marks stand at rank,
    // rank + 1, ... of marks.
    struct RunMarks {
        std::uint64_t first = 0;
        std::uint64_t length = 0;
        std::uint64_t rank = 0;
        std::uint8_t* marks = nullptr;
        // At least length for an id outside the run.
        std::uint64_t offset_of(support::ElementId id) const { return static_cast<std::uint64_t>(id) - first; }
        int mark_at(std::uint64_t offset) const { return static_cast<int>(get(marks, rank + offset)) - 1; }
    };

public:
    static constexpr int MAX_MARK = (1 << Bits) - 2;

    CompactIdTable();
    CompactIdTable(CompactIdTable&&) noexcept = default;

    // value 0 .. MAX_MARK; anything else is an invalid argument.
    void set_mark(support::ElementId id, int value) {
        const std::uint64_t offset = cursor_.offset_of(id);
        if (static_cast<unsigned>(value) <= MAX_MARK) [[likely]] {
            const unsigned stored = static_cast<unsigned>(value) + 1;
            if (offset < cursor_.length) return store_in_cursor_run(offset, stored);
            if (offset == cursor_.length && offset < cursor_.room) return extend_cursor_run(offset, stored);
        }
        set_mark_elsewhere(id, value);
    }

    // set_mark for the ids first, first + 1, ... first + count - 1 (none past
    // the largest id) in turn, mark_of(i) being the mark of first + i; an
    // invalid mark fails as there, the ids before it set or not. After the
    // first id, the ids that fall in its run, or in the room after it, are
    // set in one loop, a byte at a time (real ids, every core: 0.95 of the
    // time).
    template <class MarkOf>
    void set_marks(support::ElementId first, std::uint32_t count, MarkOf mark_of) {
        for (std::uint32_t i = 0; i < count;) {
            set_mark(first + i, mark_of(i));
            ++i;
            const std::uint64_t offset = static_cast<std::uint64_t>(first) + i - cursor_.first;
            const std::uint64_t end = std::max(cursor_.length, cursor_.room);
            if (i == count || offset >= end) continue;
            // Ways 1 and 2 of set_mark for the ids that follow, at once.
            const std::uint64_t in_run = std::min<std::uint64_t>(end - offset, count - i);
            put_many(cursor_.marks, cursor_.rank + offset, in_run, [&](std::uint64_t k) {
                const int value = mark_of(i + k);
                if (static_cast<unsigned>(value) > MAX_MARK) [[unlikely]]
                    set_mark_elsewhere(first + i + k, value);  // fails
                return static_cast<unsigned>(value) + 1;
            });
            i += in_run;
            if (offset + in_run > cursor_.length) {
                cursor_.length = offset + in_run;
                cursor_.run_grew = true;
            }
        }
    }

    // The last value stored for id, or NO_MARK. It moves the owner's cursor:
    // other threads look marks up through a MarkCursor.
    int find_mark(support::ElementId id) {
        const std::uint64_t offset = cursor_.offset_of(id);
        if (offset < cursor_.length) [[likely]] return cursor_.mark_at(offset);
        return find_mark_elsewhere(id);
    }

    // A way's lookups miss the caches on real ids: asking for the memory
    // they read first, for all of its nodes, lets the misses overlap. First
    // the directory entries, then, once those have come, the runs.
    void prefetch_entry(support::ElementId id) const {
        const std::int64_t key = id >> CHUNK_BITS;
        if (key >= 0 && key < DIRECTORY_CHUNKS) __builtin_prefetch(&directory_[key]);
    }
    void prefetch_runs(support::ElementId id) const {
        const std::int64_t key = id >> CHUNK_BITS;
        if (key >= 0 && key < DIRECTORY_CHUNKS) __builtin_prefetch(directory_[key].data);
    }

    // Memory held by the table, in bytes.
    std::size_t bytes_used() const;

    // Lookups of one thread in a table that is published and gains no ids
    // meanwhile, though marks of its ids may change: each reader keeps its
    // own last run.
    class MarkCursor {
    public:
        explicit MarkCursor(const CompactIdTable& table) : table_(&table) {}
        void prefetch_entry(support::ElementId id) const { table_->prefetch_entry(id); }
        void prefetch_runs(support::ElementId id) const { table_->prefetch_runs(id); }
        int find_mark(support::ElementId id) {
            const std::uint64_t offset = last_run_.offset_of(id);
            if (offset < last_run_.length) [[likely]] return last_run_.mark_at(offset);
            return find_mark_elsewhere(id);
        }
        // The table gained ids since the last lookup: its runs may have moved.
        void forget() { last_run_.length = 0; }

    private:
        int find_mark_elsewhere(support::ElementId id);
        const CompactIdTable* table_;
        RunMarks last_run_;
    };
    // Other threads run while this one sets marks: new slabs are zeroed, and
    // each page of the directory is mapped writable before its first chunk
    // is added, as writing a page first read as the shared zero page makes
    // every core that runs one of them flush its address cache (real ids,
    // every core: 0.57 of those flushes simple, 0.69 complete).
    void prepare_for_threads() {
        arena_.zero_new_slabs();
        populate_directory_pages_ = true;
    }
    // The marks are set: every run brought up to date for readers.
    void publish() { forget_cursor(); }

    // Throws std::logic_error naming the first invariant (see the top of this
    // file) that the cursor and the chunk of `near` break, or, without
    // `near`, that any chunk breaks. Defined where VANTREL_TABLE_CHECKS is
    // (the table's tests) or in debug builds; a template, so that it is made
    // where it is called rather than with the table's explicit instances.
    template <class = void>
    void check_invariants(std::optional<support::ElementId> near = std::nullopt) const;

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

    // Way 1 of set_mark: the id lies in the cursor's run.
    [[gnu::always_inline]] void store_in_cursor_run(std::uint64_t offset, unsigned stored) {
        put(cursor_.marks, cursor_.rank + offset, stored);
    }
    // Way 2, sorted input: the id right after the cursor's run, which has
    // room (a set of dense ids 7.8 -> 3.5 ns in the microbenchmark).
    [[gnu::always_inline]] void extend_cursor_run(std::uint64_t offset, unsigned stored) {
        put(cursor_.marks, cursor_.rank + offset, stored);
        ++cursor_.length;
        cursor_.run_grew = true;
    }
    static std::uint32_t runs_up_to(const Chunk& chunk, std::uint32_t low);
    bool append_run(support::ElementId id, unsigned stored);
    bool grow_last_run(support::ElementId id, unsigned stored);
    void start_chunk(Chunk& chunk, support::ElementId id, unsigned stored);
    void store_in_place(support::ElementId id, unsigned stored);
    void move_cursor_to_new_last_run(Chunk& chunk, support::ElementId id);
    void set_mark_elsewhere(support::ElementId id, int value);
    int find_mark_elsewhere(support::ElementId id);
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
    struct Span : RunMarks {
        const Chunk* chunk = nullptr;
        bool last_run = false;  // the chunk's last run, which may grow in place
    };
    // id's mark, or NO_MARK; the span holding it, when there is one.
    int look_up(support::ElementId id, Span& span) const;
    // The span of a chunk's run, or of the chunk when it is dense.
    static Span span_of(const Chunk& chunk, std::int64_t key, std::uint32_t run);
    // How many ids the chunk's last run, from first with the given rank, may
    // hold in the chunk's room.
    static std::uint64_t room_of_last_run(const Chunk& chunk, std::uint64_t first, std::uint64_t rank) {
        const std::uint64_t marks_that_fit = (chunk.capacity() - chunk.runs * sizeof(Run)) * 8 / Bits;
        return std::min<std::uint64_t>(CHUNK_IDS - (first & (CHUNK_IDS - 1)), marks_that_fit - rank);
    }
    // The span becomes the cursor's run.
    void move_cursor(const Span& span);
    // The lag of the cursor's run written back to its chunk.
    void save_cursor_run();
    // Before a chunk's block moves or its runs change: the cursor holds no run.
    void forget_cursor() {
        save_cursor_run();
        cursor_ = Cursor{};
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

    // The owner's cursor: the run, or dense chunk, of its last lookup or
    // store, which the next one most often falls in.
    struct Cursor : RunMarks {
        // When the run is the last of its chunk: how long it may grow in the
        // chunk's room, the chunk (null otherwise), and whether it grew
        // since it was written back.
        std::uint64_t room = 0;
        Chunk* chunk = nullptr;
        bool run_grew = false;
    };
    Cursor cursor_;
};

#if !defined(NDEBUG) || defined(VANTREL_TABLE_CHECKS)
template <int Bits>
template <class>
void CompactIdTable<Bits>::check_invariants(std::optional<support::ElementId> near) const {
    const auto require = [](bool holds, const char* what) {
        if (!holds) throw std::logic_error(std::string("mark table: ") + what);
    };
    const auto check_chunk = [&](const Chunk& chunk, bool marks_too) {
        if (chunk.dense()) {
            require(chunk.ids == 0 && chunk.capacity() == DENSE_BYTES, "a dense chunk counts ids or lacks room");
            return;
        }
        require(chunk.runs >= 1, "a sparse chunk without runs");
        // The lag of the cursor's run, as save_cursor_run would write it back.
        const bool lags = cursor_.run_grew && cursor_.chunk == &chunk;
        std::uint32_t ids = 0;
        for (std::uint32_t r = 0; r < chunk.runs; ++r) {
            const Run& run = runs_of(chunk)[r];
            const std::uint32_t last =
                lags && r + 1 == chunk.runs ? (cursor_.first + cursor_.length - 1) & (CHUNK_IDS - 1) : run.last;
            require(run.first <= last, "a run ends before it starts");
            require(r == 0 || runs_of(chunk)[r - 1].last + 1u < run.first, "runs unsorted, overlapping or touching");
            require(run.rank == ids, "a run's rank is not the length of the runs before it");
            ids += last - run.first + 1;
        }
        if (lags) require(cursor_.rank + cursor_.length == ids, "the cursor's run lags by other than its growth");
        else require(chunk.ids == ids, "the chunk's ids are not its runs' lengths");
        require(sparse_bytes(chunk.runs, ids) <= chunk.capacity() && chunk.capacity() <= SPARSE_BYTES_AT_MOST,
                "a chunk's runs and marks do not fit its block");
        require(stays_sparse(chunk.runs, ids), "a chunk is sparse that should be dense");
        if (marks_too)
            for (std::uint32_t i = 0; i < ids; ++i) require(get(marks_of(chunk), i) != 0, "an id of a run has no mark");
    };
    if (cursor_.length != 0) {
        const std::int64_t key = static_cast<std::int64_t>(cursor_.first) >> CHUNK_BITS;
        const Chunk* chunk = find_chunk(key);
        require(chunk != nullptr, "the cursor's chunk is missing");
        require((cursor_.first & (CHUNK_IDS - 1)) + cursor_.length <= CHUNK_IDS, "the cursor's run leaves its chunk");
        require(cursor_.marks == (chunk->dense() ? chunk->data : marks_of(*chunk)), "the cursor's marks moved");
        require(cursor_.chunk == nullptr || cursor_.chunk == chunk, "the cursor names another chunk");
        if (!chunk->dense()) {
            const auto low = static_cast<std::uint32_t>(cursor_.first & (CHUNK_IDS - 1));
            const std::uint32_t up_to = runs_up_to(*chunk, low);
            require(up_to > 0 && runs_of(*chunk)[up_to - 1].first == low, "the cursor's run is not a run");
            const Run& run = runs_of(*chunk)[up_to - 1];
            require(run.rank == cursor_.rank, "the cursor's rank is not its run's");
            require(cursor_.run_grew || run.last - run.first + 1u == cursor_.length, "the cursor's length is not its run's");
        }
        if (cursor_.chunk != nullptr) {
            require(cursor_.length <= cursor_.room && cursor_.room == room_of_last_run(*chunk, cursor_.first, cursor_.rank),
                    "the cursor's run outgrew its room");
            require(runs_of(*chunk)[chunk->runs - 1].first == (cursor_.first & (CHUNK_IDS - 1)),
                    "the cursor's growing run is not its chunk's last");
        }
    }
    require(!cursor_.run_grew || cursor_.chunk != nullptr, "a run grew that cannot");
    if (near) {
        if (const Chunk* chunk = find_chunk(*near >> CHUNK_BITS)) check_chunk(*chunk, false);
        return;
    }
    for (std::int64_t key = 0; key < DIRECTORY_CHUNKS; ++key)
        if (directory_[key].data != nullptr) check_chunk(directory_[key], true);
    std::size_t high_chunks = 0;
    for (const Slot& slot : high_slots_) {
        if (slot.chunk.data == nullptr) continue;
        ++high_chunks;
        require(slot.key < 0 || slot.key >= DIRECTORY_CHUNKS, "a directory chunk among the high slots");
        require(high_slot(slot.key) == &slot, "a high slot that its key does not find");
        check_chunk(slot.chunk, true);
    }
    require(high_chunks == high_chunks_ && high_chunks_ * 2 <= high_slots_.size(), "the high slots miscounted");
}
#endif

extern template class CompactIdTable<2>;
extern template class CompactIdTable<4>;
extern template class CompactIdTable<8>;

}  // namespace support
