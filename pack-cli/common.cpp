// SPDX-License-Identifier: MIT
// What the commands share: complaints in one line each, the check of
// standard output, the removal of unfinished outputs on a signal.
#include "pack-cli/common.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "pack/fault_text.h"
#include "pack/text.h"

namespace sorvane::pack_cli {

namespace {

bool stdout_reported = false;
int stdout_error = 0;  // errno of the first failed write to standard output

// Standard output's writes, as keep_stdout_errors() makes them: every byte
// to descriptor 1 (a closed pipe ends the process by SIGPIPE, as before),
// and the first failure's errno kept.
ssize_t write_stdout(void*, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(STDOUT_FILENO, data + done, n - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (stdout_error == 0) stdout_error = put < 0 ? errno : EIO;
            errno = stdout_error;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(done);
}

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

void complain_refusal(const std::string& package, const pack::ListFault& fault) {
    complain((package == "-" ? std::string("standard input") : pack::shown(package)) + ": offset " +
             std::to_string(fault.offset) + ": " + pack::describe(fault));
}

int complain_usage(const std::string& command, const std::string& what) {
    complain(command + ": " + what + " (sorvane-pack " + command + " --help)");
    return EXIT_USAGE;
}

void keep_stdout_errors() {
    cookie_io_functions_t io{};
    io.write = write_stdout;
    std::FILE* kept = fopencookie(nullptr, "w", io);
    if (kept == nullptr) return;  // the C library's own stream stays
    // Line by line to a terminal, in blocks elsewhere, as stdout itself.
    setvbuf(kept, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = kept;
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
        complain_stdout(stdout_error != 0 ? stdout_error : errno);
        return failed;
    }
    if (std::ferror(stdout) != 0) {  // an earlier flush failed
        complain_stdout(stdout_error);
        return failed;
    }
    return status;
}

EndingSignalsHeld::EndingSignalsHeld() {
    const sigset_t set = ending_set();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

EndingSignalsHeld::~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

pack::Result<WholeOutput> WholeOutput::open(const std::string& path) {
    const EndingSignalsHeld held;
    pack::Result<pack::OutputFile> opened = pack::OutputFile::open(path);
    if (!opened) return opened.error();
    WholeOutput output;
    output.file_.emplace(std::move(*opened));
    remove_on_signal(output.file_->temporary_name());
    return output;
}

WholeOutput::WholeOutput(WholeOutput&& other) noexcept : file_(std::move(other.file_)) {
    other.file_.reset();
}

pack::Status WholeOutput::close(pack::Status status, const std::function<bool()>& ready) {
    if (const pack::Status finished = file_->finish(); status && !finished) status = finished;
    if (status && ready && !ready()) status = pack::Error("not put in place");
    const EndingSignalsHeld held;
    if (status) {
        if (const pack::Status committed = file_->commit(); !committed) status = committed;
    }
    drop();
    return status;
}

void WholeOutput::drop() {
    if (!file_) return;
    const EndingSignalsHeld held;
    file_->discard();
    file_.reset();
    remove_on_signal("");
}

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

bool is_terminal(const std::string& output) {
    if (output == "-") return isatty(STDOUT_FILENO) != 0;
    struct stat st;
    // Only a character device is opened to ask: a FIFO or a file never is.
    if (::stat(output.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const int fd = ::open(output.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool terminal = isatty(fd) != 0;
    ::close(fd);
    return terminal;
}

std::string terminal_refusal(const std::string& output) {
    if (output == "-") return "refusing to write a package to a terminal; redirect standard output";
    return "refusing to write a package to a terminal: " + pack::shown(output) +
           " is one; redirect standard output or give a file";
}

std::optional<std::string> public_key_given(const std::string& path, const std::string& option) {
    // The first bytes tell; a key file is small.
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return std::nullopt;  // said where the key is read
    char head[4096];
    const size_t got = std::fread(head, 1, sizeof head, in);
    std::fclose(in);
    const std::string text(head, got);
    const bool pem = text.find("-----BEGIN PUBLIC KEY-----") != std::string::npos &&
                     text.find("PRIVATE KEY-----") == std::string::npos;
    const bool ssh = text.rfind("ssh-ed25519 ", 0) == 0;
    if (!pem && !ssh) return std::nullopt;
    return pack::shown(path) + " is a public key; " + option +
           " takes the private key that signs (PEM, as openssl genpkey writes one); with only "
           "the public key, " +
           (option == "--sign" ? "create the package unsigned and sign it with sorvane-pack "
                                 "sign --public-key, through --sign-command or in two steps"
                               : "sign through --sign-command or in two steps (--public-key)");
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
