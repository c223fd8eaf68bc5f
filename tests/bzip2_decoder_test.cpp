/*
 * Checks a decoder of single bzip2 blocks against libbz2, on streams that libbz2 itself
 * compressed. The spans of the blocks are found by their magics, in bits, since a block may start
 * within a byte. Each span goes straight to the decoder, and re-framed as a small stream to
 * libbz2, and the two results must agree. The last test computes where the header fields of one
 * block lie, overwrites them one at a time or changes the block's length, and expects a failure
 * each time.
 */
#include "streams/bzip2_decoder.hpp"

#include <gtest/gtest.h>

#include <bzlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "noise_bytes.hpp"
#include "streams/bzip2_blocks.hpp"

namespace {

using namespace streams::bzip2_blocks;
using Result = Bzip2BlockDecoder::Result;

// Room for whatever one block can hold: at level 9 that is 900,000 run-coded bytes, and five of
// them stand for at most 259, so about 46.6 million bytes, below these 67.1 million.
constexpr std::size_t MOST = std::size_t{64} << 20;

std::vector<unsigned char> compressed(const std::string& bytes, int level) {
    // One percent and 600 bytes over the input is what libbz2 needs for data that does not shrink.
    // `length` goes in as this capacity and comes back as the size written.
    std::vector<char> stream(bytes.size() + bytes.size() / 100 + 600);
    auto length = static_cast<unsigned>(stream.size());
    const int result = BZ2_bzBuffToBuffCompress(stream.data(), &length, const_cast<char*>(bytes.data()),
                                                static_cast<unsigned>(bytes.size()), level, 0, 0);
    EXPECT_EQ(result, BZ_OK);
    return {stream.begin(), stream.begin() + length};
}

// The bits of each block of a stream, from its magic to the next magic.
struct Span {
    std::size_t begin;
    // Exclusive: the first bit of the next magic, or the stream's bit count when none follows.
    std::size_t end;
};
std::vector<Span> blocks_of(const std::vector<unsigned char>& stream) {
    std::vector<Span> blocks;
    const std::size_t bit_count = stream.size() * 8;
    // The first 32 bits are "BZh" and the level. find_magic gives bit_count when it finds nothing,
    // which ends the loop.
    for (std::size_t at = find_magic(stream.data(), bit_count, 32); at < bit_count;) {
        const std::size_t next = find_magic(stream.data(), bit_count, at + MAGIC_BITS);
        // An end magic closes the block before it but starts none itself.
        if (bits_at(stream.data(), bit_count, at, MAGIC_BITS) == BLOCK_MAGIC) blocks.push_back({at, std::min(next, bit_count)});
        at = next;
    }
    return blocks;
}

std::string by_libbz2(const std::vector<unsigned char>& stream, Span block) {
    std::vector<char> framed;
    // The stream's fourth byte is its level digit, which the new header must repeat for libbz2 to
    // accept a block of that size.
    reframe_block(stream.data(), block.begin, block.end, static_cast<char>(stream[3]), framed);
    std::string decoded(MOST, '\0');
    auto length = static_cast<unsigned>(decoded.size());
    EXPECT_EQ(BZ2_bzBuffToBuffDecompress(decoded.data(), &length, framed.data(), static_cast<unsigned>(framed.size()), 0, 0),
              BZ_OK);
    decoded.resize(length);
    return decoded;
}

// Every block of the stream, decoded whole by both decoders alike; the bytes
// of them all.
std::string decoded_alike(const std::vector<unsigned char>& stream) {
    // One decoder and one buffer serve all blocks, so anything left over from one block would show
    // in the next.
    Bzip2BlockDecoder decoder;
    std::string all;
    std::vector<char> decoded;
    for (const Span block : blocks_of(stream)) {
        EXPECT_EQ(decoder.decode(stream.data(), block.begin, block.end, static_cast<char>(stream[3]), MOST, decoded),
                  Result::whole);
        const std::string own(decoded.begin(), decoded.end());
        EXPECT_EQ(own, by_libbz2(stream, block));
        all += own;
    }
    return all;
}

// Runs of every length from 1 to 300, of bytes that change.
std::string runs() {
    std::string bytes;
    // Neighbouring runs never share a letter, so they do not merge: length 6 gives 'g', length 7
    // 'a' again. The lengths pass both bounds of the run coding, 4 and 255.
    for (int length = 1; length <= 300; ++length) bytes += std::string(static_cast<std::size_t>(length), static_cast<char>('a' + length % 7));
    return bytes;
}

// Every byte value, in an order that moves far in the move-to-front list.
std::string all_bytes() {
    std::string bytes;
    for (int round = 0; round < 40; ++round)
        for (int i = 0; i < 256; ++i) bytes += static_cast<char>((i * 167 + round * 31) & 0xFF);
    return bytes;
}

TEST(Bzip2Decoder, DecodesBlocksAsLibbz2Does) {
    const struct {
        const char* what;
        std::string bytes;
        int level;
    } cases[] = {
        {"one byte", "x", 9},
        {"runs of 1 to 300 bytes", runs(), 9},
        {"a run of a million bytes", std::string(1'000'000, 'r'), 9},
        {"256 distinct bytes", all_bytes(), 9},
        {"noise: a maximal block and more", noise(1'200'000, 3), 9},
        {"noise at level 1", noise(250'000, 5), 1},
        {"text", std::string(300'000, ' ') + runs() + noise(1000, 9) + all_bytes(), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing with the input as well catches a block that blocks_of missed, which the two
        // decoders could not disagree about.
        EXPECT_EQ(decoded_alike(compressed(c.bytes, c.level)), c.bytes);
    }
}

TEST(Bzip2Decoder, DecodesTheBlocksOfARealExtract) {
    std::ifstream file(std::string(VANTREL_SHARED_DATA) + "/liechtenstein.osm.bz2", std::ios::binary);
    if (!file) GTEST_SKIP() << "no real extract in " << VANTREL_SHARED_DATA;
    const std::vector<unsigned char> stream{std::istreambuf_iterator<char>(file), {}};
    // Without blocks, decoded_alike would have nothing to compare.
    ASSERT_GT(blocks_of(stream).size(), 10u);
    EXPECT_GT(decoded_alike(stream).size(), 10'000'000u);
}

// Overwrites `count` bits from bit `at` on, the most significant first; they must lie within
// `bytes`.
void set_bits(std::vector<unsigned char>& bytes, std::size_t at, std::uint64_t bits, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t bit = at + i;
        const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        if ((bits >> (count - 1 - i)) & 1) bytes[bit / 8] |= mask;
        else bytes[bit / 8] &= static_cast<unsigned char>(~mask);
    }
}

// Damaged blocks, cut short or long, and forms left to libbz2 fail without
// a crash; a block decompressing to more than allowed is told apart.
TEST(Bzip2Decoder, DamagedBlocksFailCleanly) {
    // These 52,150 bytes fit one block even at level 1, which the check with level '1' further
    // down relies on.
    const std::string bytes = noise(2000, 1) + std::string(5000, 'q') + runs();
    const std::vector<unsigned char> stream = compressed(bytes, 9);
    const std::vector<Span> blocks = blocks_of(stream);
    ASSERT_EQ(blocks.size(), 1u);
    const std::size_t begin = blocks[0].begin;
    const std::size_t end = blocks[0].end;
    // The fields after the 48-bit magic and the CRC.
    const std::size_t randomised = begin + 80;
    const std::size_t original_row = randomised + 1;
    const std::size_t ranges_at = original_row + 24;
    const auto ranges = static_cast<unsigned>(bits_at(stream.data(), end, ranges_at, 16));
    // Each bit set in `ranges` brings a 16-bit map of its own: with three set, the tables' count
    // starts 16 + 48 = 64 bits after ranges_at.
    const std::size_t tables_at = ranges_at + 16 + 16 * static_cast<std::size_t>(__builtin_popcount(ranges));
    const std::size_t selectors_at = tables_at + 3;
    const auto groups = static_cast<std::size_t>(bits_at(stream.data(), end, selectors_at, 15));
    std::size_t lengths_at = selectors_at + 15;  // after the selectors, each a run of ones and a zero
    for (std::size_t g = 0; g < groups; ++g)
        while (bits_at(stream.data(), end, lengths_at++, 1) != 0) {
        }

    const struct {
        const char* what;
        std::size_t at;  // bits set there, unless `count` is 0
        std::uint64_t bits;
        unsigned count;
        std::size_t cut_from_end;  // bits
        std::size_t added_at_end;
    } cases[] = {
        {"no magic", begin, 0x314159265358, 48, 0, 0},
        {"the CRC wrong", begin + 48, 0, 32, 0, 0},
        {"randomised", randomised, 1, 1, 0, 0},
        {"the original row past the block", original_row, 0xFFFFFF, 24, 0, 0},
        {"no byte in use", ranges_at, 0, 16, 0, 0},
        {"one table", tables_at, 1, 3, 0, 0},
        {"seven tables", tables_at, 7, 3, 0, 0},
        {"no group", selectors_at, 0, 15, 0, 0},
        {"too many groups", selectors_at, 0x7FFF, 15, 0, 0},
        {"a selector past the tables", selectors_at + 15, 0xFFFFFF, 24, 0, 0},
        {"fewer groups than symbols", selectors_at, groups / 2, 15, 0, 0},
        {"a code length of 0", lengths_at, 0, 5, 0, 0},
        {"a code length of 21", lengths_at, 21, 5, 0, 0},
        {"cut a bit short", 0, 0, 0, 1, 0},
        {"cut in half", 0, 0, 0, (end - begin) / 2, 0},
        {"cut to its magic", 0, 0, 0, end - begin - 48, 0},
        {"a bit longer", 0, 0, 0, 0, 1},
        {"a byte longer", 0, 0, 0, 0, 8},
    };
    Bzip2BlockDecoder decoder;
    std::vector<char> decoded;
    // The block decodes undamaged, so the failures below come from the damage alone.
    ASSERT_EQ(decoder.decode(stream.data(), begin, end, '9', MOST, decoded), Result::whole);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that damage does not add up.
        std::vector<unsigned char> damaged = stream;
        if (c.count > 0) set_bits(damaged, c.at, c.bits, c.count);
        // Bytes beyond the block's own stay readable only as far as they say.
        damaged.resize((end - c.cut_from_end + c.added_at_end + 7) / 8);
        EXPECT_EQ(decoder.decode(damaged.data(), begin, end - c.cut_from_end + c.added_at_end, '9', MOST, decoded),
                  Result::failed);
    }
    // A bit flipped anywhere after the magic.
    for (std::size_t at = begin + 48; at < end; at += 97) {
        SCOPED_TRACE(at - begin);
        std::vector<unsigned char> damaged = stream;
        // Bit 50, for example, is in byte 6 under the mask 0x20. As 97 is one more than a multiple
        // of 8, each flip falls one place further within its byte.
        damaged[at / 8] ^= static_cast<unsigned char>(0x80u >> (at % 8));
        EXPECT_EQ(decoder.decode(damaged.data(), begin, end, '9', MOST, decoded), Result::failed);
    }
    // A block bigger than its level holds; one that decompresses past the most allowed.
    EXPECT_EQ(decoder.decode(stream.data(), begin, end, '1', MOST, decoded), Result::whole);
    // Noise hardly changes under run coding: 150,000 bytes fit one block of level 9 but not the
    // 100,000 of level 1.
    const std::vector<unsigned char> big = compressed(noise(150'000, 2), 9);
    const Span big_block = blocks_of(big).at(0);
    EXPECT_EQ(decoder.decode(big.data(), big_block.begin, big_block.end, '1', MOST, decoded), Result::failed);
    // One byte too few is enough for `oversized`; the next call shows that the decoder still works
    // after it.
    EXPECT_EQ(decoder.decode(stream.data(), begin, end, '9', bytes.size() - 1, decoded), Result::oversized);
    EXPECT_EQ(decoder.decode(stream.data(), begin, end, '9', 2 * bytes.size(), decoded), Result::whole);
}

}  // namespace
