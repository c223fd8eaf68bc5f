#pragma once
// One bzip2 block decoded, from its bits to its bytes, faster than libbz2:
// the Huffman codes by a table of their first bits, and the inverse
// Burrows-Wheeler transform walked from many points of its cycle at once,
// so that the cache misses of one walk wait beside the others'.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace streams::bzip2_blocks {

class Bzip2BlockDecoder {
public:
    enum class Result {
        whole,      // ended exactly at the end bit given, its CRC right
        oversized,  // decompresses to more than it was allowed, or may: it stops where a run would pass it
        failed,     // anything else: damaged, cut elsewhere, or a form it does not take
    };

    // The bits [begin_bit, end_bit) of bytes, a block from its magic on, of
    // a stream of the level ('1' to '9'), decoded into `decoded` (replaced),
    // at most `most` bytes of it. Reads no byte past end_bit's.
    Result decode(const unsigned char* bytes, std::size_t begin_bit, std::size_t end_bit, char level,
                  std::size_t most, std::vector<char>& decoded);

private:
    class BitReader;
    // The symbols after the block's header into entries_ (a byte each),
    // their count into length_; false where the data is not such a block.
    bool decode_symbols(BitReader& bits, std::size_t capacity);
    // entries_ turned into the transform's successor links, then walked:
    // the block before its run coding into walked_; false where the links
    // are not one cycle.
    bool invert_transform();

    std::unique_ptr<std::uint32_t[]> entries_;  // a byte, its successor's place, a mark
    std::size_t entries_capacity_ = 0;
    std::size_t length_ = 0;
    std::size_t original_row_ = 0;
    std::uint32_t byte_counts_[256] = {};
    std::unique_ptr<unsigned char[]> chunks_;  // the walks' pieces
    std::size_t chunks_capacity_ = 0;
    std::vector<std::uint32_t> chunk_links_;  // the chunk after each of a walk's
    std::vector<unsigned char> walked_;
};

}  // namespace streams::bzip2_blocks
