#include "streams/geo_base.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "streams/compressed_input.hpp"
#include "support/block_scan.hpp"
#include "support/fatal_error.hpp"
#include "support/processors.hpp"
#include "support/temporary_output.hpp"
#include "support/write_fully.hpp"

namespace streams {
namespace {

void write_all(int fd, const std::string& path, const char* bytes, std::size_t count) {
    if (const int error = support::write_fully(fd, bytes, count); error != 0) support::fail_system(path, error);
}

// Text mode on the bytes just read into [begin, begin + count): drops the CR
// of every CR LF pair, stops at 0x1A. Returns the count after translation.
std::size_t translate(char* begin, std::size_t count, bool& ended) {
    const char* const special = support::block_scan::first_cr_or_sub(begin, count);
    if (special == nullptr) return count;
    char* const first = begin + (special - begin);  // nothing before it changes
    if (*first == 0x1A) {
        ended = true;
        return static_cast<std::size_t>(first - begin);
    }
    if (void* sub = std::memchr(first, 0x1A, count - static_cast<std::size_t>(first - begin))) {
        count = static_cast<std::size_t>(static_cast<char*>(sub) - begin);
        ended = true;
    }
    char* end = begin + count;
    char* out = first;
    for (const char* in = first; in < end; ++in) {
        if (*in == '\r' && in + 1 < end && in[1] == '\n') continue;
        *out++ = *in;
    }
    return static_cast<std::size_t>(out - begin);
}

}  // namespace

InputStream::InputStream(int fd, std::string path, const char* pass, RunCommand command)
    : fd_(fd), path_(std::move(path)), command_(std::move(command)), progress_(pass, fd) {
    struct stat info;
    if (::fstat(fd_, &info) == 0 && S_ISFIFO(info.st_mode)) pipe_ = std::make_unique<support::PipeInput>(fd_);
}

std::size_t InputStream::read(char* destination, std::size_t max) {
    // Callers always offer a whole area; two bytes are the least that lets a
    // held CR meet the byte after it.
    if (max < 2) support::fail_invalid_argument("input read of fewer than two bytes");
    if (!held_back_.empty() || failure_) [[unlikely]] return read_held_back(destination, max);
    for (;;) {
        if (ended_) {
            if (!holding_cr_) return 0;
            holding_cr_ = false;
            *destination = '\r';
            return 1;
        }
        const std::size_t held = holding_cr_ ? 1 : 0;
        std::size_t got = read_some(destination + held, max - held);
        if (!start_checked_) got = read_on_at_start(destination, got, max);
        progress_.advance(taken_);
        if (got == 0) {
            ended_ = true;
            continue;
        }
        if (held == 1) destination[0] = '\r';
        holding_cr_ = false;
        std::size_t count = translate(destination, held + got, ended_);
        altered_ |= ended_ || count != held + got;
        // A CR at the end may be the first half of a CR LF pair split by the read.
        if (!ended_ && count > 0 && destination[count - 1] == '\r') {
            holding_cr_ = true;
            --count;
        }
        if (count > 0) return count;
    }
}

std::size_t InputStream::read_some(char* destination, std::size_t max) {
    if (decoded_) {
        const std::size_t got = decoded_->read(destination, max);
        taken_ = decoded_->compressed_taken();
        return got;
    }
    const long got = pipe_ ? pipe_->read_some(destination, max) : support::read_some(fd_, destination, max);
    if (got < 0) support::fail_system(path_, errno);
    taken_ += static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got);
}

// The first read, nothing held before it: a pipe may hand out the first bytes
// in pieces, so it is read on while they may begin another format's signature.
// A compressed file that the build reads goes on decompressed, its
// decompressed first bytes looked at in turn.
std::size_t InputStream::read_on_at_start(char* destination, std::size_t got, std::size_t max) {
    start_checked_ = true;
    got = read_signature(destination, got, max);
    if (const Compression compression = compression_of({destination, got}); build_reads(compression)) {
        decoded_ = open_decoded_input(compression, fd_, path_, {destination, got});
        got = read_signature(destination, read_some(destination, max), max);
    }
    refuse_foreign({destination, got}, path_, command_);
    return got;
}

