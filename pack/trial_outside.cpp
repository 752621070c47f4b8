// The trial run outside the device sandbox: opens the package and the
// --keep directory, keeps standard input in a temporary file, starts
// sandbox/sandbox.sh running `sorvane-pack sandboxed-try` with both as open
// descriptors, waits, and maps the inside's exit status (see trial.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "pack/descriptors.h"
#include "pack/trial.h"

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

// The package by its path; a directory is refused here, as it would be
// read as an empty package.
Result<Descriptor> open_package(const std::string& path) {
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.is_open() || fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return Error("cannot open " + path + ": " +
                     (!fd.is_open() ? std::strerror(errno) : "a directory"));
    }
    return fd;
}

// Standard input, read once into a private temporary file in $TMPDIR (or
// /tmp). The file is unlinked as soon as it is made, with SIGINT, SIGTERM
// and SIGHUP held off until then, so nothing is ever left behind; the
// descriptor keeps it for as long as the run needs it.
Result<Descriptor> spool_standard_input() {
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
        return Error("cannot make a temporary file in " + dir +
                     " for standard input: " + std::strerror(made_errno));
    }
    const Status copied = copy_fd(0, fd.get(), "cannot read standard input",
                                  "cannot keep standard input in a temporary file in " + dir);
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

Result<TrialEnd> try_package(const TryRequest& request) {
    const bool on_stdin = request.package == "-";
    Descriptor package;
    if (!on_stdin) {
        Result<Descriptor> opened = open_package(request.package);
        if (!opened) return opened.error();
        package = std::move(*opened);
    }
    // The --keep directory before standard input, which may be long.
    Descriptor keep;
    if (!request.keep.empty()) {
        Result<Descriptor> opened = open_keep_directory(request.keep);
        if (!opened) return opened.error();
        keep = std::move(*opened);
    }
    if (on_stdin) {
        Result<Descriptor> spooled = spool_standard_input();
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
    const Result<Child> child = start_child(words, [&] {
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
    package.reset();
    keep.reset();
    if (!child) return child.error();

    std::vector<std::string> messages;
    if (child->exec_error != 0) {
        messages.push_back("cannot run " + request.sandbox + ": " +
                           std::strerror(child->exec_error));
    }
    const int status = wait_for(child->pid);
    if (status >= 0 && WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
            case SANDBOXED_ACCEPTED:
                return TrialEnd::accepted;
            case SANDBOXED_REFUSED:
            case SANDBOXED_OUTPUT_FAILED:
            case SANDBOXED_KEEP_FAILED:
            case SANDBOXED_UNSET:
                return TrialEnd::not_accepted;  // the inside said why
            default:
                break;
        }
        messages.push_back("the device sandbox did not run the tool (" + request.sandbox +
                           " exited with " + std::to_string(WEXITSTATUS(status)) +
                           "); it needs root or unprivileged user namespaces");
    } else if (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) {
        return TrialEnd::closed_pipe;
    } else {
        messages.push_back("the device sandbox ended abnormally");
    }
    return Error(std::move(messages));
}

}  // namespace sorvane::pack
