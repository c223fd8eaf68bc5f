#include "support/temporary_output.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

namespace support {
namespace {

// Where a signal handler reads them: no allocation, no lock. A slot holds
// the path of a temporary that exists, or null.
constexpr std::size_t MOST_TEMPORARIES = 4096;
std::atomic<char*> temporary_paths[MOST_TEMPORARIES];
static_assert(std::atomic<char*>::is_always_lock_free);
std::string replaced_paths[MOST_TEMPORARIES];  // the file each temporary takes the place of

// An exception that escapes a thread aborts.
constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT};
constexpr int LINKS_FOLLOWED_AT_MOST = 40;  // as the kernel does
constexpr char SUFFIX[] = ".vantrel-XXXXXX";

// The ending signals wait while the temporary comes or goes, so that a
// handler never meets it half recorded.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : ENDING_SIGNALS) sigaddset(&held, signal);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t previous_;
};

void on_ending_signal(int signal) {
    remove_temporary_outputs();
    // Raised again, it ends the process as it would have, once this returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file that `path` names once its symbolic links are followed, also to a
// target that does not exist yet. False with errno set when it cannot be told.
bool follow_links(std::string path, std::string& followed) {
    for (int links = 0; links < LINKS_FOLLOWED_AT_MOST; ++links) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            followed = std::move(path);
            return true;
        }
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) == sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string link(target, static_cast<std::size_t>(length));
        path = link.front() == '/' ? link : folder_of(path) + link;
    }
    errno = ELOOP;
    return false;
}

}  // namespace

int open_temporary_output(const std::string& path, std::size_t& slot) {
    std::string replaced;
    if (!follow_links(path, replaced)) return -1;
    // Named after its file, so a user can tell what it is; the file's name
    // cut short where the whole would be too long for a name.
    const std::string folder = folder_of(replaced);
    const std::string name = replaced.substr(folder.size(), NAME_MAX - (sizeof SUFFIX - 1) - 1);
    const std::string temporary = folder + "." + name + SUFFIX;
    if (temporary.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    slot = 0;
    while (slot < MOST_TEMPORARIES && temporary_paths[slot].load() != nullptr) ++slot;
    if (slot == MOST_TEMPORARIES) {
        errno = EMFILE;
        return -1;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    char* const temporary_path = new char[temporary.size() + 1];
    std::memcpy(temporary_path, temporary.c_str(), temporary.size() + 1);
    int fd;
    {
        const EndingSignalsHeld held;
        fd = ::mkostemp(temporary_path, O_CLOEXEC);
        if (fd < 0) {
            delete[] temporary_path;
            return -1;
        }
        temporary_paths[slot] = temporary_path;
    }
    // mkostemp makes it private; the file it replaces is created as any new file.
    if (::fchmod(fd, 0666 & ~mask) != 0) {
        const int error = errno;
        ::close(fd);
        remove_temporary_output(slot);
        errno = error;
        return -1;
    }
    replaced_paths[slot] = std::move(replaced);
    return fd;
}

int put_temporary_output_in_place(std::size_t slot) {
    char* temporary_path;
    {
        const EndingSignalsHeld held;
        temporary_path = temporary_paths[slot].load();
        if (::rename(temporary_path, replaced_paths[slot].c_str()) != 0) return errno;
        temporary_paths[slot] = nullptr;
    }
    delete[] temporary_path;
    replaced_paths[slot].clear();
    return 0;
}

void remove_temporary_output(std::size_t slot) {
    char* const temporary_path = temporary_paths[slot].exchange(nullptr);
    if (temporary_path == nullptr) return;
    ::unlink(temporary_path);
    delete[] temporary_path;
    replaced_paths[slot].clear();
}

// A handler may run amid the others' calls: it only unlinks, and leaves the
// paths to the process's end.
void remove_temporary_outputs() {
    for (std::atomic<char*>& temporary_path : temporary_paths)
        if (char* const path = temporary_path.exchange(nullptr)) ::unlink(path);
}

void remove_temporary_output_on_signals() {
    for (const int signal : ENDING_SIGNALS) {
        struct sigaction previous;
        // An ignored signal stays ignored, as nohup asks.
        if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = on_ending_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace support
