#include "streams/bzip2_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "streams/bzip2_blocks.hpp"

namespace streams::bzip2_blocks {
namespace {

constexpr unsigned LONGEST_CODE = 20;
constexpr unsigned FAST_BITS = 10;  // codes this long or shorter are looked up at once
constexpr std::size_t MAX_SELECTORS = 2 + 900000 / GROUP;
constexpr std::uint32_t INDEX_MASK = (1u << 20) - 1;  // a place in a block of 900000
constexpr std::uint32_t START_MARK = 1u << 31;
constexpr std::size_t STARTS = 64;  // points the walks of the transform begin at
// Walks taken a step each in turn: eight take 0.92 of six's time; twelve
// and sixteen measure as eight.
constexpr int LANES = 8;
constexpr std::size_t CHUNK = 4096;  // of a walk's bytes

std::uint64_t load_big_endian(const unsigned char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return __builtin_bswap64(word);
}

std::uint64_t load_word(const unsigned char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

bool has_zero_byte(std::uint64_t word) {
    return ((word - 0x0101010101010101u) & ~word & 0x8080808080808080u) != 0;
}

// One Huffman table of a block: codes of up to FAST_BITS by their bits,
// longer ones by length, canonically ordered.
struct HuffmanTable {
    std::array<std::uint16_t, 1u << FAST_BITS> fast;  // symbol | length << 9; 0: a longer code
    std::array<std::uint32_t, LONGEST_CODE + 1> first_code;
    std::array<std::uint32_t, LONGEST_CODE + 1> code_count;
    std::array<std::uint16_t, LONGEST_CODE + 1> first_index;  // in by_code
    std::array<std::uint16_t, MAX_ALPHABET> by_code;

    // False where the lengths are no prefix code.
    bool build(const std::uint8_t* lengths, int alphabet) {
        std::uint64_t kraft = 0;
        code_count.fill(0);
        for (int v = 0; v < alphabet; ++v) {
            kraft += std::uint64_t{1} << (LONGEST_CODE - lengths[v]);
            ++code_count[lengths[v]];
        }
        if (kraft > (std::uint64_t{1} << LONGEST_CODE)) return false;
        std::array<std::uint32_t, MAX_ALPHABET> codes{};
        assign_codes(lengths, alphabet, codes.data());
        std::uint32_t code = 0;
        std::uint16_t index = 0;
        for (unsigned bits = 1; bits <= LONGEST_CODE; ++bits) {
            first_code[bits] = code;
            first_index[bits] = index;
            code = (code + code_count[bits]) << 1;
            index = static_cast<std::uint16_t>(index + code_count[bits]);
        }
        fast.fill(0);
        std::array<std::uint16_t, LONGEST_CODE + 1> placed = first_index;
        for (int v = 0; v < alphabet; ++v) {
            const unsigned bits = lengths[v];
            by_code[placed[bits]++] = static_cast<std::uint16_t>(v);
            if (bits > FAST_BITS) continue;
            const std::uint32_t from = codes[v] << (FAST_BITS - bits);
            std::fill_n(fast.begin() + from, std::size_t{1} << (FAST_BITS - bits), static_cast<std::uint16_t>(v | bits << 9));
        }
        return true;
    }
};

}  // namespace

// The block's bits, most significant first, from a 64-bit buffer: at least
// 56 of them after a refill. Past the block's last byte it reads zeros,
// which only a damaged block takes: its end is then past end_bit.
class Bzip2BlockDecoder::BitReader {
public:
    BitReader(const unsigned char* bytes, std::size_t bit, std::size_t end_bit)
        : bytes_(bytes), next_(bit / 8), end_byte_((end_bit + 7) / 8) {
        refill();
        skip(static_cast<unsigned>(bit % 8));
    }
    void refill() {
        if (next_ + 8 <= end_byte_) {
            // The bytes past the whole ones taken are or-ed in again, alike, next time.
            buffer_ |= load_big_endian(bytes_ + next_) >> held_;
            next_ += (63 - held_) / 8;
            held_ |= 56;
            return;
        }
        for (; held_ <= 56; held_ += 8, ++next_)
            buffer_ |= std::uint64_t{next_ < end_byte_ ? bytes_[next_] : 0u} << (56 - held_);
    }
    // count <= 32, within the bits held.
    std::uint32_t peek(unsigned count) const { return static_cast<std::uint32_t>(buffer_ >> (64 - count)); }
    void skip(unsigned count) {
        buffer_ <<= count;
        held_ -= count;
    }
    std::uint32_t take(unsigned count) {  // count <= 24
        if (held_ < count) refill();
        const std::uint32_t value = peek(count);
        skip(count);
        return value;
    }
    bool take_bit() { return take(1) != 0; }
    unsigned held() const { return held_; }
    std::size_t position() const { return next_ * 8 - held_; }

private:
    const unsigned char* bytes_;
    std::size_t next_;  // the first byte not in the buffer
    std::size_t end_byte_;
    std::uint64_t buffer_ = 0;
    unsigned held_ = 0;
};

bool Bzip2BlockDecoder::decode_symbols(BitReader& bits, std::size_t capacity) {
    if (bits.take_bit()) return false;  // randomised: left to libbz2, as nothing writes it now
    original_row_ = bits.take(24);

    // The bytes in use, the move-to-front list's first order.
    std::array<unsigned char, 256> front{};
    int used = 0;
    const std::uint32_t ranges = bits.take(16);
    for (int range = 0; range < 16; ++range) {
        if ((ranges & (0x8000u >> range)) == 0) continue;
        const std::uint32_t in_range = bits.take(16);
        for (int i = 0; i < 16; ++i)
            if (in_range & (0x8000u >> i)) front[used++] = static_cast<unsigned char>(range * 16 + i);
    }
    if (used == 0) return false;
    const int alphabet = used + 2;
    const int end_of_block = used + 1;

    const auto tables = static_cast<int>(bits.take(3));
    if (tables < 2 || tables > MAX_TABLES) return false;
    const std::size_t groups = bits.take(15);
    if (groups == 0 || groups > MAX_SELECTORS) return false;
    std::array<std::uint8_t, MAX_SELECTORS> selectors;
    std::array<std::uint8_t, MAX_TABLES> table_order{0, 1, 2, 3, 4, 5};
    for (std::size_t g = 0; g < groups; ++g) {
        int j = 0;
        while (bits.take_bit())
            if (++j >= tables) return false;
        const std::uint8_t table = table_order[j];
        std::memmove(table_order.data() + 1, table_order.data(), static_cast<std::size_t>(j));
        table_order[0] = table;
        selectors[g] = table;
    }
    std::array<HuffmanTable, MAX_TABLES> huffman;
    for (int t = 0; t < tables; ++t) {
        std::array<std::uint8_t, MAX_ALPHABET> lengths;
        int length = static_cast<int>(bits.take(5));
        for (int v = 0; v < alphabet; ++v) {
            for (;;) {
                if (length < 1 || length > static_cast<int>(LONGEST_CODE)) return false;
                if (!bits.take_bit()) break;
                length += bits.take_bit() ? -1 : 1;
            }
            lengths[v] = static_cast<std::uint8_t>(length);
        }
        if (!huffman[t].build(lengths.data(), alphabet)) return false;
    }

    // The symbols: move-to-front indices, runs of the front byte in RUN_A
    // and RUN_B digits (least significant first), the end of the block.
    std::uint32_t* const entries = entries_.get();
    std::fill(std::begin(byte_counts_), std::end(byte_counts_), 0u);
    std::size_t length = 0;
    std::size_t run = 0;
    unsigned run_digit = 0;
    for (std::size_t g = 0;; ++g) {
        if (g == groups) return false;
        const HuffmanTable& table = huffman[selectors[g]];
        for (int in_group = 0; in_group < GROUP; ++in_group) {
            if (bits.held() < LONGEST_CODE) bits.refill();
            int symbol;
            if (const std::uint16_t entry = table.fast[bits.peek(FAST_BITS)]; entry != 0) {
                symbol = entry & 0x1FF;
                bits.skip(entry >> 9);
            } else {
                const std::uint32_t code_bits = bits.peek(LONGEST_CODE);
                unsigned length_of = FAST_BITS + 1;
                for (;; ++length_of) {
                    if (length_of > LONGEST_CODE) return false;  // no code of an incomplete table
                    const std::uint32_t code = code_bits >> (LONGEST_CODE - length_of);
                    if (code - table.first_code[length_of] < table.code_count[length_of]) {
                        symbol = table.by_code[table.first_index[length_of] + code - table.first_code[length_of]];
                        break;
                    }
                }
                bits.skip(length_of);
            }
            if (symbol <= RUN_B) {
                run += std::size_t{static_cast<unsigned>(symbol) + 1} << run_digit++;
                if (run > capacity) return false;
                continue;
            }
            if (run > 0) {
                if (length + run > capacity) return false;
                const unsigned char byte = front[0];
                std::fill_n(entries + length, run, byte);
                byte_counts_[byte] += static_cast<std::uint32_t>(run);
                length += run;
                run = 0;
                run_digit = 0;
            }
            if (symbol == end_of_block) {
                length_ = length;
                return original_row_ < length;
            }
            if (symbol > end_of_block || length == capacity) return false;
            // Symbol s moves the byte at s - 1 to the front; most move few.
            const auto at = static_cast<unsigned>(symbol - 1);
            const unsigned char byte = front[at];
            if (at < 7) {
                std::uint64_t list;
                std::memcpy(&list, front.data(), sizeof list);
                const std::uint64_t moved = (std::uint64_t{1} << (8 * (at + 1))) - 1;
                list = (list & ~moved) | ((list << 8) & moved) | byte;
                std::memcpy(front.data(), &list, sizeof list);
            } else {
                std::memmove(front.data() + 1, front.data(), at);
                front[0] = byte;
            }
            entries[length++] = byte;
            ++byte_counts_[byte];
        }
    }
}

namespace {

// The walks of the transform's cycle from STARTS points of it, LANES at a
// time, each to the next marked start; their bytes in chunks.
struct Walks {
    std::size_t start_count = 0;
    std::array<std::uint32_t, STARTS> starts{};  // places; the first is where the block begins
    std::array<std::pair<std::uint32_t, std::uint32_t>, STARTS> by_place{};  // (place, start), sorted
    std::array<std::uint32_t, STARTS> first_chunk{};
    std::array<std::uint32_t, STARTS> lengths{};
    std::array<std::uint32_t, STARTS> followed_by{};  // the start each walk ends at
    std::uint32_t* next_chunk = nullptr;              // of a walk's chunks

