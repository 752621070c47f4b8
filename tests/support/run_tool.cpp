// SPDX-License-Identifier: MIT
// Starting a process for a case: its streams through files, its signals,
// environment and emulator, and its ending.
#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/sandbox.h"

namespace {

std::string unique_temp(const std::string& what) {
    static int counter = 0;
    return sandbox::temp_path("run." + std::to_string(getpid()) + "." + std::to_string(++counter) +
                              "." + what);
}

int open_or_throw(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("run_tool: cannot open " + path + ": " + std::strerror(errno));
    }
    return fd;
}

// Puts descriptor FROM at TO, open across exec. When they are the same, dup2
// would leave the close-on-exec flag set, so it is cleared instead.
bool move_fd(int from, int to) {
    if (from == to) {
        return fcntl(to, F_SETFD, 0) == 0;
    }
    return dup2(from, to) == to;
}

// In the child: the standard descriptors, signals and environment of LAUNCH,
// then the exec. Only returns by _exit.
[[noreturn]] void exec_child(const Launch& launch, std::vector<char*>& argv, int in_fd, int out_fd,
                             int err_fd) {
    if (!move_fd(in_fd, 0) || !move_fd(out_fd, 1) || !move_fd(err_fd, 2)) {
        _exit(127);
    }
    // The ending signals at their defaults whatever this process has, and
    // SIGPIPE as the launch asks.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
    std::signal(SIGPIPE, launch.sigpipe == Launch::Sigpipe::ignored ? SIG_IGN : SIG_DFL);
    sigset_t mask;
    sigemptyset(&mask);
    if (launch.sigpipe == Launch::Sigpipe::blocked) sigaddset(&mask, SIGPIPE);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    for (const auto& [name, value] : launch.env) setenv(name.c_str(), value.c_str(), 1);
    execvp(argv[0], argv.data());
    const char* parts[] = {"run_tool: cannot run ", argv[0], ": ", std::strerror(errno), "\n"};
    for (const char* part : parts) {
        if (write(2, part, std::strlen(part)) < 0) {
            break;
        }
    }
    _exit(127);
}

}  // namespace

Child::Child(const Launch& launch)
    : out_(launch.out), capture_err_(launch.capture_err), feed_(launch.feed) {
    if (launch.words.empty()) throw std::invalid_argument("run_tool: no command line");
    std::vector<std::string> words = launch.words;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // Output goes to files rather than pipes: nothing can block, and a child
    // the tool leaves behind cannot hold the run open.
    int in_fd = launch.stdin_fd;
    if (in_fd < 0) {
        std::string in = launch.stdin_path;
        if (launch.stdin_bytes) {
            in = in_path_ = unique_temp("in");
            sandbox::write_file(in_path_, *launch.stdin_bytes);
        }
        in_fd = open_or_throw(in, O_RDONLY);
    }
    int out_fd = -1;
    switch (out_) {
        case Launch::Out::capture:
            out_path_ = unique_temp("out");
            out_fd = open_or_throw(out_path_, O_WRONLY | O_CREAT | O_TRUNC);
            break;
        case Launch::Out::full:
            out_fd = open_or_throw("/dev/full", O_WRONLY);
            break;
        case Launch::Out::closed_pipe: {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) {
                throw std::runtime_error(std::string("run_tool: pipe: ") + std::strerror(errno));
            }
            // Closed before the fork: no process holds the read end at any
            // moment, so even the child's first write finds no reader.
            close(fds[0]);
            out_fd = fds[1];
            break;
        }
        case Launch::Out::append:
            out_fd = open_or_throw(launch.append_to, O_WRONLY | O_APPEND);
            break;
        case Launch::Out::discard:
            out_fd = open_or_throw("/dev/null", O_WRONLY);
            break;
    }
    if (capture_err_) err_path_ = unique_temp("err");
    const int err_fd = capture_err_ ? open_or_throw(err_path_, O_WRONLY | O_CREAT | O_TRUNC)
                                    : open_or_throw("/dev/null", O_WRONLY);

    pid_ = fork();
    if (pid_ == 0) {
        exec_child(launch, argv, in_fd, out_fd, err_fd);
    }
    const int fork_errno = errno;
    if (launch.stdin_fd < 0) close(in_fd);
    close(out_fd);
    close(err_fd);
    if (pid_ < 0) {
        throw std::runtime_error(std::string("run_tool: fork: ") + std::strerror(fork_errno));
    }
}

