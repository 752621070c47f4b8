#include "pack/trial.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "pack/crc.h"
#include "pack/lister.h"
#include "pack/rules.h"
#include "pack/text.h"
#include "package/format.h"
#include "package/sections.h"
#include "sandbox/sandbox.h"

namespace sorvane::pack {

namespace {

namespace fs = std::filesystem;

// Where the package and the --keep directory reach the sandbox.
constexpr int PACKAGE_FD = 3;
constexpr int KEEP_FD = 4;

constexpr size_t COPY_CHUNK = 64 * 1024;

void complain(const std::string& what) { std::fprintf(stderr, "sorvane-pack: %s\n", what.c_str()); }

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

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void print_lines(const std::string& text, const char* prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) std::printf("%s%s\n", prefix, line.c_str());
    if (!text.empty() && text.back() != '\n') std::printf("%s(no newline at the end)\n", prefix);
}

std::optional<uint32_t> file_crc(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::vector<uint8_t> block(64 * 1024);
    uint32_t crc = 0;
    size_t got = 0;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
        crc = host_crc32(crc, block.data(), got);
    }
    bool bad = std::ferror(file) != 0;
    std::fclose(file);
    if (bad) return std::nullopt;
    return crc;
}

// A new open file description of what `fd` is open on, read from its
// start; works for an unlinked file too.
int reopen(int fd) {
    return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
}

// Writes all of `data`, retrying short and interrupted writes.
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

// Copies `from` to its end into `to`. Returns "" or, when a read or a write
// fails, `reading` or `writing` with errno's text.
std::string copy_fd(int from, int to, const std::string& reading, const std::string& writing) {
    std::vector<uint8_t> block(COPY_CHUNK);
    for (;;) {
        const ssize_t got = read(from, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return reading + ": " + std::strerror(errno);
        }
        if (got == 0) return "";
        if (!write_all(to, block.data(), static_cast<size_t>(got))) {
            return writing + ": " + std::strerror(errno);
        }
    }
}

// Standard input, read once into a private temporary file in $TMPDIR (or
// /tmp). The file is unlinked as soon as it is made, with SIGINT, SIGTERM
// and SIGHUP held off until then, so nothing is ever left behind; the
// descriptor keeps it for as long as the run needs it. -1 after a message.
int spool_standard_input() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    std::string name = dir + "/sorvane-pack-try.XXXXXX";
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, &old);
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    const int made_errno = errno;
    if (fd >= 0) unlink(name.c_str());
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) {
        complain("cannot make a temporary file in " + dir +
                 " for standard input: " + std::strerror(made_errno));
        return -1;
    }
    const std::string failed = copy_fd(0, fd, "cannot read standard input",
                                       "cannot keep standard input in a temporary file in " + dir);
    if (!failed.empty()) {
        complain(failed);
        close(fd);
        return -1;
    }
    return fd;
}

// The --keep directory: made when missing, opened, and refused unless empty
// (a copy over older files would mix two runs). -1 after a message.
int open_keep_directory(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        complain("cannot make --keep directory " + dir + ": " + ec.message());
        return -1;
    }
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        complain("cannot open --keep directory " + dir + ": " + std::strerror(errno));
        return -1;
    }
    if (fs::directory_iterator(dir, ec) != fs::directory_iterator() || ec) {
        complain(ec ? "cannot read --keep directory " + dir + ": " + ec.message()
                    : "--keep directory " + dir + " is not empty; give a new or empty one");
        close(fd);
        return -1;
    }
    return fd;
}

// Copies the RAM-disk's regular files into the --keep directory, under the
// same relative paths. Returns "" or what failed.
std::string keep_files(const std::vector<std::string>& names, int keep_fd,
                       const std::string& keep_name) {
    for (const std::string& name : names) {
        const std::string shown = keep_name + "/" + name;
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            const std::string dir = name.substr(0, slash);
            if (mkdirat(keep_fd, dir.c_str(), 0777) != 0 && errno != EEXIST) {
                return "cannot make " + keep_name + "/" + dir + ": " + std::strerror(errno);
            }
        }
        const std::string source = std::string(EXTRACT_DIR) + "/" + name;
        const int from = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (from < 0) return "cannot read " + source + ": " + std::strerror(errno);
        const int to = openat(keep_fd, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (to < 0) {
            const int e = errno;
            close(from);
            return "cannot write " + shown + ": " + std::strerror(e);
        }
        std::string failed = copy_fd(from, to, "cannot read " + source, "cannot write " + shown);
        close(from);
        if (close(to) != 0 && failed.empty()) {
            failed = "cannot write " + shown + ": " + std::strerror(errno);
        }
        if (!failed.empty()) return failed;
    }
    return "";
}

