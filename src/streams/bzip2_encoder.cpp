#include "streams/bzip2_encoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <queue>
#include <utility>

#include "streams/bzip2_blocks.hpp"

namespace streams::bzip2_blocks {
namespace {

// A block after the run coding, at most: the decoder takes 900000 bytes,
// and a run adds up to five at once.
constexpr std::size_t MAX_BLOCK = 900000 - 19;
constexpr unsigned MAX_RUN = 255;
constexpr int MAX_CODE_LENGTH = 17;
constexpr int REFINEMENTS = 4;
// How far ahead the loops that read the text in the order of the suffixes ask
// for it, so that its lines come from memory meanwhile. With the byte loops
// below (run coding, move-to-front, CRC, bit writes) the encoder is 5.8%
// faster on one core, band extract.
constexpr std::int32_t PREFETCH_AHEAD = 32;

// Asks for the line of base[index] before it is read. The address is
// reckoned as a number: an index of -1 or -2 (no suffix there) asks for a
// line outside that is never read, which does no harm.
template <class T>
void prefetch(const T* base, std::int64_t index) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(base) +
                                                     static_cast<std::uintptr_t>(index) * sizeof(T)));
}

// Bits appended most significant first to the stream, in room made ahead
// by `reserve`. Up to 31 bits wait in pending_, written out four bytes at a
// time.
class BitSink {
public:
    BitSink(Bzip2Encoder& encoder, std::size_t& bit_count) : encoder_(encoder), bit_count_(bit_count) {
        at_ = bit_count / 8;
        pending_bits_ = static_cast<unsigned>(bit_count % 8);
        out_ = encoder_.stream_room(at_ + (pending_bits_ > 0), 0);
        pending_ = pending_bits_ == 0 ? 0 : out_[at_] >> (8 - pending_bits_);
    }
    ~BitSink() {
        for (; pending_bits_ >= 8; pending_bits_ -= 8)
            out_[at_++] = static_cast<unsigned char>(pending_ >> (pending_bits_ - 8));
        if (pending_bits_ > 0) out_[at_] = static_cast<unsigned char>(pending_ << (8 - pending_bits_));
        bit_count_ = at_ * 8 + pending_bits_;
    }
    BitSink(const BitSink&) = delete;
    BitSink& operator=(const BitSink&) = delete;
    void reserve(std::size_t bytes) { out_ = encoder_.stream_room(at_, bytes + 8); }
    void put(std::uint32_t bits, unsigned count) {  // count <= 24
        pending_ = (pending_ << count) | bits;
        pending_bits_ += count;
        if (pending_bits_ >= 32) {
            pending_bits_ -= 32;
            const auto word = static_cast<std::uint32_t>(pending_ >> pending_bits_);
            out_[at_] = static_cast<unsigned char>(word >> 24);
            out_[at_ + 1] = static_cast<unsigned char>(word >> 16);
            out_[at_ + 2] = static_cast<unsigned char>(word >> 8);
            out_[at_ + 3] = static_cast<unsigned char>(word);
            at_ += 4;
            pending_ &= (std::uint64_t{1} << pending_bits_) - 1;
        }
    }
    void put48(std::uint64_t bits) {
        put(static_cast<std::uint32_t>(bits >> 24), 24);
        put(static_cast<std::uint32_t>(bits & 0xFFFFFF), 24);
    }
    void put32(std::uint32_t bits) {
        put(bits >> 16, 16);
        put(bits & 0xFFFF, 16);
    }

private:
    Bzip2Encoder& encoder_;
    std::size_t& bit_count_;
    unsigned char* out_;
    std::size_t at_;
    std::uint64_t pending_;
    unsigned pending_bits_;
};

// Suffix sorting by induced sorting (SA-IS): `text` of `n` symbols below
// `alphabet` ends in a 0 found nowhere else; `suffixes` gets the order. The
// text's two top bits take each suffix's type, so that inducing reads one
// place for a suffix's symbol and type; its symbols come back as they were.
template <class Symbol>
class InducedSort {
public:
    InducedSort(Symbol* text, std::int32_t* suffixes, std::int32_t n, std::int32_t alphabet,
                std::vector<std::int32_t>& buckets)
        : s_(text), sa_(suffixes), n_(n), k_(alphabet), buckets_(buckets) {}