Child::~Child() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &wstatus_, 0) < 0 && errno == EINTR) {
        }
    }
    for (const std::string* path : {&in_path_, &out_path_, &err_path_}) {
        if (!path->empty()) unlink(path->c_str());
    }
}

bool Child::signal(int sig) const { return kill(pid_, sig) == 0; }

void Child::reap(int wstatus) {
    ended_ = true;
    wstatus_ = wstatus;
}

bool Child::running() {
    if (ended_) return false;
    int wstatus = 0;
    const pid_t got = waitpid(pid_, &wstatus, WNOHANG);
    if (got == pid_) {
        reap(wstatus);
        return false;
    }
    return true;
}

ToolRun Child::wait() {
    if (feed_) {
        const std::function<void()> feed = std::move(feed_);
        feed_ = nullptr;
        feed();
    }
    while (!ended_) {
        int wstatus = 0;
        if (waitpid(pid_, &wstatus, 0) == pid_) {
            reap(wstatus);
        } else if (errno != EINTR) {
            throw std::runtime_error(std::string("run_tool: waitpid: ") + std::strerror(errno));
        }
    }
    ToolRun run{0, false, "", ""};
    if (!out_path_.empty()) run.out = sandbox::read_file(out_path_);
    if (!err_path_.empty()) run.err = sandbox::read_file(err_path_);
    if (WIFSIGNALED(wstatus_)) {
        run.status = 128 + WTERMSIG(wstatus_);
        run.signalled = true;
    } else {
        run.status = WEXITSTATUS(wstatus_);
    }
    return run;
}

ToolRun run(const Launch& launch) { return Child(launch).wait(); }

std::vector<std::string> tool_command(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    if (const char* emulator = std::getenv("SORVANE_EMULATOR")) {
        std::istringstream in(emulator);
        for (std::string word; in >> word;) {
            words.push_back(word);
        }
    }
    const char* tool = std::getenv("SORVANE_TOOL");
    if (tool == nullptr || *tool == '\0') {
        throw std::runtime_error("run_tool: SORVANE_TOOL is not set");
    }
    words.push_back(tool);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

std::vector<std::string> pack_command(const std::vector<std::string>& args) {
    const char* pack = std::getenv("SORVANE_PACK");
    if (pack == nullptr || *pack == '\0') {
        throw std::runtime_error("run_tool: SORVANE_PACK is not set");
    }
    std::vector<std::string> words = {pack};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

ToolRun run_command(const std::vector<std::string>& words, int in_fd,
                    const std::function<void()>& feed) {
    Launch launch;
    launch.words = words;
    launch.stdin_fd = in_fd;
    launch.feed = feed;
    return run(launch);
}

ToolRun run_tool(const std::vector<std::string>& args, const std::string* stdin_data) {
    Launch launch;
    launch.words = tool_command(args);
    if (stdin_data != nullptr) launch.stdin_bytes = *stdin_data;
    return run(launch);
}

ToolRun run_package_file(const std::string& bytes) {
    const std::string path = unique_temp("pkg");
    sandbox::write_file(path, bytes);
    ToolRun run = run_tool({path});
    unlink(path.c_str());
    return run;
}

ToolRun run_package_stdin(const std::string& bytes) { return run_tool({"-"}, &bytes); }

namespace {

// Writes all of [data, data + n) to the blocking descriptor fd; false where
// the reader has gone.
bool write_all(int fd, const char* data, size_t n) {
    while (n != 0) {
        const ssize_t put = write(fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

ToolRun run_package_nonblocking(const std::string& bytes, size_t pause_at) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("run_tool: pipe2 failed");
    // The read end's open file is the tool's standard input; the write end
    // stays blocking.
    if (fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK) != 0) {
        throw std::runtime_error("run_tool: cannot make the pipe non-blocking");
    }
    // A tool that stops reading closes the pipe under the writer.
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    ToolRun run = run_command(tool_command({"-"}), fds[0], [&] {
        close(fds[0]);
        pause_at = std::min(pause_at, bytes.size());
        if (write_all(fds[1], bytes.data(), pause_at)) {
            // Until the pipe is empty: the tool's next read finds nothing.
            int queued = 0;
            for (int waited = 0; waited < 10000; ++waited) {
                if (ioctl(fds[1], FIONREAD, &queued) != 0 || queued == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            write_all(fds[1], bytes.data() + pause_at, bytes.size() - pause_at);
        }
        close(fds[1]);
    });
    sigaction(SIGPIPE, &saved, nullptr);
    return run;
}