// The hints after an "Open output file fail": for every directory that the
// package's names need (the lister's model knows them) and the run did not
// make, a file that needs it and the --mkdir that makes it. A directory that
// the --mkdir of a deeper one makes as well is not named on its own.
std::vector<std::string> mkdir_hints(const ListOutcome& listed,
                                     const std::vector<std::string>& given) {
    std::set<std::string> made;
    for (const std::string& dir : given) {
        const std::string normalized = normalize_name(dir);
        made.insert(normalized);
        for (const std::string& up : directories_needed(normalized)) made.insert(up);
    }
    const auto under = [](const std::string& path, const std::string& dir) {
        return path.size() > dir.size() + 1 && path.compare(0, dir.size() + 1, dir + "/") == 0;
    };
    std::vector<std::string> hints;
    for (const std::string& dir : listed.directories) {
        if (made.count(dir) != 0) continue;
        const bool deeper_one_missing = std::any_of(
            listed.directories.begin(), listed.directories.end(),
            [&](const std::string& other) { return made.count(other) == 0 && under(other, dir); });
        if (deeper_one_missing) continue;
        // The first file (by name) in it; the model has every name it opened.
        const auto file = std::find_if(listed.files.begin(), listed.files.end(),
                                       [&](const LeftFile& f) { return under(f.name, dir); });
        const std::string who = file != listed.files.end()
                                    ? "the package's file " + in_quotes(file->name)
                                    : std::string("the package's names");
        hints.push_back("hint: " + who + " needs " + EXTRACT_DIR + "/" + dir + "; try --mkdir " +
                        dir);
    }
    return hints;
}

bool has_line(const std::string& text, const char* line) {
    std::istringstream in(text);
    for (std::string got; std::getline(in, got);) {
        if (got == line) return true;
    }
    return false;
}

}  // namespace

std::optional<uint64_t> parse_size(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || text.size() - digits > 1) return std::nullopt;
    int shift = 0;
    if (digits < text.size()) {
        switch (text[digits]) {
            case 'k':
            case 'K':
                shift = 10;
                break;
            case 'm':
            case 'M':
                shift = 20;
                break;
            case 'g':
            case 'G':
                shift = 30;
                break;
            default:
                return std::nullopt;
        }
    }
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

bool valid_ramdisk_directory(const std::string& dir) {
    return !dir.empty() && dir.front() != '/' && !has_parent_component(dir.c_str()) &&
           !normalize_name(dir).empty();
}

