// SPDX-License-Identifier: MIT
#include "pack-cli/common.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "pack/text.h"

namespace sorvane::pack_cli {

namespace {

bool stdout_reported = false;

// The signals whose default action ends the process, besides SIGKILL and
// SIGSTOP, which cannot be caught; the real-time signals come on top.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The file the handler removes, or null. Only changed with the signals
// held, and a lock-free pointer, so the handler (on any thread) sees a
// whole one.
std::string doomed_storage;
std::atomic<const char*> doomed{nullptr};
std::atomic<int> doomed_dir{AT_FDCWD};  // the folder `doomed` is relative to

// The process group to end first, or -1.
std::atomic<pid_t> doomed_group{-1};

extern "C" void remove_and_end(int signal_number) {
    const pid_t group = doomed_group.load();
    if (group > 0) {
        kill(-group, signal_number);
        kill(-group, SIGCONT);  // a stopped member acts on it too
        int status;
        while (waitpid(group, &status, 0) < 0 && errno == EINTR) {
        }
    }
    const char* path = doomed.load();
    if (path != nullptr) unlinkat(doomed_dir.load(), path, 0);
    // Ends the process by the same signal, once the handler returns and it
    // is unblocked: the parent sees how it ended.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

sigset_t ending_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : ENDING_SIGNALS) sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
    return set;
}

void install(int s) {
    struct sigaction old;
    // Only over the default action: an ignored signal stays ignored, and a
    // handler of the runtime's (a sanitizer's, on SIGSEGV) stays in place.
    if (sigaction(s, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    action.sa_mask = ending_set();
    sigaction(s, &action, nullptr);
}

void install_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int s : ENDING_SIGNALS) install(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) install(s);
}

}  // namespace

void complain(const std::string& what) {
    std::string line = what;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at)) {
        line.replace(at, 1, "; ");
    }
    // Names in messages are shown by their makers; this catches any byte of
    // a path or argument that got in raw, and leaves shown text as it is.
    line = pack::shown(line, pack::Quotes::none);
    std::fprintf(stderr, "sorvane-pack: %s\n", line.c_str());
}

int complain_usage(const std::string& command, const std::string& what) {
    complain(command + ": " + what + " (sorvane-pack " + command + " --help)");
    return EXIT_USAGE;
}

void complain_stdout(int error) {
    if (stdout_reported) return;
    stdout_reported = true;
    complain(error != 0 ? std::string("cannot write standard output: ") + std::strerror(error)
                        : std::string("cannot write standard output"));
}

int finish_stdout(int status, int failed) {
    if (stdout_reported) return status;
    errno = 0;
    if (std::fflush(stdout) != 0) {
        complain_stdout(errno);
        return failed;
    }
    if (std::ferror(stdout) != 0) {  // an earlier flush failed; its errno is gone
        complain_stdout(0);
        return failed;
    }
    return status;
}

EndingSignalsHeld::EndingSignalsHeld() {
    const sigset_t set = ending_set();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

EndingSignalsHeld::~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void end_group_on_signal(pid_t group) {
    if (group > 0) install_handlers();
    doomed_group.store(group > 0 ? group : -1);
}

void remove_on_signal(const std::string& path) { remove_on_signal_at(AT_FDCWD, path); }

void remove_on_signal_at(int dir_fd, const std::string& name) {
    doomed.store(nullptr);
    if (dir_fd == -1 || name.empty()) return;
    install_handlers();
    doomed_dir.store(dir_fd);
    doomed_storage = name;
    doomed.store(doomed_storage.c_str());
}

std::filesystem::path self_path() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
}

std::FILE* open_package(const std::string& package) {
    if (package == "-") return stdin;
    std::error_code ec;
    if (std::filesystem::is_directory(package, ec)) {
        // fopen opens a directory; its first read fails.
        errno = EISDIR;
        return nullptr;
    }
    return std::fopen(package.c_str(), "rb");
}

}  // namespace sorvane::pack_cli
