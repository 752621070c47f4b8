// SPDX-License-Identifier: MIT
// The trial run outside the device sandbox: opens the package and the
// --keep directory, keeps standard input (or a package that is no regular
// file) in a temporary file, starts sandbox/sandbox.sh running
// `sorvane-pack sandboxed-try` with both as open descriptors, waits, and
// maps the inside's exit status (see trial.h). A signal that would end this
// process ends the sandbox and everything under it first.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pack/descriptors.h"
#include "pack/trial/relisting.h"
#include "pack/trial/trial.h"

namespace sorvane::pack {

namespace {

namespace fs = std::filesystem;

// Where the package and the --keep directory reach the sandbox.
constexpr int PACKAGE_FD = 3;
constexpr int KEEP_FD = 4;

// An open descriptor that is closed when it goes.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// The PATH of a sandbox run from inside another one (as the test suites
// do): without the outer sandbox's bin dir, whose stub facmode would stand
// where the new sandbox puts its own.
std::string path_without(const std::string& path, const std::string& dir) {
    std::string out;
    std::stringstream in(path);
    for (std::string entry; std::getline(in, entry, ':');) {
        if (entry == dir) continue;
        if (!out.empty()) out += ':';
        out += entry;
    }
    return out;
}

// A package or standard input, open, and whether it is to be kept in a
// temporary file before the tool reads it.
struct OpenPackage {
    Descriptor fd;
    bool spool = false;  // not a regular file: read once, to its end, here
};

// The package by its path; a directory is refused here, as it would be
// read as an empty package. A FIFO's open waits for a writer.
Result<OpenPackage> open_package(const std::string& path) {
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.is_open() || fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return Error("cannot open " + path + ": " +
                     (!fd.is_open() ? std::strerror(errno) : "a directory"));
    }
    const bool regular = S_ISREG(st.st_mode);
    return OpenPackage{std::move(fd), !regular};
}

// What `from` is open on (standard input, or the package called `what`),
// read once to its end into a private temporary file in $TMPDIR (or /tmp):
// a second reader of a pipe would find nothing. The file is unlinked as
// soon as it is made, with SIGINT, SIGTERM and SIGHUP held off until then,
// so nothing is ever left behind; the descriptor keeps it for as long as
// the run needs it.
Result<Descriptor> spool(int from, const std::string& what) {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    std::string name = dir + "/sorvane-pack-try.XXXXXX";
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, &old);
    Descriptor fd(mkostemp(name.data(), O_CLOEXEC));
    const int made_errno = errno;
    if (fd.is_open()) unlink(name.c_str());
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!fd.is_open()) {
        return Error("cannot make a temporary file in " + dir + " for " + what + ": " +
                     std::strerror(made_errno));
    }
    const Status copied = copy_fd(from, fd.get(), "cannot read " + what,
                                  "cannot keep " + what + " in a temporary file in " + dir);
    if (!copied) return copied.error();
    return fd;
}

// The --keep directory: made when missing, opened, and refused unless empty
// (a copy over older files would mix two runs).
Result<Descriptor> open_keep_directory(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("cannot make --keep directory " + dir + ": " + ec.message());
    Descriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) {
        return Error("cannot open --keep directory " + dir + ": " + std::strerror(errno));
    }
    if (fs::directory_iterator(dir, ec) != fs::directory_iterator() || ec) {
        return Error(ec ? "cannot read --keep directory " + dir + ": " + ec.message()
                        : "--keep directory " + dir + " is not empty; give a new or empty one");
    }
    return fd;
}

// ------------------------------------------------------------ signals

// The inside, once started, and the first ending signal that came. The
// handler kills the inside at once; the wait that follows sees it end.
volatile sig_atomic_t inside_pid = 0;
volatile sig_atomic_t ending_signal = 0;

void end_inside(int sig) {
    if (ending_signal == 0) ending_signal = sig;
    if (inside_pid > 0) kill(inside_pid, SIGKILL);
}

// The signals whose default action ends a process and that come from
// outside it. Those a fault raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS,
// SIGTRAP, SIGABRT) cannot be caught and carried on from; should one end
// this process, the children's death signal ends them.
std::vector<int> ending_signals() {
    std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                                SIGALRM,   SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                                SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
    return signals;
}

// While it lives, end_inside() catches the ending signals that were not
// ignored, held off until the inside's pid is known (so that none comes
// between the fork and then). The child gets them back as they were
// before it executes anything.
class EndingSignals {
  public:
    EndingSignals() {
        sigset_t held;
        sigemptyset(&held);
        struct sigaction catching = {};
        catching.sa_handler = end_inside;
        sigemptyset(&catching.sa_mask);
        for (const int sig : ending_signals()) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
            sigaddset(&catching.sa_mask, sig);
            sigaddset(&held, sig);
        }
        ending_signal = 0;
        inside_pid = 0;
        sigprocmask(SIG_BLOCK, &held, &mask_);
        for (const int sig : ending_signals()) {
            struct sigaction old;
            if (sigismember(&held, sig) != 1 || sigaction(sig, &catching, &old) != 0) continue;
            caught_.push_back({sig, old});
        }
    }
    ~EndingSignals() {
        for (const auto& [sig, old] : caught_) sigaction(sig, &old, nullptr);
        inside_pid = 0;
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    // In the parent: the inside is `pid` (or none, when it did not start);
    // a signal held off until now comes now.
    void started(pid_t pid) {
        inside_pid = pid;
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    // In the child, before it executes: the dispositions and mask it had.
    void restore_in_child() const {
        for (const auto& [sig, old] : caught_) sigaction(sig, &old, nullptr);
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }

  private:
    sigset_t mask_;
    std::vector<std::pair<int, struct sigaction>> caught_;
};

// Kills every child of this process: the processes of the sandbox that it
// inherited, as their reaper, when their own parents died.
void kill_children() {
    const pid_t self = getpid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "PID (COMM) STATE PPID ...": COMM may hold anything, ')' too.
        const size_t close_paren = line.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(line.substr(close_paren + 1));
        std::string state;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == self) kill(std::stoi(name), SIGKILL);
    }
}