    void run() {
        buckets_.assign(2 * static_cast<std::size_t>(k_), 0);
        std::int32_t* const counts = buckets_.data() + k_;
        // S: less than the suffix after it; LMS: an S suffix after an L one.
        s_[n_ - 1] |= S_TYPE;
        ++counts[0];
        for (std::int32_t i = n_ - 2; i >= 0; --i) {
            const Symbol next = s_[i + 1];
            const Symbol here = s_[i];
            ++counts[here];
            const bool s_type = here < (next & SYMBOL) || (here == (next & SYMBOL) && (next & S_TYPE));
            if (s_type) s_[i] = here | S_TYPE;
            else if (next & S_TYPE) s_[i + 1] = next | LMS;
        }

        // The LMS suffixes at their buckets' ends, then all induced from them.
        bucket_ends();
        std::fill(sa_, sa_ + n_, -1);
        for (std::int32_t i = 1; i < n_; ++i)
            if (is_lms(i)) sa_[--buckets_[symbol(i)]] = i;
        induce();

        // Their substrings, sorted now, named in order; equal ones alike.
        std::int32_t lms_count = 0;
        // Without branches, which the data mispredicts: every place is
        // written, at or before the one read, and kept or overwritten.
        for (std::int32_t i = 0; i < n_; ++i) {
            const std::int32_t at = sa_[i];
            sa_[lms_count] = at;
            lms_count += is_lms(at);
        }
        std::fill(sa_ + lms_count, sa_ + n_, -1);
        std::int32_t names = 0;
        std::int32_t previous = -1;
        for (std::int32_t i = 0; i < lms_count; ++i) {
            const std::int32_t at = sa_[i];
            bool differs = false;
            // Symbols and types alike, to the next LMS suffix in both.
            for (std::int32_t d = 0; d < n_; ++d) {
                if (previous == -1 || s_[at + d] != s_[previous + d]) {
                    differs = true;
                    break;
                }
                if (d > 0 && is_lms(at + d)) break;
            }
            if (differs) {
                ++names;
                previous = at;
            }
            sa_[lms_count + at / 2] = names - 1;
        }
        for (std::int32_t i = n_ - 1, j = n_ - 1; i >= lms_count; --i) {
            const std::int32_t name = sa_[i];
            sa_[j] = name;
            j -= name >= 0;
        }

        // The LMS suffixes sorted: by the names alone where all differ, else
        // by sorting the string of names.
        auto* const reduced = reinterpret_cast<std::uint32_t*>(sa_ + n_ - lms_count);
        if (names < lms_count) {
            std::vector<std::int32_t> buckets;
            InducedSort<std::uint32_t>(reduced, sa_, lms_count, names, buckets).run();
        } else {
            for (std::int32_t i = 0; i < lms_count; ++i) sa_[reduced[i]] = i;
        }
        for (std::int32_t i = 1, j = 0; i < n_ && j < lms_count; ++i) {
            reduced[j] = static_cast<std::uint32_t>(i);
            j += is_lms(i);
        }
        for (std::int32_t i = 0; i < lms_count; ++i) sa_[i] = static_cast<std::int32_t>(reduced[sa_[i]]);
        std::fill(sa_ + lms_count, sa_ + n_, -1);
        bucket_ends();
        for (std::int32_t i = lms_count - 1; i >= 0; --i) {
            const std::int32_t at = sa_[i];
            sa_[i] = -1;
            sa_[--buckets_[symbol(at)]] = at;
        }
        induce();
        for (std::int32_t i = 0; i < n_; ++i) s_[i] &= SYMBOL;
    }

private:
    static constexpr Symbol S_TYPE = Symbol{1} << (8 * sizeof(Symbol) - 1);
    static constexpr Symbol LMS = Symbol{1} << (8 * sizeof(Symbol) - 2);
    static constexpr Symbol SYMBOL = LMS - 1;
    Symbol symbol(std::int32_t i) const { return s_[i] & SYMBOL; }
    bool is_lms(std::int32_t i) const { return (s_[i] & LMS) != 0; }
    void bucket_starts() {
        std::int32_t sum = 0;
        for (std::int32_t c = 0; c < k_; ++c) {
            buckets_[c] = sum;
            sum += buckets_[k_ + c];
        }
    }
    void bucket_ends() {
        std::int32_t sum = 0;
        for (std::int32_t c = 0; c < k_; ++c) {
            sum += buckets_[k_ + c];
            buckets_[c] = sum;
        }
    }
    void induce() {
        std::int32_t* const b = buckets_.data();
        bucket_starts();
        for (std::int32_t i = 0; i < n_; ++i) {
            if (i + PREFETCH_AHEAD < n_) prefetch(s_, sa_[i + PREFETCH_AHEAD] - 1);
            const std::int32_t j = sa_[i] - 1;
            if (j < 0) continue;
            const Symbol c = s_[j];
            if (!(c & S_TYPE)) sa_[b[c & SYMBOL]++] = j;
        }
        bucket_ends();
        for (std::int32_t i = n_ - 1; i >= 0; --i) {
            if (i >= PREFETCH_AHEAD) prefetch(s_, sa_[i - PREFETCH_AHEAD] - 1);
            const std::int32_t j = sa_[i] - 1;
            if (j < 0) continue;
            const Symbol c = s_[j];
            if (c & S_TYPE) sa_[--b[c & SYMBOL]] = j;
        }
    }