// Reads on while the bytes may begin another format's signature.
std::size_t InputStream::read_signature(char* destination, std::size_t got, std::size_t max) {
    const std::size_t wanted = std::min(max, SIGNATURE_BYTES);
    while (got > 0 && got < wanted && may_begin_foreign({destination, got})) {
        const std::size_t more = read_some(destination + got, wanted - got);
        if (more == 0) break;
        got += more;
    }
    return got;
}

void InputStream::map_whole_file() {
    mapping_ = support::MappedFile(fd_, path_);
    const std::string_view first(mapping_.data(), std::min(mapping_.size(), SIGNATURE_BYTES));
    if (mapping_.data() != nullptr && build_reads(compression_of(first))) mapping_.unmap();
}

std::size_t InputStream::next_in_place(std::size_t max) {
    if (in_place_ended_ || mapping_.data() == nullptr) return 0;
    if (!start_checked_) {
        start_checked_ = true;
        refuse_foreign({mapping_.data(), std::min(mapping_.size(), SIGNATURE_BYTES)}, path_, command_);
    }
    const char* const begin = mapping_.data() + delivered_in_place_;
    const std::size_t left = mapping_.size() - delivered_in_place_;
    std::size_t count = std::min(max, left);
    bool last = count == left;
    // The byte after them too: until the next call the reader covers it with
    // its end mark, so looking ahead must start beyond it.
    const std::size_t looked = std::min(count + 1, left);
    const std::size_t known = checked_ > delivered_in_place_ ? std::min(looked, checked_ - delivered_in_place_) : 0;
    const char* const special = support::block_scan::first_cr_or_sub(begin + known, looked - known);
    const std::size_t clean = special != nullptr ? static_cast<std::size_t>(special - begin) : looked;
    // 0x1A ends the input; from a CR on, pairs must be translated: read() takes over there.
    if (clean < count) {
        count = clean;
        ended_ = *special == 0x1A;
        last = true;
    }
    checked_ = std::max(checked_, delivered_in_place_ + clean);
    delivered_in_place_ += count;
    check_until_ = last || special != nullptr ? 0 : std::min(mapping_.size(), delivered_in_place_ + CHECK_AHEAD);
    taken_ = delivered_in_place_;
    progress_.advance(taken_);
    if (last) end_in_place();
    return count;
}

void InputStream::check_step() {
    if (support::block_scan::first_cr_or_sub(mapping_.data() + checked_, CHECK_STEP) != nullptr) {
        check_until_ = 0;  // found: delivering will stop there
        return;
    }
    checked_ += CHECK_STEP;
}

void InputStream::end_in_place() {
    in_place_ended_ = true;
    if (::lseek(fd_, static_cast<off_t>(delivered_in_place_), SEEK_SET) < 0) support::fail_system(path_, errno);
}

void InputStream::continue_at(std::size_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) support::fail_system(path_, errno);
    taken_ = offset;
    ended_ = false;
    holding_cr_ = false;
}

std::size_t InputStream::read_held_back(char* destination, std::size_t max) {
    if (held_back_.empty()) {
        support::settle_before_failing();
        std::rethrow_exception(failure_);
    }
    const std::size_t count = std::min(max, held_back_.size() - held_back_at_);
    std::memcpy(destination, held_back_.data() + held_back_at_, count);
    held_back_at_ += count;
    if (held_back_at_ == held_back_.size()) {
        held_back_ = std::string();
        held_back_at_ = 0;
    }
    return count;
}

void InputStream::read_again(std::string bytes, std::exception_ptr failure) {
    held_back_ = std::move(bytes);
    held_back_at_ = 0;
    failure_ = std::move(failure);
}

void InputStream::decode_rest() {
    if (!decoded_) return;
    held_back_ = std::string();
    if (failure_) {
        support::settle_before_failing();
        std::rethrow_exception(failure_);
    }
    std::vector<char> dropped(std::size_t{1} << 16);
    while (decoded_->read(dropped.data(), dropped.size()) != 0) {
    }
}

