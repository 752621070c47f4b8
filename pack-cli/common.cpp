#include "pack-cli/common.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace sorvane::pack_cli {

namespace {

bool stdout_reported = false;

// The signals that end a run early on a user's or a system's request.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The file the handler removes, or null. Only changed with the signals
// blocked, so the handler never sees it half-written.
std::string doomed_storage;
const char* volatile doomed = nullptr;

extern "C" void remove_and_end(int signal_number) {
    const char* path = doomed;
    if (path != nullptr) unlink(path);
    // Ends the process by the same signal, once the handler returns and it
    // is unblocked: the parent sees how it ended.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

sigset_t ending_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : ENDING_SIGNALS) sigaddset(&set, s);
    return set;
}

void install_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int s : ENDING_SIGNALS) {
        struct sigaction old;
        if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_and_end;
        action.sa_mask = ending_set();
        sigaction(s, &action, nullptr);
    }
}

}  // namespace

void complain(const std::string& what) {
    std::string line = what;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at)) {
        line.replace(at, 1, "; ");
    }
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

int make_temp_file(std::string& path) {
    const sigset_t set = ending_set();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);
    install_handlers();
    const int fd = mkstemp(path.data());
    const int error = errno;
    if (fd >= 0) {
        doomed_storage = path;
        doomed = doomed_storage.c_str();
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return fd;
}

void keep_on_signal() {
    const sigset_t set = ending_set();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);
    doomed = nullptr;
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

std::filesystem::path self_path() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self;
}

}  // namespace sorvane::pack_cli