    Symbol* s_;
    std::int32_t* sa_;
    std::int32_t n_;
    std::int32_t k_;
    std::vector<std::int32_t>& buckets_;
};

// How close to its end a block takes its bytes run by run.
constexpr std::size_t LITERAL_MARGIN = 16;

// How many of the first `size` bytes, at most `most`, come before the first
// four equal bytes in a row. Eight bytes at a time: a byte of `neighbours`
// is zero where two bytes in a row are equal, and three such in a row start
// a run of four.
std::size_t literal_stretch(const unsigned char* bytes, std::size_t size, std::size_t most) {
    constexpr std::uint64_t LOW_SEVEN = 0x7F7F7F7F7F7F7F7Full;
    // The starts that the eight bytes show whole: the first five.
    constexpr std::uint64_t FIRST_FIVE = 0x8080808080ull;
    std::size_t i = 0;
    for (; i < most && i + 8 <= size; i += 5) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        const std::uint64_t neighbours = word ^ (word >> 8);
        const std::uint64_t zero = ~(((neighbours & LOW_SEVEN) + LOW_SEVEN) | neighbours | LOW_SEVEN);
        const std::uint64_t starts = zero & (zero >> 8) & (zero >> 16) & FIRST_FIVE;
        if (starts != 0) return std::min(most, i + static_cast<std::size_t>(std::countr_zero(starts)) / 8);
    }
    return std::min(i, most);
}

// The start of the least rotation of bytes[0, n), and whether the bytes are
// a shorter string repeated: then two rotations compare equal to the end.
std::pair<std::size_t, bool> least_rotation(const unsigned char* bytes, std::size_t n) {
    const auto at = [bytes, n](std::size_t offset) { return bytes[offset < n ? offset : offset - n]; };
    std::size_t i = 0, j = 1, k = 0;
    while (i < n && j < n && k < n) {
        const unsigned char a = at(i + k);
        const unsigned char b = at(j + k);
        if (a == b) {
            ++k;
            continue;
        }
        if (a > b) i += k + 1;
        else j += k + 1;
        if (i == j) ++j;
        k = 0;
    }
    return {std::min(i, j), k == n};
}