void InputStream::close() {
    progress_.erase();
    decoded_.reset();
    pipe_.reset();
    mapping_.unmap();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Output set_output(const std::string& path) {
    const OutputCompression compression = output_compression_of(path);
    struct stat named;
    if (::stat(path.c_str(), &named) == 0) {
        struct stat standard;
        // Written through descriptor 1, it goes where the shell put it.
        if (::fstat(STDOUT_FILENO, &standard) == 0 && standard.st_dev == named.st_dev &&
            standard.st_ino == named.st_ino) {
            const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) support::fail_system(path, errno);
            return Output(fd, path, OutputPlace::standard_output, compression);
        }
        if (!S_ISREG(named.st_mode)) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) support::fail_system(path, errno);
            return Output(fd, path, OutputPlace::in_place, compression);
        }
        // Its folder may let a file be put in its place that is not to be written.
        if (::access(path.c_str(), W_OK) != 0) support::fail_system(path, errno);
    } else if (errno != ENOENT) {
        support::fail_system(path, errno);
    }
    std::size_t slot = 0;
    const int fd = support::open_temporary_output(path, slot);
    if (fd < 0) support::fail_system(path, errno);
    return Output(fd, path, OutputPlace::temporary, compression, slot);
}

namespace {
constexpr int PIPE_BUFFER_SIZE = 1 << 20;
}  // namespace

InputSource set_input(const std::string& path, const char* pass, RunCommand command, bool in_place) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) support::fail_system(path, errno);
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        support::fail_system(path, EISDIR);
    }
    // A pipe's writer hands over up to its buffer at a time: 64 KiB by
    // default, which makes the reads and the wake-ups of both sides the most
    // of the time a pipe takes (1.44 GB from cat: 0.57 s, 0.44 s with 1 MiB).
    // Where the system allows less, the pipe stays as it is.
    if (S_ISFIFO(info.st_mode)) ::fcntl(fd, F_SETPIPE_SZ, PIPE_BUFFER_SIZE);
    return InputSource(fd, path, pass, std::move(command), in_place);
}

Output::Output(int fd, std::string path, OutputPlace place, OutputCompression compression,
               std::size_t temporary_slot)
    : fd_(fd), path_(std::move(path)), place_(place), temporary_slot_(temporary_slot) {
    if (compression != OutputCompression::none)
        compressor_ = std::make_unique<CompressingWriter>(fd_, path_, compression, support::usable_processors());
}

// A compressed output is written by its compressing threads already.
void Output::write_in_background() {
    if (!compressor_) writer_ = std::make_unique<BackgroundWriter>(fd_, path_);
}

void Output::write_out() {
    if (compressor_) return compressor_->hand_over(buffer_);
    if (writer_) return writer_->hand_over(buffer_);
    write_all(fd_, path_, buffer_.data(), buffer_.size());
    buffer_.written();
}

void Output::finish_writing() {
    if (compressor_) {
        if (buffer_.size() > 0) compressor_->hand_over(buffer_);
        compressor_->settle();
        compressor_.reset();
    }
    if (writer_) {
        writer_->settle();
        writer_.reset();
    }
    write_all(fd_, path_, buffer_.data(), buffer_.size());
    buffer_.clear();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) support::fail_system(path_, errno);
}

void Output::put_in_place() {
    if (place_ != OutputPlace::temporary) return;
    if (const int error = support::put_temporary_output_in_place(temporary_slot_); error != 0)
        support::fail_system(path_, error);
    place_ = OutputPlace::in_place;  // no temporary left to remove
}

void Output::take_pieces(const Output& gathered) {
    if (gathered.buffer_.size() == 0) return;
    const char* const bytes = gathered.buffer_.data();
    std::size_t start = 0;  // of the bytes not yet in the buffer
    for (const std::size_t end : gathered.piece_ends_) {
        if (buffer_.size() + (end - start) > flush_limit_) {
            buffer_.append(bytes + start, end - start);
            write_out();
            start = end;
        }
    }
    buffer_.append(bytes + start, gathered.buffer_.size() - start);
}

void Output::swap_gathered(Output& other) noexcept {
    buffer_.swap(other.buffer_);
    piece_ends_.swap(other.piece_ends_);
}

void Output::clear_gathered() {
    buffer_.clear();
    piece_ends_.clear();
}

Output::~Output() {
    compressor_.reset();
    writer_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (place_ == OutputPlace::temporary) support::remove_temporary_output(temporary_slot_);
}

}  // namespace streams
