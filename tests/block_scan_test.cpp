#include "support/block_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using support::block_scan::BLOCK;

// Blocks with the bytes sought at the edges, in runs, alone and absent.
std::vector<std::string> blocks() {
    // Every row must be BLOCK bytes long, as the reference loop indexes that many. The row with 31
    // + 2 + 31 bytes puts its quotes at bits 31 and 32, across the middle of the mask.
    std::vector<std::string> table = {
        std::string(BLOCK, 'a'),
        std::string(BLOCK, '"'),
        "\"" + std::string(BLOCK - 2, 'x') + "\"",
        std::string(31, ' ') + "\"\"" + std::string(31, '>'),
        std::string(BLOCK - 1, 'v') + "\r",
        "\x1A" + std::string(BLOCK - 1, '\''),
        std::string(BLOCK, '\r'),
    };
    std::string mixed;
    // The literal is split after \x1A because the b that follows would otherwise be read as
    // another hex digit.
    for (std::size_t i = 0; i < BLOCK; ++i) mixed += "\"'>\r\x1A" "b\n\x80"[(i * 7 + i / 5) % 8];
    table.push_back(mixed);
    std::string near_quote;  // bytes one bit away from a single quote, and others
    for (std::size_t i = 0; i < BLOCK; ++i) near_quote += "!#%'&$ /"[(i * 5 + i / 3) % 8];
    table.push_back(near_quote);
    return table;
}

std::uint64_t reference_byte_bits(const std::string& block, char byte) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < BLOCK; ++i)
        if (block[i] == byte) bits |= std::uint64_t{1} << i;
    return bits;
}

TEST(BlockScan, ByteBitsAndParityMatchAByteByByteScan) {
    for (const std::string& block : blocks()) {
        for (char byte : {'"', '\'', '>', '\r', '\x1A', 'a'}) {
            const std::uint64_t bits = support::block_scan::byte_bits(block.data(), byte);
            ASSERT_EQ(bits, reference_byte_bits(block, byte)) << block << " byte " << int(byte);
            std::uint64_t parity = 0;
            bool odd = false;
            for (std::size_t i = 0; i < BLOCK; ++i) {
                odd ^= (bits >> i & 1) != 0;
                if (odd) parity |= std::uint64_t{1} << i;
            }
            EXPECT_EQ(support::block_scan::prefix_parity(bits), parity) << block;
        }
        // With bits ignored, every byte that differs from it only there.
        EXPECT_EQ(support::block_scan::byte_bits<0x06>(block.data(), '\''),
                  reference_byte_bits(block, '!') | reference_byte_bits(block, '#') |
                      reference_byte_bits(block, '%') | reference_byte_bits(block, '\''))
            << block;
    }
}

TEST(BlockScan, FirstCrOrSubMatchesAByteByByteScan) {
    // Ranges of several blocks and of a tail, starting anywhere in a block.
    std::string text;
    for (const std::string& block : blocks()) text += std::string(3 * BLOCK, 'p') + block;
    for (std::size_t from = 0; from < text.size(); from += 13) {
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                  std::size_t{200}, text.size() - from}) {
            count = std::min(count, text.size() - from);
            const char* expected = nullptr;
            for (std::size_t i = from; i < from + count && expected == nullptr; ++i)
                if (text[i] == '\r' || text[i] == '\x1A') expected = text.data() + i;
            ASSERT_EQ(support::block_scan::first_cr_or_sub(text.data() + from, count), expected) << from << " " << count;
        }
    }
}

// Counts over every start within a block, past the point where a lane of
// matches would wrap (255 blocks of 16 bytes all matching) and in a tail.
TEST(BlockScan, CountByteMatchesStdCount) {
    std::string text(255 * 16 * 3 + 21, '\n');
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = 'x';
    for (std::size_t from = 0; from < 17; ++from) {
        for (std::size_t count : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{4080}, std::size_t{4096},
                                  text.size() - from}) {
            const auto expected = static_cast<std::size_t>(std::count(text.begin() + from, text.begin() + from + count, '\n'));
            ASSERT_EQ(support::block_scan::count_byte(text.data() + from, count, '\n'), expected) << from << " " << count;
        }
    }
}

}  // namespace
