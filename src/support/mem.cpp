#include "support/mem.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "support/fatal_error.hpp"

namespace support {

template <int Bits>
CompactIdTable<Bits>::CompactIdTable()
    // calloc maps fresh zero pages for this size: none is touched before use.
    : directory_(static_cast<Chunk*>(std::calloc(DIRECTORY_CHUNKS, sizeof(Chunk)))) {
    if (directory_ == nullptr) throw std::bad_alloc();
}

template <int Bits>
void CompactIdTable<Bits>::populate_directory_page(std::int64_t key) {
    const auto page_of = [](const void* address) { return reinterpret_cast<std::uintptr_t>(address) / PAGE_BYTES; };
    const std::size_t page = page_of(&directory_[key]) - page_of(directory_.get());
    if (populated_pages_[page]) return;
    populated_pages_[page] = true;
#ifdef MADV_POPULATE_WRITE
    ::madvise(reinterpret_cast<void*>(page_of(&directory_[key]) * PAGE_BYTES), PAGE_BYTES, MADV_POPULATE_WRITE);
#endif
}

template <int Bits>
std::uint8_t* CompactIdTable<Bits>::Arena::allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};  // runs stay aligned
    if (static_cast<std::size_t>(end_ - tail_) < bytes) {
        // Left unset, its pages cost memory once they are written. With other
        // threads running it is zeroed at once: marks are packed, so their
        // first access reads a page before writing it, and a page first read
        // as the shared zero page is copied on the write, which makes every
        // core that runs one of them flush its address cache.
        slabs_.push_back(std::unique_ptr<std::uint8_t[]>(zeroed_slabs_ ? new std::uint8_t[SLAB_BYTES]()
                                                                       : new std::uint8_t[SLAB_BYTES]));
        tail_ = slabs_.back().get();
        end_ = tail_ + SLAB_BYTES;
    }
    std::uint8_t* block = tail_;
    tail_ += bytes;
    return block;
}

template <int Bits>
bool CompactIdTable<Bits>::Arena::extend(std::uint8_t* block, std::size_t old_bytes, std::size_t new_bytes) {
    old_bytes = (old_bytes + 7) & ~std::size_t{7};
    new_bytes = (new_bytes + 7) & ~std::size_t{7};
    if (block + old_bytes != tail_ || static_cast<std::size_t>(end_ - block) < new_bytes) return false;
    tail_ = block + new_bytes;
    return true;
}

template <int Bits>
void CompactIdTable<Bits>::Arena::give_back(std::uint8_t* block, std::size_t bytes) {
    if (block + ((bytes + 7) & ~std::size_t{7}) == tail_) tail_ = block;
}

template <int Bits>
std::size_t CompactIdTable<Bits>::bytes_used() const {
    std::size_t directory_pages = 0;  // the pages of the directory that hold a chunk
    constexpr std::size_t CHUNKS_PER_PAGE = PAGE_BYTES / sizeof(Chunk);
    for (std::size_t page = 0; page < DIRECTORY_CHUNKS; page += CHUNKS_PER_PAGE)
        directory_pages += std::any_of(&directory_[page], &directory_[page] + CHUNKS_PER_PAGE,
                                       [](const Chunk& chunk) { return chunk.data != nullptr; });
    return arena_.bytes_carved() + directory_pages * PAGE_BYTES + high_slots_.capacity() * sizeof(Slot);
}

