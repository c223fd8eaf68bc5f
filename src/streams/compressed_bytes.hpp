#pragma once
// The raw bytes of a compressed input file or pipe, for a decoder to take,
// and what a decoder hands on: the decompressed bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace streams {

// Reads the file at fd from the start: the first bytes, already read to
// tell its format, come back first. Counts the bytes read, for the
// failures that name where the data went wrong.
class CompressedBytes {
public:
    CompressedBytes(int fd, std::string path, std::string_view first_bytes)
        : fd_(fd), path_(std::move(path)), first_bytes_(first_bytes) {}
    // Up to max bytes into destination; 0 at the end of the file.
    std::size_t read(unsigned char* destination, std::size_t max);
    std::size_t bytes_read() const { return read_; }
    // Reads on from `offset` of a regular file, as if all before it were read.
    void skip_to(std::size_t offset);
    const std::string& path() const { return path_; }

    // Failure("path: corrupt <format> data at compressed byte N").
    [[noreturn]] void fail_corrupt(const char* format, std::size_t offset) const;
    // Failure("path: <format> data truncated at compressed byte N").
    [[noreturn]] void fail_truncated(const char* format, std::size_t offset) const;

private:
    int fd_;
    std::string path_;
    std::string first_bytes_;
    std::size_t read_ = 0;
};

// The decompressed bytes of a compressed input, in order.
class DecodedInput {
public:
    virtual ~DecodedInput() = default;
    // Up to max decompressed bytes into destination; 0 at the end of the data.
    virtual std::size_t read(char* destination, std::size_t max) = 0;
    // How many bytes of the compressed file the bytes delivered so far took.
    virtual std::size_t compressed_taken() const = 0;
};

}  // namespace streams