// After the inside was killed: every process that was under it comes to
// this one (its reaper) as its parent dies, each with its death signal or
// killed here, and is reaped, until none is left. The poll only sees to a
// process that came after the last look.
void end_descendants() {
    for (;;) {
        int status = 0;
        const pid_t reaped = waitpid(-1, &status, WNOHANG);
        if (reaped > 0) continue;
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped < 0) return;  // ECHILD: nothing is left
        kill_children();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The command line of the sandbox running the inside.
std::vector<std::string> sandbox_words(const TryRequest& request, const Device& device, bool keep) {
    std::vector<std::string> words = {request.sandbox, request.self, "sandboxed-try",
                                      "--tool",        request.tool, "--name",
                                      request.package, "--fd",       std::to_string(PACKAGE_FD)};
    if (request.package == "-") words.push_back("--stdin");
    if (device.installed) words.insert(words.end(), {"--installed", *device.installed});
    if (device.own_version) words.push_back("--own-version");
    if (device.factory) words.push_back("--factory");
    for (const std::string& dir : device.directories) {
        words.insert(words.end(), {"--mkdir", dir});
    }
    if (device.ramdisk_size) {
        words.insert(words.end(), {"--ramdisk-size", std::to_string(*device.ramdisk_size)});
    }
    if (keep) {
        words.insert(words.end(),
                     {"--keep-fd", std::to_string(KEEP_FD), "--keep-name", request.keep});
    }
    return words;
}

}  // namespace

Result<TrialOutcome> try_package(const TryRequest& request) {
    const bool on_stdin = request.package == "-";
    Descriptor package;
    bool spooled_path = false;
    if (!on_stdin) {
        Result<OpenPackage> opened = open_package(request.package);
        if (!opened) return opened.error();
        package = std::move(opened->fd);
        spooled_path = opened->spool;
    }
    // The --keep directory before standard input, which may be long.
    Descriptor keep;
    if (!request.keep.empty()) {
        Result<Descriptor> opened = open_keep_directory(request.keep);
        if (!opened) return opened.error();
        keep = std::move(*opened);
    }
    if (on_stdin || spooled_path) {
        Result<Descriptor> spooled =
            on_stdin ? spool(0, "standard input") : spool(package.get(), request.package);
        if (!spooled) return spooled.error();
        package = std::move(*spooled);
    }

    Device device = request.device;
    if (!request.installed_given) {
        // A device that already runs the package's own firmware.
        if (const std::optional<ListOutcome> listed = list_reopened(package.get())) {
            device.installed = listed->firmware_version;
            device.own_version = device.installed.has_value();
        }
    }

    const std::vector<std::string> words = sandbox_words(request, device, keep.is_open());
    // What the sandbox's processes leave when their parents die comes here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    EndingSignals signals;
    const Result<Child> child = start_child(words, [&] {
        signals.restore_in_child();
        // Out of the way first, so that neither lands on the other's number.
        const int package_high = fcntl(package.get(), F_DUPFD_CLOEXEC, 10);
        const int keep_high = keep.is_open() ? fcntl(keep.get(), F_DUPFD_CLOEXEC, 10) : -1;
        if (package_high < 0 || dup2(package_high, PACKAGE_FD) < 0) return false;
        if (keep.is_open() && (keep_high < 0 || dup2(keep_high, KEEP_FD) < 0)) return false;
        if (const char* state = std::getenv("SORVANE_SANDBOX")) {
            const char* path = std::getenv("PATH");
            const std::string cleaned =
                path_without(path != nullptr ? path : "", std::string(state) + "/bin");
            setenv("PATH", cleaned.c_str(), 1);
            unsetenv("SORVANE_SANDBOX");
        }
        setenv("SORVANE_SANDBOX_CALLER", "sorvane-pack", 1);  // its messages' prefix
        return true;
    });
    signals.started(child ? child->pid : 0);
    package.reset();
    keep.reset();
    if (!child) {
        if (ending_signal != 0) return TrialOutcome{TrialEnd::signalled, ending_signal};
        return child.error();
    }

    std::vector<std::string> messages;
    if (child->exec_error != 0) {
        messages.push_back("cannot run " + request.sandbox + ": " +
                           std::strerror(child->exec_error));
    }
    const int status = wait_for(child->pid);
    if (ending_signal != 0) {
        end_descendants();
        return TrialOutcome{TrialEnd::signalled, ending_signal};
    }
    if (status >= 0 && WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
            case SANDBOXED_ACCEPTED:
                return TrialOutcome{TrialEnd::accepted};
            case SANDBOXED_REFUSED:
            case SANDBOXED_OUTPUT_FAILED:
            case SANDBOXED_KEEP_FAILED:
            case SANDBOXED_UNSET:
                return TrialOutcome{TrialEnd::not_accepted};  // the inside said why
            default:
                break;
        }
        messages.push_back("the device sandbox did not run the tool (" + request.sandbox +
                           " exited with " + std::to_string(WEXITSTATUS(status)) +
                           "); it needs root or unprivileged user namespaces");
    } else if (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) {
        return TrialOutcome{TrialEnd::closed_pipe};
    } else {
        messages.push_back("the device sandbox ended abnormally");
    }
    return Error(std::move(messages));
}

}  // namespace sorvane::pack
