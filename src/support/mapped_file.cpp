#include "support/mapped_file.hpp"

#include <cerrno>
#include <csignal>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "support/fatal_error.hpp"
#include "support/progress_line.hpp"
#include "support/temporary_output.hpp"

namespace support {
namespace {

constexpr std::size_t PAGE = 4096;

// The mapping a bus error may hit, and the line that reports it. One input
// is mapped at a time.
const char* faulting_begin = nullptr;
const char* faulting_end = nullptr;
std::string fault_line;

// A page of the mapping that cannot be read arrives as SIGBUS, not as an
// error code: reported like a failed read, before anything else can run.
void on_bus_error(int, siginfo_t* info, void*) {
    const char* const address = static_cast<const char*>(info->si_addr);
    if (address >= faulting_begin && address < faulting_end) {
        erase_progress_line();
        remove_temporary_output();
        ssize_t ignored = ::write(STDERR_FILENO, fault_line.data(), fault_line.size());
        (void)ignored;
        ::_exit(2);
    }
    // Not ours: the default action, once the access is made again.
    ::signal(SIGBUS, SIG_DFL);
}

void watch_for_bus_errors(const char* begin, const char* end, const std::string& path) {
    static const bool installed = [] {
        struct sigaction action = {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, nullptr) == 0;
    }();
    (void)installed;
    fault_line = support::fatal_error_line(support::system_error_report(path, EIO));
    faulting_begin = begin;
    faulting_end = end;
}

}  // namespace

MappedFile::MappedFile(int fd, const std::string& path) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return;
    const auto size = static_cast<std::size_t>(info.st_size);
    const std::size_t mapped = (size + PADDING + PAGE - 1) / PAGE * PAGE;
    if (mapped < size) return;
    // Zero pages first, then the file over their start: past the end of the
    // file come zeros up to the end of the reservation.
    void* const reserved =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return;
    if (::mmap(reserved, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
        ::munmap(reserved, mapped);
        return;
    }
    ::madvise(reserved, size, MADV_SEQUENTIAL);
    data_ = static_cast<char*>(reserved);
    size_ = size;
    path_ = path;
    mapped_ = mapped;
    watch_for_bus_errors(data_, data_ + size_, path);
}

// Giving back fewer pages at a time would cost more calls than it saves memory.
void MappedFile::release_before(const char* before, std::size_t step) {
    const std::size_t done = static_cast<std::size_t>(before - data_) / PAGE * PAGE;
    if (done < released_ + step) return;
    ::madvise(data_ + released_, done - released_, MADV_DONTNEED);
    released_ = done;
}

void MappedFile::release_range(const char* from, const char* to) const {
    const std::size_t first = (static_cast<std::size_t>(from - data_) + PAGE - 1) / PAGE * PAGE;
    const std::size_t last = static_cast<std::size_t>(to - data_) / PAGE * PAGE;
    if (first < last) ::madvise(data_ + first, last - first, MADV_DONTNEED);
}

void MappedFile::unmap() {
    if (data_ == nullptr) return;
    if (faulting_begin == data_) faulting_begin = faulting_end = nullptr;
    ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = mapped_ = released_ = 0;
}

void MappedFile::swap(MappedFile& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(mapped_, other.mapped_);
    std::swap(released_, other.released_);
    std::swap(path_, other.path_);
}

}  // namespace support
