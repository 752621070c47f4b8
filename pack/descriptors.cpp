// SPDX-License-Identifier: MIT
// Descriptor helpers of the trial run and of `sign`'s signer (see descriptors.h).
#include "pack/descriptors.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sorvane::pack {

namespace {

constexpr size_t COPY_CHUNK = 64 * 1024;

// The exec-failure pipe is moved to this number or above, out of the way of
// the descriptors a child's set-up gives out (0 to 4).
constexpr int CHILD_PIPE_MIN_FD = 10;

// `fd` moved to CHILD_PIPE_MIN_FD or above, close-on-exec; -1 when that fails.
int moved_up(int fd) {
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, CHILD_PIPE_MIN_FD);
    close(fd);
    return high;
}

}  // namespace

int reopen(int fd) {
    return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
}

bool write_all(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, data, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

Status copy_fd(int from, int to, const std::string& reading, const std::string& writing) {
    std::vector<uint8_t> block(COPY_CHUNK);
    for (;;) {
        const ssize_t got = read(from, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error(reading + ": " + std::strerror(errno));
        }
        if (got == 0) return {};
        if (!write_all(to, block.data(), static_cast<size_t>(got))) {
            return Error(writing + ": " + std::strerror(errno));
        }
    }
}

Result<Child> start_child(const std::vector<std::string>& argv,
                          const std::function<bool()>& prepare) {
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);

    // Untested failures: a process out of descriptors fails here.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
    const int from_child = moved_up(ends[0]);
    const int to_parent = moved_up(ends[1]);
    if (from_child < 0 || to_parent < 0) {
        const int e = errno;
        if (from_child >= 0) close(from_child);
        if (to_parent >= 0) close(to_parent);
        return Error(std::string("pipe: ") + std::strerror(e));
    }

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(from_child);
        // Dies with the parent, even one that ended before this was set.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        if (!prepare()) _exit(127);
        execv(words[0], words.data());
        const int e = errno;
        (void)!write(to_parent, &e, sizeof e);
        _exit(127);
    }
    const int fork_error = errno;
    close(to_parent);
    if (pid < 0) {
        close(from_child);
        return Error(std::string("fork: ") + std::strerror(fork_error));
    }
    // Nothing arrives when the exec succeeds: the pipe closes with it.
    Child child;
    child.pid = pid;
    int e = 0;
    ssize_t got;
    while ((got = read(from_child, &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof e)) child.exec_error = e;
    close(from_child);
    return child;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace sorvane::pack