    std::uint32_t start_at(std::uint32_t place) const {
        const auto* found = std::lower_bound(by_place.data(), by_place.data() + start_count,
                                             std::pair<std::uint32_t, std::uint32_t>{place, 0});
        return found->second;
    }
};

}  // namespace

bool Bzip2BlockDecoder::invert_transform() {
    const std::size_t n = length_;
    std::uint32_t* const entries = entries_.get();
    // Each place links to the place of the byte after it in the block.
    std::array<std::uint32_t, 256> next_of{};
    for (std::uint32_t sum = 0, byte = 0; byte < 256; ++byte) {
        next_of[byte] = sum;
        sum += byte_counts_[byte];
    }
    for (std::size_t i = 0; i < n; ++i) entries[next_of[entries[i] & 0xFF]++] |= static_cast<std::uint32_t>(i) << 8;

    Walks walks;
    const std::uint32_t begin = (entries[original_row_] >> 8) & INDEX_MASK;
    const std::size_t spread = std::min(STARTS, n);
    walks.starts[walks.start_count++] = begin;
    for (std::size_t i = 1; i < spread; ++i) {
        const auto place = static_cast<std::uint32_t>(i * n / spread);
        if (place != begin) walks.starts[walks.start_count++] = place;
    }
    for (std::size_t s = 0; s < walks.start_count; ++s) {
        entries[walks.starts[s]] |= START_MARK;
        walks.by_place[s] = {walks.starts[s], static_cast<std::uint32_t>(s)};
    }
    std::sort(walks.by_place.begin(), walks.by_place.begin() + static_cast<std::ptrdiff_t>(walks.start_count));

    // Each walk wastes less than a chunk: more than these is no one cycle.
    const std::size_t chunk_count = n / CHUNK + 1 + walks.start_count;
    if (chunks_capacity_ < chunk_count * CHUNK) {
        chunks_ = std::make_unique_for_overwrite<unsigned char[]>(chunk_count * CHUNK);
        chunks_capacity_ = chunk_count * CHUNK;
    }
    chunk_links_.resize(chunk_count);
    walks.next_chunk = chunk_links_.data();
    unsigned char* const chunks = chunks_.get();
    std::uint32_t chunks_taken = 0;
    std::size_t started = 0;

    std::array<std::uint32_t, LANES> place{};
    std::array<unsigned char*, LANES> out{};
    std::array<unsigned char*, LANES> out_end{};
    std::array<std::uint32_t, LANES> chunk{};
    std::array<std::uint32_t, LANES> walk{};
    std::array<std::uint32_t, LANES> walked{};
    std::array<bool, LANES> live{};
    int live_count = 0;
    // A lane takes the next start, its first step taken.
    const auto begin_walk = [&](int lane) {
        if (started == walks.start_count) {
            live[lane] = false;
            --live_count;
            return true;
        }
        if (chunks_taken == chunk_count) return false;
        const auto s = static_cast<std::uint32_t>(started++);
        chunk[lane] = chunks_taken;
        walks.first_chunk[s] = chunks_taken;
        walks.next_chunk[chunks_taken] = UINT32_MAX;
        out[lane] = chunks + std::size_t{chunks_taken++} * CHUNK;
        out_end[lane] = out[lane] + CHUNK;
        const std::uint32_t entry = entries[walks.starts[s]];
        *out[lane]++ = static_cast<unsigned char>(entry);
        place[lane] = (entry >> 8) & INDEX_MASK;
        walk[lane] = s;
        walked[lane] = 1;
        return true;
    };
    for (int lane = 0; lane < LANES; ++lane) {
        live[lane] = true;
        ++live_count;
        if (!begin_walk(lane)) return false;
    }
    while (live_count > 0) {
        for (int lane = 0; lane < LANES; ++lane) {
            if (!live[lane]) continue;
            const std::uint32_t entry = entries[place[lane]];
            if (entry & START_MARK) {
                walks.lengths[walk[lane]] = walked[lane];
                walks.followed_by[walk[lane]] = walks.start_at(place[lane]);
                if (!begin_walk(lane)) return false;
                continue;
            }
            if (out[lane] == out_end[lane]) {
                if (chunks_taken == chunk_count) return false;
                walks.next_chunk[chunk[lane]] = chunks_taken;
                walks.next_chunk[chunks_taken] = UINT32_MAX;
                chunk[lane] = chunks_taken;
                out[lane] = chunks + std::size_t{chunks_taken++} * CHUNK;
                out_end[lane] = out[lane] + CHUNK;
            }
            *out[lane]++ = static_cast<unsigned char>(entry);
            place[lane] = (entry >> 8) & INDEX_MASK;
            ++walked[lane];
        }
    }

    // The walks in the block's order, from its beginning round to it.
    walked_.resize(n);
    std::size_t at = 0;
    std::uint32_t s = 0;
    for (std::size_t placed = 0; placed < walks.start_count; ++placed) {
        if ((placed > 0 && s == 0) || walks.lengths[s] > n - at) return false;
        std::size_t left = walks.lengths[s];
        for (std::uint32_t c = walks.first_chunk[s]; left > 0; c = walks.next_chunk[c]) {
            const std::size_t take = std::min(left, CHUNK);
            std::memcpy(walked_.data() + at, chunks + std::size_t{c} * CHUNK, take);
            at += take;
            left -= take;
        }
        s = walks.followed_by[s];
    }
    return s == 0 && at == n;
}

Bzip2BlockDecoder::Result Bzip2BlockDecoder::decode(const unsigned char* bytes, std::size_t begin_bit,
                                                    std::size_t end_bit, char level, std::size_t most,
                                                    std::vector<char>& decoded) {
    decoded.clear();
    if (level < '1' || level > '9' || end_bit < begin_bit + MAGIC_BITS + CRC_BITS) return Result::failed;
    BitReader bits(bytes, begin_bit, end_bit);
    if ((std::uint64_t{bits.take(24)} << 24 | bits.take(24)) != BLOCK_MAGIC) return Result::failed;
    const std::uint32_t stored_crc = bits.take(16) << 16 | bits.take(16);
    const std::size_t capacity = static_cast<std::size_t>(level - '0') * 100000;
    if (entries_capacity_ < capacity) {
        entries_ = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
        entries_capacity_ = capacity;
    }
    if (!decode_symbols(bits, capacity) || bits.position() != end_bit) return Result::failed;
    if (length_ > most) return Result::oversized;
    if (!invert_transform()) return Result::failed;

    // Four bytes alike and a count of as many more.
    const std::size_t n = length_;
    const unsigned char* const in = walked_.data();
    decoded.resize(n);
    auto* to = reinterpret_cast<unsigned char*>(decoded.data());
    std::size_t out = 0;
    int previous = -1;
    int alike = 0;
    for (std::size_t i = 0; i < n;) {
        // Eight bytes at once where no run of four starts among them, nor
        // goes on into them: the block in 0.94 of the time.
        if (i + 11 <= n && in[i] != previous) {
            const std::uint64_t first = load_word(in + i);
            const std::uint64_t second = load_word(in + i + 1);
            const std::uint64_t third = load_word(in + i + 2);
            const std::uint64_t fourth = load_word(in + i + 3);
            if (!has_zero_byte((first ^ second) | (second ^ third) | (third ^ fourth))) {
                std::memcpy(to + out, &first, sizeof first);
                out += 8;
                i += 8;
                previous = in[i - 1];
                alike = in[i - 1] != in[i - 2] ? 1 : in[i - 2] != in[i - 3] ? 2 : 3;
                continue;
            }
        }
        const unsigned char byte = in[i++];
        to[out++] = byte;
        alike = byte == previous ? alike + 1 : 1;
        previous = byte;
        if (alike < 4 || i == n) continue;
        const unsigned char more = in[i++];
        // Room for the run and every byte left as it is.
        const std::size_t needed = out + more + (n - i);
        if (needed > most) return Result::oversized;
        if (needed > decoded.size()) {
            decoded.resize(std::min(most, std::max(needed, 2 * decoded.size())));
            to = reinterpret_cast<unsigned char*>(decoded.data());
        }
        std::memset(to + out, byte, more);
        out += more;
        previous = -1;
    }
    decoded.resize(out);
    const std::uint32_t crc = ~update_crc(0xFFFFFFFFu, to, out);
    return crc == stored_crc ? Result::whole : Result::failed;
}

}  // namespace streams::bzip2_blocks