// Huffman code lengths of at most MAX_CODE_LENGTH for the frequencies,
// flattened as libbz2 does until the longest fits.
void make_code_lengths(const std::int32_t* frequencies, int alphabet, std::uint8_t* lengths) {
    std::array<std::uint32_t, MAX_ALPHABET> weights{};
    for (int i = 0; i < alphabet; ++i) weights[i] = std::max<std::uint32_t>(static_cast<std::uint32_t>(frequencies[i]), 1);
    std::array<int, 2 * MAX_ALPHABET> parent{};
    for (;;) {
        using Node = std::pair<std::uint32_t, int>;
        std::priority_queue<Node, std::vector<Node>, std::greater<Node>> queue;
        for (int i = 0; i < alphabet; ++i) queue.emplace(weights[i], i);
        int next = alphabet;
        while (queue.size() > 1) {
            const Node a = queue.top();
            queue.pop();
            const Node b = queue.top();
            queue.pop();
            parent[a.second] = next;
            parent[b.second] = next;
            queue.emplace(a.first + b.first, next++);
        }
        const int root = next - 1;
        bool too_long = false;
        for (int i = 0; i < alphabet; ++i) {
            int depth = 0;
            for (int node = i; node != root; node = parent[node]) ++depth;
            lengths[i] = static_cast<std::uint8_t>(depth);
            too_long |= depth > MAX_CODE_LENGTH;
        }
        if (!too_long) return;
        for (int i = 0; i < alphabet; ++i) weights[i] = 1 + weights[i] / 2;
    }
}

}  // namespace

unsigned char* Bzip2Encoder::stream_room(std::size_t kept, std::size_t count) {
    if (kept + count > stream_capacity_) {
        const std::size_t capacity = std::max(stream_capacity_ * 2, kept + count);
        auto bigger = std::make_unique_for_overwrite<unsigned char[]>(capacity);
        if (kept > 0) std::memcpy(bigger.get(), stream_.get(), kept);
        stream_ = std::move(bigger);
        stream_capacity_ = capacity;
    }
    return stream_.get();
}

bool Bzip2Encoder::compress(const unsigned char* bytes, std::size_t size) {
    std::memcpy(stream_room(0, 4), "BZh9", 4);
    bit_count_ = 32;
    std::uint32_t combined = 0;
    block_.resize(MAX_BLOCK);
    for (std::size_t at = 0; at < size;) {
        // Runs of 4 to 255 bytes as four and a count; the CRC of the bytes.
        const std::size_t block_start = at;
        std::size_t length = 0;
        while (at < size && length + 5 <= MAX_BLOCK) {
            // The bytes before the next run of four go as they are, at once
            // (one core: 6% faster), but for the last few of a block, which
            // the runs decide as before.
            const std::size_t room = MAX_BLOCK - length;
            if (room > LITERAL_MARGIN) {
                const std::size_t literal = literal_stretch(bytes + at, size - at, room - LITERAL_MARGIN);
                std::memcpy(block_.data() + length, bytes + at, literal);
                length += literal;
                at += literal;
            }
            const unsigned char byte = bytes[at];
            std::size_t run = 1;
            const std::size_t most = std::min<std::size_t>(MAX_RUN, size - at);
            while (run < most && bytes[at + run] == byte) ++run;
            // Four copies fit (a block keeps room for five); a short run
            // keeps as many as it has.
            unsigned char* const to = block_.data() + length;
            to[0] = to[1] = to[2] = to[3] = byte;
            if (run < 4) {
                length += run;
            } else {
                to[4] = static_cast<unsigned char>(run - 4);
                length += 5;
            }
            at += run;
        }
        const std::uint32_t crc = ~update_crc(0xFFFFFFFFu, bytes + block_start, at - block_start);
        if (!transform(length)) return false;
        encode_block(length, crc);
        combined = combine_crc(combined, crc);
    }
    {
        BitSink sink(*this, bit_count_);
        sink.reserve(16);
        sink.put48(END_MAGIC);
        sink.put32(combined);
    }
    stream_size_ = (bit_count_ + 7) / 8;  // the last byte padded with zero bits
    return true;
}

