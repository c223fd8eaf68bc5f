#pragma once
// Runs a program as a child process and captures what it prints, so the
// end-to-end tests can check the built binary exactly as a user would run it.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

struct RunResult {
    int exit_status = -1;  // the exit status, or -1 when the child was killed by a signal
    std::string out;
    std::string err;
};

// Runs `program` (looked up on PATH when it has no slash) with `args`; `input`
// is fed to its standard input through a pipe. Standard output and standard
// error are read through pipes until the child closes them; standard error
// through a pseudo-terminal instead, raw (no line end translated), when
// `error_to_terminal`, `terminal_columns` wide (0: no width told). A root
// test may run the program as another user (`as_user`), for whom
// permissions count.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input = "", int as_user = -1, bool error_to_terminal = false,
                             unsigned short terminal_columns = 0) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    termios raw{};
    ::cfmakeraw(&raw);
    winsize window{};
    window.ws_row = 24;
    window.ws_col = terminal_columns;
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 ||
        (error_to_terminal
             ? ::openpty(&err_pipe[0], &err_pipe[1], nullptr, &raw, terminal_columns != 0 ? &window : nullptr)
             : ::pipe(err_pipe)) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // An ignored SIGPIPE would survive exec; the binary must see the default.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        if (as_user >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(as_user)) != 0 ||
                             ::setuid(static_cast<uid_t>(as_user)) != 0))
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    // The child may stop reading early; a write to its closed stdin must not kill the test.
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    RunResult result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in_fd >= 0 && fds[0].revents != 0) {
            const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN) || written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        for (int i : {1, 2}) {
            int& fd = i == 1 ? out_fd : err_fd;
            if (fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 1 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Whether a command of that name is on PATH.
inline bool have_command(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the built vantrel binary.
inline RunResult run_vantrel(const std::vector<std::string>& args, const std::string& input = "", int as_user = -1) {
    return run_program(VANTREL_BINARY, args, input, as_user);
}

// Runs the built vantrel binary with its standard error on a terminal.
inline RunResult run_vantrel_at_terminal(const std::vector<std::string>& args) {
    return run_program(VANTREL_BINARY, args, "", -1, true);
}
