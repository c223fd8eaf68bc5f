// The bzip2 block finder on arbitrary bits: from every start it is asked,
// the candidate it gives must be the one a plain bit-by-bit search finds,
// and every span between candidates (and a few arbitrary ones) must re-frame
// into a one-block stream that keeps the span's bits, which libbz2 may then
// take or refuse but never crash on. The project's own block decoder takes
// each span too: what it decodes whole, libbz2 must decode whole to the
// same bytes.
//
// Input: a first byte whose low 3 bits cut as many bits off the end (so
// that the data need not end at a byte), the data after it.

#if defined(VANTREL_WITH_BZIP2)
#include <bzlib.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "streams/bzip2_blocks.hpp"
#include "streams/bzip2_decoder.hpp"

namespace {

using namespace streams::bzip2_blocks;

[[noreturn]] void broken(const char* what, std::size_t at, std::size_t other) {
    std::fprintf(stderr, "broken: %s (%zu, %zu)\n", what, at, other);
    std::abort();
}

unsigned bit_of(const unsigned char* bytes, std::size_t bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1u; }

// Every start of a whole magic, one bit at a time.
std::vector<std::size_t> magics_bit_by_bit(const unsigned char* bytes, std::size_t bit_count) {
    std::vector<std::size_t> starts;
    constexpr std::uint64_t mask = (std::uint64_t{1} << MAGIC_BITS) - 1;
    std::uint64_t window = 0;
    for (std::size_t bit = 0; bit < bit_count; ++bit) {
        window = ((window << 1) | bit_of(bytes, bit)) & mask;
        if (bit + 1 >= MAGIC_BITS && (window == BLOCK_MAGIC || window == END_MAGIC)) starts.push_back(bit + 1 - MAGIC_BITS);
    }
    return starts;
}

// The first of `starts` at or after `from`, else bit_count.
std::size_t expected_find(const std::vector<std::size_t>& starts, std::size_t bit_count, std::size_t from) {
    for (const std::size_t start : starts)
        if (start >= from) return start;
    return bit_count;
}

void check_find(const unsigned char* bytes, std::size_t bit_count, const std::vector<std::size_t>& starts,
                std::size_t from) {
    const std::size_t found = find_magic(bytes, bit_count, from);
    const std::size_t expected = expected_find(starts, bit_count, from);
    if (found != expected) broken("find_magic disagrees with the bit-by-bit search", from, found);
}

constexpr std::size_t MOST_DECODED = std::size_t{1} << 22;

// libbz2 on the re-framed stream, at most MOST_DECODED bytes of output into
// `decoded`; whether it ended the stream having taken every byte.
bool decode_some([[maybe_unused]] const std::vector<char>& stream, [[maybe_unused]] std::vector<char>& decoded) {
    decoded.clear();
#if defined(VANTREL_WITH_BZIP2)
    bz_stream decoder{};
    if (BZ2_bzDecompressInit(&decoder, 0, 0) != BZ_OK) std::abort();
    static char out[1 << 16];
    decoder.next_in = const_cast<char*>(stream.data());
    decoder.avail_in = static_cast<unsigned>(stream.size());
    int result = BZ_OK;
    while (decoded.size() < MOST_DECODED) {
        decoder.next_out = out;
        decoder.avail_out = sizeof out;
        result = BZ2_bzDecompress(&decoder);
        decoded.insert(decoded.end(), out, decoder.next_out);
        if (result != BZ_OK || decoder.avail_out != 0) break;
    }
    BZ2_bzDecompressEnd(&decoder);
    return result == BZ_STREAM_END && decoder.avail_in == 0;
#else
    return false;
#endif
}

void check_reframe(const unsigned char* bytes, std::size_t begin, std::size_t end, char level) {
    std::vector<char> stream;
    reframe_block(bytes, begin, end, level, stream);
    const std::size_t length = end - begin;
    if (stream.size() != 4 + (length + MAGIC_BITS + CRC_BITS + 7) / 8) broken("re-framed stream has the wrong size", begin, end);
    const auto* out = reinterpret_cast<const unsigned char*>(stream.data());
    if (stream[0] != 'B' || stream[1] != 'Z' || stream[2] != 'h' || stream[3] != level) broken("re-framed header", begin, end);
    for (std::size_t bit = 0; bit < length; ++bit)
        if (bit_of(out, 32 + bit) != bit_of(bytes, begin + bit)) broken("re-framed bits differ", begin, bit);
    if (bits_at(out, stream.size() * 8, 32 + length, MAGIC_BITS) != END_MAGIC) broken("re-framed end magic", begin, end);
    if (bits_at(out, stream.size() * 8, 32 + length + MAGIC_BITS, CRC_BITS) !=
        bits_at(bytes, end, begin + MAGIC_BITS, CRC_BITS))
        broken("re-framed CRC", begin, end);
    std::vector<char> by_libbz2;
    const bool libbz2_whole = decode_some(stream, by_libbz2);
    static streams::bzip2_blocks::Bzip2BlockDecoder own;
    std::vector<char> by_own;
    const auto result = own.decode(bytes, begin, end, level, MOST_DECODED, by_own);
#if defined(VANTREL_WITH_BZIP2)
    if (result == Bzip2BlockDecoder::Result::whole && (!libbz2_whole || by_own != by_libbz2))
        broken("the own decoder took a block libbz2 decodes otherwise", begin, end);
#else
    (void)result;
    (void)libbz2_whole;
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned char* bytes = data + 1;
    const std::size_t bit_count = (size - 1) * 8 - (data[0] & 7u);
    const char level = static_cast<char>('1' + (data[0] >> 3) % 9);
    const std::vector<std::size_t> starts = magics_bit_by_bit(bytes, bit_count);

    // Walked as the scanner walks, from each find on, and from the bits
    // just before and after each.
    std::vector<std::size_t> finds;
    for (std::size_t from = 0; from <= bit_count;) {
        check_find(bytes, bit_count, starts, from);
        const std::size_t found = find_magic(bytes, bit_count, from);
        if (found == bit_count) break;
        finds.push_back(found);
        for (std::size_t near = found >= 9 ? found - 9 : 0; near <= found + 9 && near <= bit_count; ++near)
            check_find(bytes, bit_count, starts, near);
        from = found + 1;
    }
    if (finds != starts) broken("the walk missed a magic", finds.size(), starts.size());
    // Starts the bytes name, and the last bits a magic may start at.
    for (std::size_t i = 0; i + 1 < size && i < 16; ++i) check_find(bytes, bit_count, starts, (data[i + 1] * 131u + i) % (bit_count + 2));
    for (std::size_t back = 0; back < 64 && back <= bit_count; ++back) check_find(bytes, bit_count, starts, bit_count - back);

    // Every span from a candidate to the next or to the end, as the
    // scanner cuts them, and a few arbitrary spans.
    for (std::size_t i = 0; i < starts.size(); ++i)
        check_reframe(bytes, starts[i], i + 1 < starts.size() ? starts[i + 1] : bit_count, level);
    for (std::size_t i = 0; i + 2 < size && i < 8; i += 2) {
        std::size_t begin = (data[i + 1] * 257u + i) % (bit_count + 1);
        std::size_t end = (data[i + 2] * 263u + i * 7) % (bit_count + 1);
        if (begin > end) std::swap(begin, end);
        check_reframe(bytes, begin, end, level);
    }
    return 0;
}
