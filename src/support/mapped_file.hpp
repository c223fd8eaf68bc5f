#pragma once
// A regular input file mapped whole, so that it is scanned where the kernel
// keeps it instead of being copied out piece by piece. Its bytes are followed
// by at least PADDING zero bytes, readable and writable like the rest.

#include <cstddef>
#include <string>

namespace support {

class MappedFile {
public:
    static constexpr std::size_t PADDING = 4096;

    MappedFile() = default;
    // The file open at fd mapped, or nothing mapped (data() null) when it is
    // not a regular file, is empty or cannot be mapped. A page that cannot be
    // read later (the file shrank, the disk failed) ends the process with the
    // error line a failed read of `path` gives.
    MappedFile(int fd, const std::string& path);
    MappedFile(MappedFile&& other) noexcept { swap(other); }
    MappedFile& operator=(MappedFile&& other) noexcept {
        swap(other);
        return *this;
    }
    ~MappedFile() { unmap(); }

    char* data() const { return data_; }
    // The path the file was opened by.
    const std::string& path() const { return path_; }
    std::size_t size() const { return size_; }
    // The pages wholly before `before` will not be read again: they stop
    // counting as memory of the process, once at least `step` bytes of them
    // are not given back yet.
    static constexpr std::size_t RELEASE_STEP = std::size_t{1} << 20;
    void release_before(const char* before, std::size_t step = RELEASE_STEP);
    // The pages wholly within [from, to) stop counting as memory of the
    // process, whatever was given back before.
    void release_range(const char* from, const char* to) const;
    void unmap();

private:
    void swap(MappedFile& other) noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;    // bytes of address space, padding included
    std::size_t released_ = 0;  // bytes from data_ on given back
    std::string path_;
};

}  // namespace support