template <int Bits>
typename CompactIdTable<Bits>::Slot* CompactIdTable<Bits>::high_slot(std::int64_t key) const {
    if (high_slots_.empty()) return nullptr;
    // Fibonacci hashing spreads neighbouring keys over the table.
    const int shift = 64 - std::countr_zero(high_slots_.size());
    const std::size_t mask = high_slots_.size() - 1;
    for (std::size_t i = (static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift;; i = (i + 1) & mask) {
        const Slot& slot = high_slots_[i];
        if (slot.chunk.data == nullptr || slot.key == key) return const_cast<Slot*>(&slot);
    }
}

template <int Bits>
void CompactIdTable<Bits>::grow_high_slots() {
    forget_cursor();  // the chunks move with their slots
    std::vector<Slot> old = std::move(high_slots_);
    high_slots_.assign(std::max<std::size_t>(16, old.size() * 2), Slot{});
    for (const Slot& slot : old)
        if (slot.chunk.data != nullptr) *high_slot(slot.key) = slot;
}

template <int Bits>
typename CompactIdTable<Bits>::Chunk* CompactIdTable<Bits>::find_chunk(std::int64_t key) const {
    Chunk* chunk = nullptr;
    if (key >= 0 && key < DIRECTORY_CHUNKS) {
        chunk = &directory_[key];
    } else if (Slot* slot = high_slot(key)) {
        chunk = &slot->chunk;
    }
    return chunk == nullptr || chunk->data == nullptr ? nullptr : chunk;
}

// The chunk of key, one without ids if it has none yet; it gets its bytes
// with its first id.
template <int Bits>
typename CompactIdTable<Bits>::Chunk& CompactIdTable<Bits>::find_or_add_chunk(std::int64_t key) {
    if (key >= 0 && key < DIRECTORY_CHUNKS) {
        if (populate_directory_pages_) populate_directory_page(key);
        return directory_[key];
    }
    Slot* slot = high_slot(key);
    if (slot == nullptr || slot->chunk.data == nullptr) {
        if ((high_chunks_ + 1) * 2 > high_slots_.size()) grow_high_slots();
        slot = high_slot(key);
        slot->key = key;
        ++high_chunks_;
    }
    return slot->chunk;
}

// Room for bytes in the chunk's block. The block carved last grows in place
// by an eighth, so that a chunk that stops growing keeps little room unused;
// any other moves into half as much room again.
template <int Bits>
void CompactIdTable<Bits>::reserve(Chunk& chunk, std::uint32_t bytes) {
    if (bytes <= chunk.capacity() || grow_in_place(chunk, bytes)) return;
    const std::uint32_t exact = (bytes + 7) & ~7u;
    const std::uint32_t wanted =
        std::min(SPARSE_BYTES_AT_MOST, (std::max({exact, chunk.capacity() + chunk.capacity() / 2, SMALLEST_BLOCK}) + 7) & ~7u);
    forget_cursor();
    std::uint8_t* moved = arena_.allocate(wanted);
    if (chunk.data != nullptr) std::memcpy(moved, chunk.data, sparse_bytes(chunk.runs, chunk.ids));
    chunk.data = moved;
    chunk.capacity_words = static_cast<std::uint16_t>(wanted / 8);
}

template <int Bits>
bool CompactIdTable<Bits>::grow_in_place(Chunk& chunk, std::uint32_t bytes) {
    const std::uint32_t in_place = std::min(SPARSE_BYTES_AT_MOST, (bytes + bytes / 8 + 7) & ~7u);
    if (chunk.data == nullptr || !arena_.extend(chunk.data, chunk.capacity(), in_place)) return false;
    chunk.capacity_words = static_cast<std::uint16_t>(in_place / 8);
    return true;
}

template <int Bits>
void CompactIdTable<Bits>::make_dense(Chunk& chunk) {
    forget_cursor();
    // Sorted input turns the block carved last dense: the dense marks take
    // its room, so that the planet's chunks leave no block unused behind.
    scratch_.assign(chunk.data, chunk.data + sparse_bytes(chunk.runs, chunk.ids));
    const Chunk sparse{scratch_.data(), chunk.ids, chunk.runs, chunk.capacity_words};
    arena_.give_back(chunk.data, chunk.capacity());
    std::uint8_t* dense = arena_.allocate(DENSE_BYTES);
    std::memset(dense, 0, DENSE_BYTES);
    const Run* runs = runs_of(sparse);
    const std::uint8_t* marks = marks_of(sparse);
    for (std::uint32_t r = 0; r < sparse.runs; ++r)
        for (std::uint32_t low = runs[r].first, rank = runs[r].rank; low <= runs[r].last; ++low, ++rank)
            put(dense, low, get(marks, rank));
    chunk = Chunk{dense, 0, DENSE, static_cast<std::uint16_t>(DENSE_BYTES / 8)};
}

// How many runs of a sparse chunk start at or before low. The search halves
// without a branch on the runs: a chunk of real ids holds a few runs, and
// which way each step goes cannot be foretold.
template <int Bits>
std::uint32_t CompactIdTable<Bits>::runs_up_to(const Chunk& chunk, std::uint32_t low) {
    if (chunk.runs == 0) return 0;
    const Run* base = runs_of(chunk);
    for (std::uint32_t left = chunk.runs; left > 1;) {
        const std::uint32_t half = left / 2;
        base = base[half].first <= low ? base + half : base;
        left -= half;
    }
    return static_cast<std::uint32_t>(base - runs_of(chunk)) + (base->first <= low);
}

// Adds an id without a mark to a sparse chunk, before its run `next`: it
// extends the run before it, the run after it, joins both, or starts a run
// of its own. The run that holds it then, unless the chunk turned dense.
template <int Bits>
std::uint32_t CompactIdTable<Bits>::add_to_sparse(Chunk& chunk, std::uint32_t low, std::uint32_t next,
                                                  unsigned stored) {
    const Run* runs = runs_of(chunk);
    const bool joins_previous = next > 0 && runs[next - 1].last + 1u == low;
    const bool joins_next = next < chunk.runs && runs[next].first == low + 1;
    const std::uint32_t new_runs = chunk.runs + 1 - joins_previous - joins_next;
    // An id before the end of a chunk moves the marks after it. A chunk that
    // holds many ids is made dense instead, as unsorted dense ids end anyway,
    // so that ids given in falling order cost no more than rising ones.
    const bool before_the_end = next < chunk.runs;
    if (!stays_sparse(new_runs, chunk.ids + 1) || (before_the_end && chunk.ids >= MOVED_MARKS_AT_MOST)) {
        make_dense(chunk);
        put(chunk.data, low, stored);
        return 0;
    }
    reserve(chunk, sparse_bytes(new_runs, chunk.ids + 1));
    forget_cursor();
    Run* run = runs_of(chunk);
    const std::uint32_t rank = next > 0 ? run[next - 1].rank + (run[next - 1].last - run[next - 1].first + 1u) : 0;
    std::uint8_t* const old_marks = marks_of(chunk);
    std::uint8_t* const marks = chunk.data + new_runs * sizeof(Run);
    // The marks move up before a new run takes their place, and down after
    // two joined runs have given one back.
    if (new_runs > chunk.runs) std::memmove(marks, old_marks, mark_bytes(chunk.ids));
    if (joins_previous && joins_next) {
        run[next - 1].last = run[next].last;
        std::memmove(run + next, run + next + 1, (chunk.runs - next - 1) * sizeof(Run));
    } else if (joins_previous) {
        run[next - 1].last = static_cast<std::uint16_t>(low);
    } else if (joins_next) {
        run[next].first = static_cast<std::uint16_t>(low);
    } else {
        std::memmove(run + next + 1, run + next, (chunk.runs - next) * sizeof(Run));
        run[next] = Run{static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(low),
                        static_cast<std::uint16_t>(rank)};
    }
    if (new_runs < chunk.runs) std::memmove(marks, old_marks, mark_bytes(chunk.ids));
    // The runs after the new id start one rank later.
    for (std::uint32_t r = next + !joins_previous; r < new_runs; ++r) ++run[r].rank;
    chunk.runs = new_runs;
    for (std::uint32_t i = chunk.ids; i > rank; --i) put(marks, i, get(marks, i - 1));
    put(marks, rank, stored);
    ++chunk.ids;
    return joins_previous ? next - 1 : next;
}

// Way 3 of set_mark, sorted input: an id past the cursor's run, which is the
// last of its chunk, in the same chunk, starts a new run at the chunk's end.
// Only the marks move up by a run; anything else takes way 6 (with way 5,
// real ids, every core: 0.967 of the time).
template <int Bits>
bool CompactIdTable<Bits>::append_run(support::ElementId id, unsigned stored) {
    const std::uint64_t chunk_first = cursor_.first & ~std::uint64_t{CHUNK_IDS - 1};
    const std::uint64_t low_id = static_cast<std::uint64_t>(id) - chunk_first;
    const std::uint64_t low_end = cursor_.first - chunk_first + cursor_.length;  // past the cursor's run
    if (cursor_.chunk == nullptr || low_id >= CHUNK_IDS || low_id <= low_end) return false;
    save_cursor_run();
    Chunk& chunk = *cursor_.chunk;
    if (!stays_sparse(chunk.runs + 1u, chunk.ids + 1)) return false;
    const std::uint32_t bytes = sparse_bytes(chunk.runs + 1u, chunk.ids + 1);
    if (bytes > chunk.capacity() && !grow_in_place(chunk, bytes)) return false;
    const std::uint32_t rank = chunk.ids;
    const auto low = static_cast<std::uint16_t>(low_id);
    std::uint8_t* const marks = marks_of(chunk) + sizeof(Run);
    std::memmove(marks, marks - sizeof(Run), mark_bytes(rank));
    runs_of(chunk)[chunk.runs] = Run{low, low, static_cast<std::uint16_t>(rank)};
    ++chunk.runs;
    put(marks, rank, stored);
    ++chunk.ids;
    move_cursor_to_new_last_run(chunk, id);
    return true;
}

// Way 4 of set_mark, sorted input: the id right after the cursor's run,
// which is the last of its chunk and has used up its room. The block carved
// last grows in place, as way 6 would grow it; anything else takes way 6
// (set_mark of real-spread ids 0.92 of the time).
template <int Bits>
bool CompactIdTable<Bits>::grow_last_run(support::ElementId id, unsigned stored) {
    const std::uint64_t offset = static_cast<std::uint64_t>(id) - cursor_.first;
    if (cursor_.chunk == nullptr || offset != cursor_.length || offset >= CHUNK_IDS - (cursor_.first & (CHUNK_IDS - 1)))
        return false;
    save_cursor_run();
    Chunk& chunk = *cursor_.chunk;
    if (!stays_sparse(chunk.runs, chunk.ids + 1) || !grow_in_place(chunk, sparse_bytes(chunk.runs, chunk.ids + 1)))
        return false;
    cursor_.room = room_of_last_run(chunk, cursor_.first, cursor_.rank);
    put(cursor_.marks, cursor_.rank + offset, stored);
    ++cursor_.length;
    cursor_.run_grew = true;
    return true;
}

// Way 5 of set_mark: the chunk's first id, a run of one in the smallest block.
template <int Bits>
void CompactIdTable<Bits>::start_chunk(Chunk& chunk, support::ElementId id, unsigned stored) {
    chunk.data = arena_.allocate(SMALLEST_BLOCK);
    chunk.capacity_words = SMALLEST_BLOCK / 8;
    const auto low = static_cast<std::uint16_t>(id & (CHUNK_IDS - 1));
    runs_of(chunk)[0] = Run{low, low, 0};
    chunk.runs = 1;
    put(marks_of(chunk), 0, stored);
    chunk.ids = 1;
    move_cursor_to_new_last_run(chunk, id);
}

// The cursor holds the chunk's last run, of one id, just added.
template <int Bits>
void CompactIdTable<Bits>::move_cursor_to_new_last_run(Chunk& chunk, support::ElementId id) {
    cursor_.first = static_cast<std::uint64_t>(id);
    cursor_.length = 1;
    cursor_.rank = chunk.ids - 1;
    cursor_.marks = marks_of(chunk);
    cursor_.room = room_of_last_run(chunk, cursor_.first, cursor_.rank);
    cursor_.chunk = &chunk;
}

template <int Bits>
void CompactIdTable<Bits>::set_mark_elsewhere(support::ElementId id, int value) {
    if (value < 0 || value > MAX_MARK)
        support::fail_invalid_argument("mark " + std::to_string(value) + " is not in 0.." + std::to_string(MAX_MARK));
    const unsigned stored = static_cast<unsigned>(value) + 1;
    if (append_run(id, stored) || grow_last_run(id, stored)) return;
    save_cursor_run();
    store_in_place(id, stored);
}

// Way 6 of set_mark: the id's chunk found or added, and its place in the
// chunk's runs found or made.
template <int Bits>
void CompactIdTable<Bits>::store_in_place(support::ElementId id, unsigned stored) {
    const std::int64_t key = id >> CHUNK_BITS;
    const auto low = static_cast<std::uint32_t>(id & (CHUNK_IDS - 1));
    Chunk& chunk = find_or_add_chunk(key);
    if (chunk.data == nullptr) return start_chunk(chunk, id, stored);
    std::uint32_t run = 0;
    if (!chunk.dense()) {
        const std::uint32_t up_to = runs_up_to(chunk, low);
        run = up_to == 0 || runs_of(chunk)[up_to - 1].last < low ? add_to_sparse(chunk, low, up_to, stored) : up_to - 1;
    }
    // The id has its place now; the cursor holds its run for the ids that follow.
    move_cursor(span_of(chunk, key, run));
    put(cursor_.marks, cursor_.rank + (static_cast<std::uint64_t>(id) - cursor_.first), stored);
}

template <int Bits>
void CompactIdTable<Bits>::save_cursor_run() {
    if (!cursor_.run_grew) return;
    cursor_.run_grew = false;
    Chunk& chunk = *cursor_.chunk;
    runs_of(chunk)[chunk.runs - 1].last = static_cast<std::uint16_t>((cursor_.first + cursor_.length - 1) & (CHUNK_IDS - 1));
    chunk.ids = static_cast<std::uint32_t>(cursor_.rank + cursor_.length);
}

template <int Bits>
int CompactIdTable<Bits>::look_up(support::ElementId id, Span& span) const {
    const std::int64_t key = id >> CHUNK_BITS;
    const Chunk* chunk = find_chunk(key);
    if (chunk == nullptr) return NO_MARK;
    const auto low = static_cast<std::uint32_t>(id & (CHUNK_IDS - 1));
    if (chunk->dense()) {
        span = span_of(*chunk, key, 0);
        return static_cast<int>(get(chunk->data, low)) - 1;
    }
    const std::uint32_t up_to = runs_up_to(*chunk, low);
    if (up_to == 0 || runs_of(*chunk)[up_to - 1].last < low) return NO_MARK;
    span = span_of(*chunk, key, up_to - 1);
    return static_cast<int>(get(span.marks, span.rank + (low - (span.first & (CHUNK_IDS - 1))))) - 1;
}

template <int Bits>
typename CompactIdTable<Bits>::Span CompactIdTable<Bits>::span_of(const Chunk& chunk, std::int64_t key,
                                                                 std::uint32_t run) {
    const std::uint64_t chunk_first = static_cast<std::uint64_t>(key) * CHUNK_IDS;
    if (chunk.dense()) return Span{{chunk_first, CHUNK_IDS, 0, chunk.data}, &chunk, false};
    const Run& found = runs_of(chunk)[run];
    return Span{{chunk_first + found.first, found.last - found.first + 1u, found.rank, marks_of(chunk)},
                &chunk,
                run + 1u == chunk.runs};
}

template <int Bits>
void CompactIdTable<Bits>::move_cursor(const Span& span) {
    static_cast<RunMarks&>(cursor_) = span;
    cursor_.room = 0;
    cursor_.chunk = nullptr;
    if (span.last_run) {
        cursor_.room = room_of_last_run(*span.chunk, span.first, span.rank);
        cursor_.chunk = const_cast<Chunk*>(span.chunk);
    }
}

template <int Bits>
int CompactIdTable<Bits>::find_mark_elsewhere(support::ElementId id) {
    save_cursor_run();
    Span span;
    const int mark = look_up(id, span);
    if (span.chunk != nullptr) move_cursor(span);
    return mark;
}

template <int Bits>
int CompactIdTable<Bits>::MarkCursor::find_mark_elsewhere(support::ElementId id) {
    Span span;
    const int mark = table_->look_up(id, span);
    if (span.chunk != nullptr) last_run_ = span;
    return mark;
}

template class CompactIdTable<2>;
template class CompactIdTable<4>;
template class CompactIdTable<8>;

}  // namespace support
