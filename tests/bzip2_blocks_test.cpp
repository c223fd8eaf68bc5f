#include "streams/bzip2_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "noise_bytes.hpp"

namespace {

using namespace streams::bzip2_blocks;

// Bytes of noise with `bits` written at bit `at`, most significant first.
std::vector<unsigned char> with_bits_at(std::size_t size, std::size_t at, std::uint64_t bits, unsigned count) {
    const std::string noisy = noise(size, 12345);
    std::vector<unsigned char> bytes(noisy.begin(), noisy.end());
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t bit = at + i;
        const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        if ((bits >> (count - 1 - i)) & 1) bytes[bit / 8] |= mask;
        else bytes[bit / 8] &= static_cast<unsigned char>(~mask);
    }
    return bytes;
}

// Either magic, at every bit offset within a byte and at the very end, is
// found where it starts, and only from a bit at or before it.
TEST(Bzip2Blocks, FindsEitherMagicAtEveryBitOffset) {
    for (const std::uint64_t magic : {BLOCK_MAGIC, END_MAGIC}) {
        for (std::size_t at : {0, 1, 2, 3, 4, 5, 6, 7, 8, 1001, 1203, 8 * 200 - 48}) {
            SCOPED_TRACE(at);
            const std::vector<unsigned char> bytes = with_bits_at(200, at, magic, MAGIC_BITS);
            const std::size_t bit_count = bytes.size() * 8;
            ASSERT_EQ(bits_at(bytes.data(), bit_count, at, MAGIC_BITS), magic);
            EXPECT_EQ(find_magic(bytes.data(), bit_count, 0), at);
            EXPECT_EQ(find_magic(bytes.data(), bit_count, at), at);
            EXPECT_EQ(find_magic(bytes.data(), bit_count, at + 1), bit_count);
            // Cut one bit short, it is not whole.
            EXPECT_EQ(find_magic(bytes.data(), at + MAGIC_BITS - 1, 0), at + MAGIC_BITS - 1);
        }
    }
}

// Re-framed, a block's bits start after "BZh" and the level at a byte
// boundary, followed by the end magic and the block's CRC.
TEST(Bzip2Blocks, ReframesABlockAsAStreamOfItsOwn) {
    const std::uint64_t crc = 0xDEADBEEF;
    for (std::size_t at : {0, 3, 13}) {
        SCOPED_TRACE(at);
        std::vector<unsigned char> bytes = with_bits_at(64, at, BLOCK_MAGIC, MAGIC_BITS);
        bytes = [&] {
            std::vector<unsigned char> with_crc = bytes;
            for (unsigned i = 0; i < CRC_BITS; ++i) {
                const std::size_t bit = at + MAGIC_BITS + i;
                const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
                if ((crc >> (CRC_BITS - 1 - i)) & 1) with_crc[bit / 8] |= mask;
                else with_crc[bit / 8] &= static_cast<unsigned char>(~mask);
            }
            return with_crc;
        }();
        const std::size_t end = at + 300;
        std::vector<char> stream;
        reframe_block(bytes.data(), at, end, '7', stream);
        const auto* out = reinterpret_cast<const unsigned char*>(stream.data());
        const std::size_t length = end - at;
        ASSERT_EQ(stream.size(), 4 + (length + MAGIC_BITS + CRC_BITS + 7) / 8);
        EXPECT_EQ(std::string(stream.data(), 4), "BZh7");
        for (std::size_t bit = 0; bit < length; bit += 8) {
            const unsigned count = static_cast<unsigned>(std::min<std::size_t>(8, length - bit));
            ASSERT_EQ(bits_at(out, stream.size() * 8, 32 + bit, count), bits_at(bytes.data(), end, at + bit, count)) << bit;
        }
        EXPECT_EQ(bits_at(out, stream.size() * 8, 32 + length, MAGIC_BITS), END_MAGIC);
        EXPECT_EQ(bits_at(out, stream.size() * 8, 32 + length + MAGIC_BITS, CRC_BITS), crc);
    }
}

TEST(Bzip2Blocks, CombinesCrcsAsBzip2Does) {
    EXPECT_EQ(combine_crc(0, 0x12345678), 0x12345678u);
    EXPECT_EQ(combine_crc(0x80000001, 0), 0x00000003u);
    EXPECT_EQ(combine_crc(0x12345678, 0x12345678), 0x2468ACF0u ^ 0x12345678u);
}

}  // namespace