bool Bzip2Encoder::transform(std::size_t length) {
    const unsigned char* const block = block_.data();
    // The rotations of a string that is less than all its other rotations
    // sort as its suffixes do, a shorter one first where one begins the other.
    const auto [start, repeated] = least_rotation(block, length);
    if (repeated) return false;
    text_.resize(length + 1);
    for (std::size_t i = start; i < length; ++i) text_[i - start] = static_cast<std::uint16_t>(block[i] + 1);
    for (std::size_t i = 0; i < start; ++i) text_[length - start + i] = static_cast<std::uint16_t>(block[i] + 1);
    text_[length] = 0;
    suffixes_.resize(length + 1);
    const auto n = static_cast<std::int32_t>(length + 1);
    InducedSort<std::uint16_t>(text_.data(), suffixes_.data(), n, 257, buckets_).run();
    // Row r is the rotation at suffixes_[r + 1]; the block itself starts at
    // length - start in the rotated text.
    const std::size_t original = (length - start) % length;
    // The block's bytes are in the text now: its room takes the transform.
    unsigned char* const last = block_.data();
    for (std::size_t row = 0; row < length; ++row) {
        if (row + PREFETCH_AHEAD < length) __builtin_prefetch(text_.data() + suffixes_[row + 1 + PREFETCH_AHEAD]);
        const auto at = static_cast<std::size_t>(suffixes_[row + 1]);
        last[row] = static_cast<unsigned char>(text_[at == 0 ? length - 1 : at - 1] - 1);
        if (at == original) original_row_ = row;
    }
    return true;
}

