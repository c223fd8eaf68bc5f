#pragma once
// Files a fuzz target writes for the program to read: in a folder of its own,
// removed when the target exits. Any failure here aborts: it is the harness's,
// not the program's.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_scratch {

inline const std::string& scratch_dir() {
    static const std::string* dir = [] {  // outlives the exit handler
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantrel-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
        return new std::string(pattern);
    }();
    return *dir;
}

inline void write_file(const std::string& path, const void* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) || ::close(fd) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

}  // namespace fuzz_scratch
