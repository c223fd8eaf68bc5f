#pragma once
// The layout of bzip2 data that a parallel decoder needs: blocks start at
// any bit, each after a 48-bit magic, so they are found by a search at every
// bit offset; a block is decoded alone by plain libbz2 once re-framed as a
// stream of one block.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace streams::bzip2_blocks {

inline constexpr std::uint64_t BLOCK_MAGIC = 0x314159265359;  // pi
inline constexpr std::uint64_t END_MAGIC = 0x177245385090;    // sqrt(pi): the stream ends
inline constexpr unsigned MAGIC_BITS = 48;
inline constexpr unsigned CRC_BITS = 32;
// Inside a block: symbols are coded in groups of GROUP with one of up to
// MAX_TABLES Huffman tables; RUN_A and RUN_B are the digits of a run of the
// front byte, a symbol of the move-to-front coding then; a block's alphabet
// is its bytes in use and three more, two fewer than MAX_ALPHABET at most.
inline constexpr int GROUP = 50;
inline constexpr int MAX_TABLES = 6;
inline constexpr int RUN_A = 0;
inline constexpr int RUN_B = 1;
inline constexpr int MAX_ALPHABET = 258;

// The `count` bits (at most 56) from bit `bit` of bytes, most significant
// bit first; bits at or past `bit_count` read as 0.
std::uint64_t bits_at(const unsigned char* bytes, std::size_t bit_count, std::size_t bit, unsigned count);

// The first bit at or after `from` where a block or an end magic starts,
// whole within the first `bit_count` bits of bytes; bit_count when none does.
// Data may hold a magic by chance: each find is a candidate only.
std::size_t find_magic(const unsigned char* bytes, std::size_t bit_count, std::size_t from);

// The combined CRC of a stream after one more block.
inline std::uint32_t combine_crc(std::uint32_t combined, std::uint32_t block_crc) {
    return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

// bzip2's CRC (most significant bit first) of the bytes, after `crc`.
std::uint32_t update_crc(std::uint32_t crc, const unsigned char* bytes, std::size_t size);

// The canonical Huffman codes of the lengths: shorter codes first, codes of
// one length in the order of their symbols.
void assign_codes(const std::uint8_t* lengths, int alphabet, std::uint32_t* codes);

// The bits [begin_bit, end_bit) of bytes, a block from its magic on, as a
// stream of that block alone: "BZh" and the level digit, the block, the end
// magic, the block's CRC as the stream's, padding to a byte. Into `stream`.
void reframe_block(const unsigned char* bytes, std::size_t begin_bit, std::size_t end_bit, char level,
                   std::vector<char>& stream);

}  // namespace streams::bzip2_blocks