void Bzip2Encoder::encode_block(std::size_t length, std::uint32_t crc) {
    const unsigned char* const last = block_.data();
    // The text is done with: its room takes the symbols.
    std::uint16_t* const symbols = text_.data();
    // The bytes in use, numbered in order.
    std::array<bool, 256> in_use{};
    for (std::size_t i = 0; i < length; ++i) in_use[last[i]] = true;
    std::array<unsigned char, 256> number_of{};
    int used = 0;
    for (int byte = 0; byte < 256; ++byte)
        if (in_use[byte]) number_of[byte] = static_cast<unsigned char>(used++);
    const int end_of_block = used + 1;
    const int alphabet = used + 2;

    // Move-to-front, runs of the front byte as RUNA and RUNB digits.
    std::array<std::int32_t, MAX_ALPHABET> frequencies{};
    std::size_t count = 0;
    std::array<unsigned char, 256> order{};
    for (int i = 0; i < used; ++i) order[i] = static_cast<unsigned char>(i);
    std::size_t zeros = 0;
    const auto flush_zeros = [&] {
        if (zeros == 0) return;
        --zeros;
        for (;;) {
            const int digit = (zeros & 1) ? RUN_B : RUN_A;
            symbols[count++] = static_cast<std::uint16_t>(digit);
            ++frequencies[digit];
            if (zeros < 2) break;
            zeros = (zeros - 2) / 2;
        }
        zeros = 0;
    };
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char number = number_of[last[i]];
        if (order[0] == number) {
            ++zeros;
            continue;
        }
        flush_zeros();
        // Each byte passed moves one place back as the search goes on.
        int j = 0;
        unsigned char moved = order[0];
        do {
            ++j;
            std::swap(moved, order[j]);
        } while (moved != number);
        order[0] = number;
        symbols[count++] = static_cast<std::uint16_t>(j + 1);
        ++frequencies[j + 1];
    }
    flush_zeros();
    symbols[count++] = static_cast<std::uint16_t>(end_of_block);
    ++frequencies[end_of_block];

    // Tables: first each for a band of symbols of like total frequency, then
    // refined: each group of symbols takes the table that codes it shortest.
    const int tables = count < 200 ? 2 : count < 600 ? 3 : count < 1200 ? 4 : count < 2400 ? 5 : 6;
    std::array<std::array<std::uint8_t, MAX_ALPHABET>, MAX_TABLES> lengths{};
    {
        int parts = tables;
        auto left = static_cast<std::int64_t>(count);
        int first = 0;
        while (parts > 0) {
            const std::int64_t target = left / parts;
            int last = first - 1;
            std::int64_t taken = 0;
            while (taken < target && last < alphabet - 1) taken += frequencies[++last];
            if (last > first && parts != tables && parts != 1 && (tables - parts) % 2 == 1) taken -= frequencies[last--];
            for (int v = 0; v < alphabet; ++v) lengths[parts - 1][v] = (v >= first && v <= last) ? 0 : 15;
            --parts;
            first = last + 1;
            left -= taken;
        }
    }
    const std::size_t groups = (count + GROUP - 1) / GROUP;
    std::vector<std::uint8_t> selectors(groups);
    for (int refinement = 0; refinement < REFINEMENTS; ++refinement) {
        // A symbol's lengths in all tables at once, 10 bits each: a group's
        // costs are then one sum (50 lengths of at most 17 bits fit).
        std::array<std::uint64_t, MAX_ALPHABET> packed_lengths{};
        for (int v = 0; v < alphabet; ++v)
            for (int t = 0; t < tables; ++t) packed_lengths[v] |= std::uint64_t{lengths[t][v]} << (10 * t);
        std::array<std::array<std::int32_t, MAX_ALPHABET>, MAX_TABLES> table_frequencies{};
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t begin = g * GROUP;
            const std::size_t end = std::min(count, begin + GROUP);
            std::uint64_t costs = 0;
            for (std::size_t i = begin; i < end; ++i) costs += packed_lengths[symbols[i]];
            int best = 0;
            for (int t = 1; t < tables; ++t)
                if (((costs >> (10 * t)) & 0x3FF) < ((costs >> (10 * best)) & 0x3FF)) best = t;
            selectors[g] = static_cast<std::uint8_t>(best);
            for (std::size_t i = begin; i < end; ++i) ++table_frequencies[best][symbols[i]];
        }
        for (int t = 0; t < tables; ++t) make_code_lengths(table_frequencies[t].data(), alphabet, lengths[t].data());
    }
    std::array<std::array<std::uint32_t, MAX_ALPHABET>, MAX_TABLES> codes{};
    for (int t = 0; t < tables; ++t) assign_codes(lengths[t].data(), alphabet, codes[t].data());

    BitSink sink(*this, bit_count_);
    sink.reserve(count * MAX_CODE_LENGTH / 8 + groups + MAX_TABLES * MAX_ALPHABET * 5 + 1024);
    sink.put48(BLOCK_MAGIC);
    sink.put32(crc);
    sink.put(0, 1);  // not randomised
    sink.put(static_cast<std::uint32_t>(original_row_), 24);
    std::uint32_t ranges = 0;
    for (int range = 0; range < 16; ++range)
        for (int i = 0; i < 16; ++i)
            if (in_use[range * 16 + i]) ranges |= 1u << (15 - range);
    sink.put(ranges, 16);
    for (int range = 0; range < 16; ++range) {
        if ((ranges & (1u << (15 - range))) == 0) continue;
        std::uint32_t bits = 0;
        for (int i = 0; i < 16; ++i)
            if (in_use[range * 16 + i]) bits |= 1u << (15 - i);
        sink.put(bits, 16);
    }
    sink.put(static_cast<std::uint32_t>(tables), 3);
    sink.put(static_cast<std::uint32_t>(groups), 15);
    std::array<std::uint8_t, MAX_TABLES> table_order{0, 1, 2, 3, 4, 5};
    for (const std::uint8_t selector : selectors) {
        int j = 0;
        while (table_order[j] != selector) ++j;
        std::memmove(table_order.data() + 1, table_order.data(), static_cast<std::size_t>(j));
        table_order[0] = selector;
        for (int i = 0; i < j; ++i) sink.put(1, 1);
        sink.put(0, 1);
    }
    for (int t = 0; t < tables; ++t) {
        int current = lengths[t][0];
        sink.put(static_cast<std::uint32_t>(current), 5);
        for (int v = 0; v < alphabet; ++v) {
            for (; current < lengths[t][v]; ++current) sink.put(2, 2);
            for (; current > lengths[t][v]; --current) sink.put(3, 2);
            sink.put(0, 1);
        }
    }
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t end = std::min(count, (g + 1) * GROUP);
        const auto& table_lengths = lengths[selectors[g]];
        const auto& table_codes = codes[selectors[g]];
        for (std::size_t i = g * GROUP; i < end; ++i) sink.put(table_codes[symbols[i]], table_lengths[symbols[i]]);
    }
}

}  // namespace streams::bzip2_blocks
