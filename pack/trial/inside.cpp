// SPDX-License-Identifier: MIT
// The trial run inside the device sandbox: sets the simulated device up
// (/etc/firmware-version, facmode, the --mkdir directories, a sized tmpfs
// on /mnt/ramdisk), runs the device tool, and writes the report of what it
// printed, its exit status and the files it left; copies them into the
// --keep directory, and after "Open output file fail" hints at the --mkdir
// that was missing (see trial.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "pack/crc.h"
#include "pack/descriptors.h"
#include "pack/list/lister.h"
#include "pack/rules.h"
#include "pack/text.h"
#include "pack/trial/relisting.h"
#include "pack/trial/trial.h"
#include "package/format.h"
#include "sandbox/sandbox.h"

namespace sorvane::pack {

const char* const DEVICE_TOOL_NAME = PROGRAM_NAME;

namespace {

namespace fs = std::filesystem;

constexpr size_t CRC_CHUNK = 64 * 1024;

// The sandbox module's set-up calls throw std::runtime_error when they
// fail; here that becomes an Error with its message.
template <typename Call>
Status sandbox_call(Call call) {
    try {
        call();
        return {};
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

// /etc/firmware-version, the facmode probe, the RAM-disk's size and its
// directories, as `device` asks. Returns the bytes the RAM-disk's tmpfs
// made of a --ramdisk-size (whole pages), or 0 without one.
Result<uint64_t> set_up_device(const Device& device) {
    std::error_code ec;
    fs::remove(VERSION_FILE, ec);
    const Status set = sandbox_call([&] {
        if (device.installed) sandbox::set_installed_version(*device.installed + "\n");
        device.factory ? sandbox::set_probe_exit(0) : sandbox::set_probe_exit(1);
    });
    if (!set) return set.error();
    uint64_t ramdisk_bytes = 0;
    if (device.ramdisk_size) {
        if (*device.ramdisk_size > SIZE_MAX) return Error("too large a RAM-disk");
        const Status limited = sandbox_call(
            [&] { sandbox::limit_ramdisk(static_cast<size_t>(*device.ramdisk_size)); });
        if (!limited) return limited.error();
        struct statvfs vfs;
        if (statvfs(EXTRACT_DIR, &vfs) == 0) {
            ramdisk_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        }
    }
    for (const std::string& dir : device.directories) {
        fs::create_directories(fs::path(EXTRACT_DIR) / dir, ec);
        if (ec) {
            return Error("cannot make " + shown(std::string(EXTRACT_DIR) + "/" + dir) + ": " +
                         ec.message());
        }
    }
    return ramdisk_bytes;
}

// The report's first lines: what the device looks like.
std::vector<std::string> device_lines(const Device& device, uint64_t ramdisk_bytes) {
    const std::string ramdisk = EXTRACT_DIR;
    std::vector<std::string> lines;
    if (device.installed) {
        lines.push_back(
            "device: " + std::string(VERSION_FILE) + " holds " + in_quotes(*device.installed) +
            (device.own_version ? " (the package's own version; --installed sets another)" : ""));
    } else {
        lines.push_back("device: no " + std::string(VERSION_FILE) +
                        (device.own_version ? "" : " (--installed VERSION gives it one)"));
    }
    lines.push_back("device: " + std::string(device.factory ? "factory mode" : "normal mode") +
                    " (" + FACTORY_PROBE_COMMAND + " exits " + (device.factory ? "0" : "1") + ")");
    if (device.ramdisk_size) {
        lines.push_back("device: " + ramdisk + " is a tmpfs of " + std::to_string(ramdisk_bytes) +
                        " bytes");
    }
    for (const std::string& dir : device.directories) {
        lines.push_back("device: directory " + shown(ramdisk + "/" + dir));
    }
    return lines;
}

// What the tool printed, and how it ended.
struct ToolRun {
    std::string out;
    std::string err;
    int status = -1;  // from waitpid, or -1
};

// Runs the tool on the package; its output goes to files in the sandbox's
// state dir, so nothing can block on a full pipe.
Result<ToolRun> run_tool(const SandboxedRun& run) {
    const std::string state = std::getenv("SORVANE_SANDBOX");
    const std::string out_path = state + "/tmp/try.out";
    const std::string err_path = state + "/tmp/try.err";
    std::error_code ec;
    fs::create_directories(state + "/tmp", ec);
    const std::string argument =
        run.on_stdin ? "-" : "/proc/self/fd/" + std::to_string(run.package_fd);
    const Result<Child> child = start_child({run.tool, argument}, [&] {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) return false;
        close(out);
        close(err);
        // Standard input: the package from its start, as `sorvane - <PKG`, or nothing.
        const int in = run.on_stdin ? reopen(run.package_fd) : open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0) return false;
        close(in);
        return true;
    });
    if (!child) return child.error();
    ToolRun ran;
    ran.status = wait_for(child->pid);
    ran.out = sandbox::read_file(out_path);
    ran.err = sandbox::read_file(err_path);
    // What the tool would have said on its standard error had it started.
    if (child->exec_error != 0) {
        ran.err += "cannot run " + run.tool + ": " + std::strerror(child->exec_error) + "\n";
    }
    fs::remove(out_path, ec);
    fs::remove(err_path, ec);
    return ran;
}

// Each line of `text` behind `prefix`, its bytes shown safely, and a note
// when its last one has no newline. A line's text ends at a NUL byte, as it
// always has.
void report_lines(Report& report, const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        report.line(prefix + shown(line.substr(0, line.find('\0')), Quotes::none));
    }
    if (!text.empty() && text.back() != '\n') report.line(prefix + "(no newline at the end)");
}

std::string ending_line(int status) {
    if (status >= 0 && WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (status >= 0 && WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    return "no exit status";
}

std::optional<uint32_t> file_crc(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::vector<uint8_t> block(CRC_CHUNK);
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

// One line of the files left: name, size, CRC-32 and, for a CRC file (one
// short line), what it holds.
std::string file_line(const fs::path& file, const std::string& name) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    const std::optional<uint32_t> crc = file_crc(file);
    std::string text;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".crc") == 0 && size <= 16) {
        text = "  holds " + in_quotes(sandbox::read_file(file.string()));
    }
    const std::string crc_text = crc ? hex32(*crc) : "unreadable";
    const char* format = "  %s %10ju %s  crc32 %s%s";
    const char* unit = size == 1 ? "byte " : "bytes";
    const std::string row_name = padded(shown(name), 24);  // by columns, as list's
    const int length = std::snprintf(nullptr, 0, format, row_name.c_str(), size, unit,
                                     crc_text.c_str(), text.c_str());
    std::string line(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    std::snprintf(line.data(), line.size(), format, row_name.c_str(), size, unit, crc_text.c_str(),
                  text.c_str());
    line.pop_back();
    return line;
}

// The regular files under the RAM-disk, by relative path, sorted.
std::vector<std::string> files_left() {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(EXTRACT_DIR, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> names;
    for (const fs::path& file : files) {
        names.push_back(fs::relative(file, EXTRACT_DIR).generic_string());
    }
    return names;
}

// Copies `from` into the file `name` under `dir_fd` so that the name only
// ever holds the whole file: the copy is an unnamed file in its directory
// (O_TMPFILE), linked in when whole, and where the file system has no
// unnamed files, a hidden temporary file beside it (".NAME.XXXXXX"),
// linked in when whole and removed either way (a kill midway leaves that
// one behind). An existing entry called `name` is not replaced. A failed
// read or write is `reading` or `writing` with errno's text.
Status keep_file(int from, int dir_fd, const std::string& name, const std::string& reading,
                 const std::string& writing) {
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string temporary;  // the fallback's name under dir_fd, or empty
    int to = openat(dir_fd, dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (to < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // mkostemp takes a path: dir_fd's own through /proc.
        const std::string at = "/proc/self/fd/" + std::to_string(dir_fd) + "/";
        std::string path = at + dir + "/." + base + ".XXXXXX";
        to = mkostemp(path.data(), O_CLOEXEC);
        if (to >= 0) temporary = path.substr(at.size());
    }
    if (to < 0) return Error(writing + ": " + std::strerror(errno));

    Status copied = copy_fd(from, to, reading, writing);
    bool linked = false;
    if (copied) {
        linked = temporary.empty()
                     ? linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(to)).c_str(), dir_fd,
                              name.c_str(), AT_SYMLINK_FOLLOW) == 0
                     : linkat(dir_fd, temporary.c_str(), dir_fd, name.c_str(), 0) == 0;
        if (!linked) copied = Error(writing + ": " + std::strerror(errno));
    }
    // A write that fails only as the file closes takes the name back.
    if (close(to) != 0 && copied) {
        copied = Error(writing + ": " + std::strerror(errno));
        unlinkat(dir_fd, name.c_str(), 0);
    }
    if (!temporary.empty()) unlinkat(dir_fd, temporary.c_str(), 0);
    return copied;
}

// Copies the RAM-disk's regular files into the --keep directory, under the
// same relative paths, each one whole or not at all; the first that fails
// is named, and ends the copy.
Status keep_files(const std::vector<std::string>& names, int keep_fd,
                  const std::string& keep_name) {
    for (const std::string& name : names) {
        const std::string kept_path = shown(keep_name + "/" + name);
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            const std::string dir = name.substr(0, slash);
            if (mkdirat(keep_fd, dir.c_str(), 0777) != 0 && errno != EEXIST) {
                return Error("cannot make " + shown(keep_name + "/" + dir) + ": " +
                             std::strerror(errno));
            }
        }
        const std::string source = std::string(EXTRACT_DIR) + "/" + name;
        const int from = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (from < 0) return Error("cannot read " + shown(source) + ": " + std::strerror(errno));
        const Status copied = keep_file(from, keep_fd, name, "cannot read " + shown(source),
                                        "cannot write " + kept_path);
        close(from);
        if (!copied) return copied;
    }
    return {};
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
        hints.push_back("hint: " + who + " needs " + shown(std::string(EXTRACT_DIR) + "/" + dir) +
                        "; try --mkdir " + shown(dir));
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

Result<SandboxedEnd> run_sandboxed(const SandboxedRun& run, Report& report) {
    const std::string why = sandbox::why_outside();
    if (!why.empty()) {
        return Error("refusing to set up a device outside the device sandbox (" + why + ")");
    }
    // The tool gets neither descriptor unless it reads the package by its path.
    if (run.keep_fd >= 0) fcntl(run.keep_fd, F_SETFD, FD_CLOEXEC);
    if (run.on_stdin) fcntl(run.package_fd, F_SETFD, FD_CLOEXEC);

    const Result<uint64_t> ramdisk_bytes = set_up_device(run.device);
    if (!ramdisk_bytes) return ramdisk_bytes.error();
    for (const std::string& line : device_lines(run.device, *ramdisk_bytes)) report.line(line);
    report.line("$ " + std::string(PROGRAM_NAME) + " " + shown(run.shown_name));
    report.flush();

    const Result<ToolRun> ran = run_tool(run);
    if (!ran) return ran.error();
    report_lines(report, ran->out, "  ");
    report_lines(report, ran->err, "  (stderr) ");
    report.line(ending_line(ran->status));
    const bool accepted =
        ran->status >= 0 && WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0;

    const std::vector<std::string> names = files_left();
    report.line("files in " + std::string(EXTRACT_DIR) + ":" + (names.empty() ? " none" : ""));
    for (const std::string& name : names) {
        report.line(file_line(fs::path(EXTRACT_DIR) / name, name));
    }

    bool kept = true;
    if (run.keep_fd >= 0) {
        report.flush();
        const Status copied = keep_files(names, run.keep_fd, run.keep_name);
        if (copied) {
            report.line("kept " + std::to_string(names.size()) + " file" +
                        (names.size() == 1 ? "" : "s") + " in " + shown(run.keep_name));
        } else {
            report.problem(copied.error());
            kept = false;
        }
    }

    // A name in a directory the device lacks fails to open: say which
    // --mkdir would have made it, from the lister's model of the package.
    if (has_line(ran->out, MSG_OPEN_OUTPUT_FAIL)) {
        if (const std::optional<ListOutcome> listed = list_reopened(run.package_fd)) {
            for (const std::string& hint : mkdir_hints(*listed, run.device.directories)) {
                report.line(hint);
            }
        }
    }
    report.flush();
    if (!kept) return SandboxedEnd::keep_failed;
    return accepted ? SandboxedEnd::accepted : SandboxedEnd::refused;
}

}  // namespace sorvane::pack