int try_package(const TryRequest& request) {
    int fd = -1;
    if (request.package != "-") {
        fd = open(request.package.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            complain("cannot open " + request.package + ": " +
                     (fd < 0 ? std::strerror(errno) : "a directory"));
            if (fd >= 0) close(fd);
            return 1;
        }
    }
    // The --keep directory before standard input, which may be long.
    int keep_fd = -1;
    if (!request.keep.empty()) {
        keep_fd = open_keep_directory(request.keep);
        if (keep_fd < 0) {
            if (fd >= 0) close(fd);
            return 1;
        }
    }
    if (request.package == "-") {
        fd = spool_standard_input();
        if (fd < 0) {
            if (keep_fd >= 0) close(keep_fd);
            return 1;
        }
    }

    Device device = request.device;
    if (!request.installed_given) {
        // A device that already runs the package's own firmware.
        const int again = reopen(fd);
        std::FILE* in = again >= 0 ? fdopen(again, "rb") : nullptr;
        if (in != nullptr) {
            device.installed = list_package(in, nullptr).firmware_version;
            device.own_version = device.installed.has_value();
            std::fclose(in);
        } else if (again >= 0) {
            close(again);
        }
    }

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
    if (keep_fd >= 0) {
        words.insert(words.end(),
                     {"--keep-fd", std::to_string(KEEP_FD), "--keep-name", request.keep});
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // Out of the way first, so that neither lands on the other's number.
        const int package = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        const int keep = keep_fd >= 0 ? fcntl(keep_fd, F_DUPFD_CLOEXEC, 10) : -1;
        if (package < 0 || dup2(package, PACKAGE_FD) < 0) _exit(127);
        if (keep_fd >= 0 && (keep < 0 || dup2(keep, KEEP_FD) < 0)) _exit(127);
        if (const char* state = std::getenv("SORVANE_SANDBOX")) {
            const char* path = std::getenv("PATH");
            std::string cleaned =
                path_without(path != nullptr ? path : "", std::string(state) + "/bin");
            setenv("PATH", cleaned.c_str(), 1);
            unsetenv("SORVANE_SANDBOX");
        }
        setenv("SORVANE_SANDBOX_CALLER", "sorvane-pack", 1);  // its messages' prefix
        execv(argv[0], argv.data());
        std::fprintf(stderr, "sorvane-pack: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    close(fd);
    if (keep_fd >= 0) close(keep_fd);
    if (pid < 0) {
        complain(std::string("fork: ") + std::strerror(errno));
        return 1;
    }
    const int status = wait_for(pid);
    if (status >= 0 && WIFEXITED(status)) {
        if (WEXITSTATUS(status) == SANDBOXED_ACCEPTED) return 0;
        if (WEXITSTATUS(status) == SANDBOXED_REFUSED) return 1;
        if (WEXITSTATUS(status) == SANDBOXED_OUTPUT_FAILED) return 1;  // it said so
        if (WEXITSTATUS(status) == SANDBOXED_KEEP_FAILED) return 1;
        if (WEXITSTATUS(status) == SANDBOXED_UNSET) return 1;
        complain("the device sandbox did not run the tool (" + request.sandbox + " exited with " +
                 std::to_string(WEXITSTATUS(status)) +
                 "); it needs root or unprivileged user namespaces");
    } else if (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) {
        // Standard output, shared with the inside, is a closed pipe: end the
        // same quiet way.
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    } else {
        complain("the device sandbox ended abnormally");
    }
    return 1;
}

int run_sandboxed(const SandboxedRun& run) {
    const std::string why = sandbox::why_outside();
    if (!why.empty()) {
        complain("refusing to set up a device outside the device sandbox (" + why + ")");
        return SANDBOXED_UNSET;
    }
    const Device& device = run.device;
    const std::string state = std::getenv("SORVANE_SANDBOX");
    const std::string ramdisk = EXTRACT_DIR;
    // The tool gets neither descriptor unless it reads the package by its path.
    if (run.keep_fd >= 0) fcntl(run.keep_fd, F_SETFD, FD_CLOEXEC);
    if (run.on_stdin) fcntl(run.package_fd, F_SETFD, FD_CLOEXEC);

    // The simulated device.
    std::error_code ec;
    fs::remove(VERSION_FILE, ec);
    try {
        if (device.installed) sandbox::set_installed_version(*device.installed + "\n");
        device.factory ? sandbox::set_probe_exit(0) : sandbox::set_probe_exit(1);
    } catch (const std::exception& e) {
        complain(e.what());
        return SANDBOXED_UNSET;
    }
    uint64_t ramdisk_bytes = 0;
    if (device.ramdisk_size) {
        struct statvfs vfs;
        try {
            if (*device.ramdisk_size > SIZE_MAX) throw std::runtime_error("too large a RAM-disk");
            sandbox::limit_ramdisk(static_cast<size_t>(*device.ramdisk_size));
        } catch (const std::exception& e) {
            complain(e.what());
            return SANDBOXED_UNSET;
        }
        // What the tmpfs made of it: whole pages.
        if (statvfs(ramdisk.c_str(), &vfs) == 0) {
            ramdisk_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        }
    }
    for (const std::string& dir : device.directories) {
        fs::create_directories(fs::path(ramdisk) / dir, ec);
        if (ec) {
            complain("cannot make " + ramdisk + "/" + dir + ": " + ec.message());
            return SANDBOXED_UNSET;
        }
    }

    if (device.installed) {
        std::printf(
            "device: %s holds %s%s\n", VERSION_FILE, in_quotes(*device.installed).c_str(),
            device.own_version ? " (the package's own version; --installed sets another)" : "");
    } else {
        std::printf("device: no %s%s\n", VERSION_FILE,
                    device.own_version ? "" : " (--installed VERSION gives it one)");
    }
    std::printf("device: %s (%s exits %d)\n", device.factory ? "factory mode" : "normal mode",
                FACTORY_PROBE_COMMAND, device.factory ? 0 : 1);
    if (device.ramdisk_size) {
        std::printf("device: %s is a tmpfs of %ju bytes\n", ramdisk.c_str(),
                    static_cast<uintmax_t>(ramdisk_bytes));
    }
    for (const std::string& dir : device.directories) {
        std::printf("device: directory %s/%s\n", ramdisk.c_str(), dir.c_str());
    }
    std::printf("$ %s %s\n", PROGRAM_NAME, run.shown_name.c_str());
    std::fflush(stdout);

    // The tool's output goes to files: nothing can block on a full pipe.
    const std::string out_path = state + "/tmp/try.out";
    const std::string err_path = state + "/tmp/try.err";
    fs::create_directories(state + "/tmp", ec);
    const std::string argument =
        run.on_stdin ? "-" : "/proc/self/fd/" + std::to_string(run.package_fd);
    std::vector<char*> argv = {const_cast<char*>(run.tool.c_str()),
                               const_cast<char*>(argument.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        close(out);
        close(err);
        // Standard input: the package from its start, as `sorvane - <PKG`, or nothing.
        int in = run.on_stdin ? reopen(run.package_fd) : open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0) _exit(127);
        close(in);
        execv(argv[0], argv.data());
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        complain(std::string("fork: ") + std::strerror(errno));
        return SANDBOXED_UNSET;
    }
    const int status = wait_for(pid);
    const std::string tool_out = sandbox::read_file(out_path);
    print_lines(tool_out, "  ");
    print_lines(sandbox::read_file(err_path), "  (stderr) ");
    fs::remove(out_path, ec);
    fs::remove(err_path, ec);

    bool accepted = false;
    if (status >= 0 && WIFEXITED(status)) {
        accepted = WEXITSTATUS(status) == 0;
        std::printf("exit status %d\n", WEXITSTATUS(status));
    } else if (status >= 0 && WIFSIGNALED(status)) {
        std::printf("ended by signal %d\n", WTERMSIG(status));
    } else {
        std::printf("no exit status\n");
    }

    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(ramdisk, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> names;
    std::printf("files in %s:%s\n", ramdisk.c_str(), files.empty() ? " none" : "");
    for (const fs::path& file : files) {
        std::string name = fs::relative(file, ramdisk).generic_string();
        names.push_back(name);
        std::uintmax_t size = fs::file_size(file, ec);
        std::optional<uint32_t> crc = file_crc(file);
        char crc_text[16] = "unreadable";
        if (crc) std::snprintf(crc_text, sizeof crc_text, "0x%08" PRIx32, *crc);
        // A CRC file is one short line: show it.
        std::string text;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".crc") == 0 && size <= 16) {
            text = "  holds " + in_quotes(sandbox::read_file(file.string()));
        }
        std::printf("  %-24s %10ju bytes  crc32 %s%s\n", name.c_str(), size, crc_text,
                    text.c_str());
    }

    bool kept = true;
    if (run.keep_fd >= 0) {
        std::fflush(stdout);
        const std::string failed = keep_files(names, run.keep_fd, run.keep_name);
        if (failed.empty()) {
            std::printf("kept %zu file%s in %s\n", names.size(), names.size() == 1 ? "" : "s",
                        run.keep_name.c_str());
        } else {
            complain(failed);
            kept = false;
        }
    }

    // A name in a directory the device lacks fails to open: say which
    // --mkdir would have made it, from the lister's model of the package.
    if (has_line(tool_out, MSG_OPEN_OUTPUT_FAIL)) {
        const int again = reopen(run.package_fd);
        std::FILE* in = again >= 0 ? fdopen(again, "rb") : nullptr;
        if (in != nullptr) {
            const ListOutcome listed = list_package(in, nullptr);
            for (const std::string& hint : mkdir_hints(listed, device.directories)) {
                std::printf("%s\n", hint.c_str());
            }
            std::fclose(in);
        } else if (again >= 0) {
            close(again);
        }
    }
    std::fflush(stdout);
    if (!kept) return SANDBOXED_KEEP_FAILED;
    return accepted ? SANDBOXED_ACCEPTED : SANDBOXED_REFUSED;
}

}  // namespace sorvane::pack
