#include "streams/replay_postponed.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "support/fatal_error.hpp"

namespace geo_base {
namespace {

using Size = std::uint64_t;  // element header
using Count = std::uint32_t;  // counts and text lengths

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
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string pattern = folder + "/vantrel-postponed-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) commons::fail_system(folder, errno);
    ::unlink(pattern.c_str());
    return fd;
}

void write_all(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            commons::fail_system(temporary_folder(), errno);
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

template <class Number>
Number read_number(const char* at) {
    Number value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

PostponedBytes::PostponedBytes(PostponedBytes&& other) noexcept { *this = std::move(other); }

PostponedBytes& PostponedBytes::operator=(PostponedBytes&& other) noexcept {
    if (this == &other) return *this;
    if (file_ >= 0) ::close(file_);
    bytes_ = std::move(other.bytes_);
    element_start_ = std::exchange(other.element_start_, 0);
    file_ = std::exchange(other.file_, -1);
    reading_ = std::exchange(other.reading_, false);
    read_pos_ = std::exchange(other.read_pos_, 0);
    file_piece_ = std::move(other.file_piece_);
    file_piece_pos_ = std::exchange(other.file_piece_pos_, 0);
    file_done_ = std::exchange(other.file_done_, false);
    other.bytes_.clear();
    other.file_piece_.clear();
    return *this;
}

PostponedBytes::~PostponedBytes() {
    if (file_ >= 0) ::close(file_);
}

void PostponedBytes::begin_element() {
    // Room for a whole spill at once: doubling past it would hold twice that.
    if (bytes_.capacity() == 0) bytes_.reserve(SPILL_SIZE + 65536);
    element_start_ = bytes_.size();
    bytes_.resize(bytes_.size() + sizeof(Size));
}

void PostponedBytes::put_count(std::size_t count) {
    if (count > UINT32_MAX) commons::fail("element too large to postpone");
    const Count value = static_cast<Count>(count);
    const char* bytes = reinterpret_cast<const char*>(&value);
    bytes_.insert(bytes_.end(), bytes, bytes + sizeof value);
}

void PostponedBytes::put_text(std::string_view text) {
    put_count(text.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void PostponedBytes::end_element() {
    const Size size = bytes_.size() - element_start_ - sizeof(Size);
    std::memcpy(bytes_.data() + element_start_, &size, sizeof size);
    if (bytes_.size() >= SPILL_SIZE) spill();
}

void PostponedBytes::spill() {
    if (file_ < 0) file_ = make_spill_file();
    write_all(file_, bytes_.data(), bytes_.size());
    bytes_.clear();
}

bool PostponedBytes::fill_file_piece(std::size_t wanted) {
    std::size_t held = file_piece_.size() - file_piece_pos_;
    if (held >= wanted) return true;
    file_piece_.erase(file_piece_.begin(), file_piece_.begin() + static_cast<std::ptrdiff_t>(file_piece_pos_));
    file_piece_pos_ = 0;
    while (held < wanted) {
        file_piece_.resize(std::max(wanted, SPILL_SIZE));
        const ssize_t got = ::read(file_, file_piece_.data() + held, file_piece_.size() - held);
        if (got < 0) {
            if (errno == EINTR) continue;
            commons::fail_system(temporary_folder(), errno);
        }
        if (got == 0) break;
        held += static_cast<std::size_t>(got);
    }
    file_piece_.resize(held);
    return held >= wanted;
}

bool PostponedBytes::next_from_file(std::string_view& element) {
    if (!fill_file_piece(sizeof(Size))) return false;
    const Size size = read_number<Size>(file_piece_.data() + file_piece_pos_);
    if (!fill_file_piece(sizeof(Size) + size)) commons::fail("postponed elements cut short in " + temporary_folder());
    element = std::string_view(file_piece_.data() + file_piece_pos_ + sizeof(Size), size);
    file_piece_pos_ += sizeof(Size) + size;
    return true;
}

bool PostponedBytes::next_element(std::string_view& element) {
    if (!reading_) {
        reading_ = true;
        if (file_ >= 0 && ::lseek(file_, 0, SEEK_SET) < 0) commons::fail_system(temporary_folder(), errno);
    }
    if (file_ >= 0 && !file_done_) {
        if (next_from_file(element)) return true;
        file_done_ = true;
        std::vector<char>().swap(file_piece_);
    }
    if (read_pos_ >= bytes_.size()) return false;
    const Size size = read_number<Size>(bytes_.data() + read_pos_);
    element = std::string_view(bytes_.data() + read_pos_ + sizeof(Size), size);
    read_pos_ += sizeof(Size) + size;
    return true;
}

std::size_t PostponedReader::count() {
    const Count value = read_number<Count>(bytes_.data() + pos_);
    pos_ += sizeof value;
    return value;
}

std::string_view PostponedReader::text() {
    const std::size_t length = count();
    const std::string_view result = bytes_.substr(pos_, length);
    pos_ += length;
    return result;
}

}  // namespace geo_base
