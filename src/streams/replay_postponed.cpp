/*
 * Keeps serialized elements as length-prefixed records in one growing buffer, which is emptied
 * into a temporary file when an element's end finds it large enough. An element is written by
 * begin_element(), the put calls and end_element(), in that order, so the file receives whole
 * elements. Reading goes through the file first and then the buffer, which is the order of
 * writing. Each Reading has its own offsets and file piece and uses pread, so readers do not
 * disturb one another.
 */
#include "streams/replay_postponed.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "support/fatal_error.hpp"
#include "support/write_fully.hpp"

namespace streams {
namespace {

using Size = std::uint64_t;  // element header

// Settled at the first call; a later change of TMPDIR has no effect.
const std::string& temporary_folder() {
    static const std::string folder = [] {
        const char* tmpdir = std::getenv("TMPDIR");
        return std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
    }();
    return folder;
}

// Unlinked from the start, so nothing is left behind whatever ends the run.
int make_spill_file() {
    const std::string& folder = temporary_folder();
    // O_TMPFILE makes a file that has no name, but not every file system supports it; a named
    // file, unlinked at once, then does the same.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string pattern = folder + "/vantrel-postponed-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) support::fail_system(folder, errno);
    ::unlink(pattern.c_str());
    return fd;
}

void write_all(int fd, const char* bytes, std::size_t count) {
    if (const int error = support::write_fully(fd, bytes, count); error != 0)
        support::fail_system(temporary_folder(), error);
}

template <class Number>
Number read_number(const char* at) {
    Number value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

PostponedBytes::PostponedBytes(PostponedBytes&& other) noexcept { *this = std::move(other); }

// The source is left empty with no descriptor, so the file is closed once, and its capacity of 0
// makes the next begin_element() allocate again.
PostponedBytes& PostponedBytes::operator=(PostponedBytes&& other) noexcept {
    if (this == &other) return *this;
    if (file_ >= 0) ::close(file_);
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    element_start_ = std::exchange(other.element_start_, 0);
    file_ = std::exchange(other.file_, -1);
    return *this;
}

PostponedBytes::~PostponedBytes() {
    if (file_ >= 0) ::close(file_);
}

void PostponedBytes::begin_element() {
    // Room for a whole spill at once: doubling past it would hold twice that.
    if (capacity_ == 0) grow(SPILL_SIZE + 65536);
    // Kept as an offset, since grow() may move the buffer before end_element() fills in the size.
    element_start_ = size_;
    const Size unknown_yet = 0;
    put_bytes(&unknown_yet, sizeof unknown_yet);
}

void PostponedBytes::grow(std::size_t count) {
    // Doubling keeps the copying rare; the second term covers a single field larger than the
    // doubled buffer.
    const std::size_t grown = std::max(2 * capacity_, size_ + count);
    auto larger = std::make_unique_for_overwrite<char[]>(grown);
    if (size_ > 0) std::memcpy(larger.get(), bytes_.get(), size_);
    bytes_ = std::move(larger);
    capacity_ = grown;
}

void PostponedBytes::fail_too_large() { support::fail("element too large to postpone"); }

void PostponedBytes::end_element() {
    // The header does not count itself: a kind byte and an 8-byte place take 17 bytes with it, and
    // 9 is stored.
    const Size size = size_ - element_start_ - sizeof(Size);
    std::memcpy(bytes_.get() + element_start_, &size, sizeof size);
    // Tested only here, as a spill within an element would take its unfilled header out of the
    // buffer.
    if (size_ >= SPILL_SIZE) spill();
}

void PostponedBytes::spill() {
    if (file_ < 0) file_ = make_spill_file();
    write_all(file_, bytes_.get(), size_);
    size_ = 0;
}

bool PostponedBytes::Reading::fill_file_piece(std::size_t wanted) {
    std::size_t held = file_piece_.size() - file_piece_pos_;
    if (held >= wanted) return true;
    file_piece_.erase(file_piece_.begin(), file_piece_.begin() + static_cast<std::ptrdiff_t>(file_piece_pos_));
    file_piece_pos_ = 0;
    while (held < wanted) {
        // An element longer than a piece enlarges the buffer. With 3 bytes held and 8 wanted, up
        // to 262141 more are read behind those 3.
        file_piece_.resize(std::max(wanted, READ_PIECE_SIZE));
        const ssize_t got = ::pread(bytes_.file_, file_piece_.data() + held, file_piece_.size() - held,
                                    static_cast<off_t>(file_offset_));
        if (got < 0) {
            if (errno == EINTR) continue;
            support::fail_system(temporary_folder(), errno);
        }
        if (got == 0) break;
        held += static_cast<std::size_t>(got);
        file_offset_ += static_cast<std::uint64_t>(got);
    }
    file_piece_.resize(held);
    return held >= wanted;
}

bool PostponedBytes::Reading::next_from_file(std::string_view& element) {
    if (!fill_file_piece(sizeof(Size))) return false;
    const Size size = read_number<Size>(file_piece_.data() + file_piece_pos_);
    // This call may move the held bytes, so the size was copied out first and the element's
    // address is worked out afterwards.
    if (!fill_file_piece(sizeof(Size) + size)) support::fail("postponed elements cut short in " + temporary_folder());
    element = std::string_view(file_piece_.data() + file_piece_pos_ + sizeof(Size), size);
    file_piece_pos_ += sizeof(Size) + size;
    return true;
}

bool PostponedBytes::Reading::next_element(std::string_view& element) {
    if (bytes_.file_ >= 0 && !file_done_) {
        if (next_from_file(element)) return true;
        file_done_ = true;
        // The swap frees the memory, which clear() would keep.
        std::vector<char>().swap(file_piece_);
    }
    // What is still in memory was put after the last spill, so it follows the file's elements.
    if (read_pos_ >= bytes_.size_) return false;
    const Size size = read_number<Size>(bytes_.bytes_.get() + read_pos_);
    element = std::string_view(bytes_.bytes_.get() + read_pos_ + sizeof(Size), size);
    read_pos_ += sizeof(Size) + size;
    return true;
}

}  // namespace streams
