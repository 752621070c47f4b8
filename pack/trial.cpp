#include "pack/trial.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Where the package reaches the tool inside the sandbox.
constexpr int PACKAGE_FD = 3;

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

}  // namespace

bool valid_ramdisk_directory(const std::string& dir) {
    return !dir.empty() && dir.front() != '/' && !has_parent_component(dir.c_str()) &&
           !rules::normalize_name(dir).empty();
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
            return 2;
        }
    }

    Device device = request.device;
    if (!request.installed_given && fd >= 0) {
        // A device that already runs the package's own firmware.
        std::FILE* in = std::fopen(request.package.c_str(), "rb");
        if (in != nullptr) {
            device.installed = list_package(in, nullptr).firmware_version;
            device.own_version = device.installed.has_value();
            std::fclose(in);
        }
    }

    std::vector<std::string> words = {request.sandbox, request.self, "sandboxed-try", "--tool",
                                      request.tool,    "--name",     request.package};
    if (fd >= 0) {
        words.insert(words.end(), {"--fd", std::to_string(PACKAGE_FD)});
    }
    if (device.installed) words.insert(words.end(), {"--installed", *device.installed});
    if (device.own_version) words.push_back("--own-version");
    if (device.factory) words.push_back("--factory");
    for (const std::string& dir : device.directories) {
        words.insert(words.end(), {"--mkdir", dir});
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (fd >= 0) {
            if (fd == PACKAGE_FD ? fcntl(fd, F_SETFD, 0) != 0 : dup2(fd, PACKAGE_FD) < 0)
                _exit(127);
        }
        if (const char* state = std::getenv("SORVANE_SANDBOX")) {
            const char* path = std::getenv("PATH");
            std::string cleaned =
                path_without(path != nullptr ? path : "", std::string(state) + "/bin");
            setenv("PATH", cleaned.c_str(), 1);
            unsetenv("SORVANE_SANDBOX");
        }
        execv(argv[0], argv.data());
        std::fprintf(stderr, "sorvane-pack: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    if (fd >= 0) close(fd);
    if (pid < 0) {
        complain(std::string("fork: ") + std::strerror(errno));
        return 2;
    }
    const int status = wait_for(pid);
    if (status >= 0 && WIFEXITED(status)) {
        if (WEXITSTATUS(status) == SANDBOXED_ACCEPTED) return 0;
        if (WEXITSTATUS(status) == SANDBOXED_REFUSED) return 1;
        complain("the device sandbox did not run the tool (" + request.sandbox + " exited with " +
                 std::to_string(WEXITSTATUS(status)) +
                 "); it needs root or unprivileged user namespaces");
    } else {
        complain("the device sandbox ended abnormally");
    }
    return 2;
}

int run_sandboxed(const std::string& tool, const std::string& shown_name, int package_fd,
                  const Device& device) {
    const std::string why = sandbox::why_outside();
    if (!why.empty()) {
        complain("refusing to set up a device outside the device sandbox (" + why + ")");
        return 2;
    }
    const std::string state = std::getenv("SORVANE_SANDBOX");
    const std::string ramdisk = EXTRACT_DIR;

    // The simulated device.
    std::error_code ec;
    fs::remove(VERSION_FILE, ec);
    try {
        if (device.installed) sandbox::set_installed_version(*device.installed + "\n");
        device.factory ? sandbox::set_probe_exit(0) : sandbox::set_probe_exit(1);
    } catch (const std::exception& e) {
        complain(e.what());
        return 2;
    }
    for (const std::string& dir : device.directories) {
        fs::create_directories(fs::path(ramdisk) / dir, ec);
        if (ec) {
            complain("cannot make " + ramdisk + "/" + dir + ": " + ec.message());
            return 2;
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
    for (const std::string& dir : device.directories) {
        std::printf("device: directory %s/%s\n", ramdisk.c_str(), dir.c_str());
    }
    std::printf("$ %s %s\n", PROGRAM_NAME, shown_name.c_str());
    std::fflush(stdout);

    // The tool's output goes to files: nothing can block on a full pipe.
    const std::string out_path = state + "/tmp/try.out";
    const std::string err_path = state + "/tmp/try.err";
    fs::create_directories(state + "/tmp", ec);
    const std::string argument =
        package_fd >= 0 ? "/proc/self/fd/" + std::to_string(package_fd) : "-";
    std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>(argument.c_str()),
                               nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        close(out);
        close(err);
        if (package_fd >= 0) {
            int null = open("/dev/null", O_RDONLY);
            if (null < 0 || dup2(null, 0) < 0) _exit(127);
            close(null);
        }
        execv(argv[0], argv.data());
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        complain(std::string("fork: ") + std::strerror(errno));
        return 2;
    }
    const int status = wait_for(pid);
    print_lines(sandbox::read_file(out_path), "  ");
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
    std::printf("files in %s:%s\n", ramdisk.c_str(), files.empty() ? " none" : "");
    for (const fs::path& file : files) {
        std::string name = fs::relative(file, ramdisk).generic_string();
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
    std::fflush(stdout);
    return accepted ? SANDBOXED_ACCEPTED : SANDBOXED_REFUSED;
}

}  // namespace sorvane::pack
