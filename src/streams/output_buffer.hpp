#pragma once
// The buffer that an output's text is gathered in before it is written.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace streams {

// Written out in pieces of 2 MiB: against 4 MiB, real ids, every core, 2 to 7
// MiB less (the background writer holds two buffers), time even (border
// simple 0.984, complete 1.011, band 1.025 and 0.960; one core 0.990 and 0.995).
inline constexpr std::size_t OUTPUT_FLUSH_LIMIT = std::size_t{2} << 20;

// Output bytes appended in place; whole elements only, see end_output_piece.
class OutputBuffer {
public:
    // The buffer of an output file: room for more than a flush at once.
    OutputBuffer() = default;
    // A small buffer that grows as needed.
    struct Small {};
    explicit OutputBuffer(Small) : least_capacity_(SMALL_LEAST_CAPACITY) {}
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    void append(const char* bytes, std::size_t count) {
        if (count > capacity_ - size_) reserve_more(count);
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    // Room for `count` more bytes at the end, to be filled, then kept by commit.
    char* reserve(std::size_t count) {
        if (count > capacity_ - size_) reserve_more(count);
        return data_ + size_;
    }
    void commit(std::size_t count) { size_ += count; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Empty, for output that starts at the beginning of a file.
    void clear();
    // Empty after the bytes were written out. The kernel copies a write
    // slowly when the bytes lie just in front of the file position within a
    // page (4 KiB aliasing of its loads and stores), so the next bytes start at
    // the position's own offset in a page.
    void written() { start_at((offset_in_page() + size_) % PAGE); }
    // Empty, for the bytes that follow those of `previous` in the file, whose
    // bytes are written out meanwhile. Both buffers hold storage.
    void continue_after(const OutputBuffer& previous) { start_at((previous.offset_in_page() + previous.size_) % PAGE); }
    ~OutputBuffer();
    void swap(OutputBuffer& other) noexcept;

private:
    static constexpr std::size_t PAGE = 4096;
    std::size_t offset_in_page() const { return static_cast<std::size_t>(data_ - storage_); }
    void start_at(std::size_t in_page);
    void reserve_more(std::size_t count);
    void release_storage();
    static constexpr std::size_t SMALL_LEAST_CAPACITY = 65536;
    std::size_t least_capacity_ = OUTPUT_FLUSH_LIMIT + 65536;
    char* storage_ = nullptr;  // page-aligned; data_ lies within its first page
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // from data_ on
};

}  // namespace streams
