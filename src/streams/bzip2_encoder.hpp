#pragma once
// bzip2 compression of whole pieces, each a stream of 900 kB blocks, as
// `bzip2 -9` writes them. The blocks are sorted by induced suffix sorting of
// their least rotation, which takes time in proportion to the block, where
// libbz2's sort slows down on text as repetitive as OSM XML (on one core,
// band extract: libbz2 21 MB/s, this encoder 52 MB/s, the stream 0.01%
// larger). The rest of the block follows libbz2: runs, the move-to-front
// coding and up to six Huffman tables, refined four times.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace streams::bzip2_blocks {

class Bzip2Encoder {
public:
    // The stream of `size` bytes, in stream() until the next call. False
    // where a block is one string repeated, whose rotations this sort does
    // not order: libbz2 compresses such a piece.
    bool compress(const unsigned char* bytes, std::size_t size);
    std::span<const unsigned char> stream() const { return {stream_.get(), stream_size_}; }

    // Room for `count` more of the stream's bytes after its first `kept`,
    // which stay as they are; only the pages written to take memory. For
    // the encoder's bit writer.
    unsigned char* stream_room(std::size_t kept, std::size_t count);

private:
    // The block's Burrows-Wheeler transform in place of the block, its
    // original row into original_row_; false for a repeated string.
    bool transform(std::size_t length);
    void encode_block(std::size_t length, std::uint32_t crc);

    std::vector<unsigned char> block_;  // after the run coding, then transformed
    // The least rotation, each byte one more, and 0 at its end; then the
    // move-to-front coded symbols.
    std::vector<std::uint16_t> text_;
    std::vector<std::int32_t> suffixes_;
    std::vector<std::int32_t> buckets_;
    std::size_t original_row_ = 0;
    std::unique_ptr<unsigned char[]> stream_;
    std::size_t stream_capacity_ = 0;
    std::size_t stream_size_ = 0;
    std::size_t bit_count_ = 0;  // written to the stream
};

}  // namespace streams::bzip2_blocks
