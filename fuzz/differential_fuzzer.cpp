// SPDX-License-Identifier: MIT
// Differential libFuzzer target: `sorvane-pack list` must tell exactly what
// the device tool does with a package. Each input is one whole package; it is
// listed with sorvane::pack::list_package, then unpacked by the device code
// (sorvane::unpack_package) on the device that the listing describes:
//
//   - the RAM-disk empty but for the directories the listing says the
//     package's names need (normal, unlimited RAM-disk: the listing assumes
//     room for everything, and inputs are kept small);
//   - /etc/firmware-version holding the package's own firmware version and a
//     newline, or absent when the package has none;
//   - normal mode (the factory-mode probe's status is 1).
//
// A package with a firmware version is then judged again, by both, on two
// other devices (pack::GateDevice), each in normal and in factory mode: of
// its own version given as installed, the package's prefix with a lower or
// a higher code, and another prefix, the input's CRC-32 picks two in a row,
// so that a finding replays and the seeds meet all four.
//
// The input counts as a crash when the two disagree on the verdict (accepted
// against a result of 0), on the lines the device prints, or on the files it
// leaves (relative path, size and CRC-32 of each regular file, in name
// order). It is a crash as well when the listing prints anything on standard
// output, when its directories are not plain relative paths with parents
// first, when anything but regular files and those directories is left in
// the RAM-disk, or when anything appears next to it in /mnt. Every
// difference is described on standard error before the abort.
//
// Every input the device accepts goes round once more: extract writes the
// files into a directory of the sandbox's scratch space, which must hold
// the device's files (and beside them only the manifest and a plain image's
// file), then the manifest is read, checked and written as `create` would.
// Where extract says the two are the same byte for byte, they must be; where
// it says a device treats them the same, the device code must print the same
// lines, leave the same files and give the same verdict on the package made
// again; where it says otherwise, they must differ.
//
// Built for a signing device (the fuzz-signing preset), the device code
// checks signatures with the keys built into it, and every listing is that
// of `list --key` with the same keys.
//
// The target runs only inside the device sandbox (sandbox/sandbox.sh) and
// refuses to start anywhere else. fuzz/replay_main.cpp drives it without
// libFuzzer, so the test suite replays the seeds and every finding.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "pack/extract.h"
#include "pack/fault_text.h"
#include "pack/list/lister.h"
#include "pack/manifest.h"
#include "pack/plan.h"
#include "pack/writer.h"
#include "package/crc32.h"
#include "package/sections.h"
#include "sandbox/sandbox.h"
#include "version/firmware_version.h"

#ifdef SORVANE_SIGNING
#include "signing_keys.h"
#endif

namespace fs = std::filesystem;

const char* const fuzz::TARGET = "differential_fuzzer";

namespace {

using sorvane::pack::GateDevice;
using sorvane::pack::LeftFile;
using sorvane::pack::ListOutcome;

using fuzz::die;
using fuzz::errno_text;

// Text with every byte visible: printable ASCII as it is, the rest escaped.
std::string visible(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}

// Standard output of the code between begin() and end(), caught in a memfd
// behind fd 1. stdout is flushed on both sides, so nothing printed before
// leaks in and nothing printed inside stays behind in its buffer.
class StdoutCapture {
  public:
    void open() {
        capture_ = memfd_create("sorvane-stdout", MFD_CLOEXEC);
        saved_ = dup(STDOUT_FILENO);
        if (capture_ < 0 || saved_ < 0) die("cannot set up the stdout capture: " + errno_text());
    }

    void begin() {
        std::fflush(stdout);
        if (ftruncate(capture_, 0) != 0 || lseek(capture_, 0, SEEK_SET) != 0 ||
            dup2(capture_, STDOUT_FILENO) < 0) {
            die("cannot capture stdout: " + errno_text());
        }
    }

    std::string end() {
        std::fflush(stdout);
        if (dup2(saved_, STDOUT_FILENO) < 0) die("cannot restore stdout: " + errno_text());
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t got = pread(capture_, buffer, sizeof buffer, at);
            if (got < 0) die("cannot read the captured stdout: " + errno_text());
            if (got == 0) break;
            text.append(buffer, static_cast<size_t>(got));
            at += got;
        }
        return text;
    }

  private:
    int capture_ = -1;
    int saved_ = -1;
};

StdoutCapture capture;

// What /etc/firmware-version holds now: unknown at first, then the content
// last installed (none: no file). The device only reads the file, so it is
// rewritten only when an input needs another one.
std::optional<std::optional<std::string>> installed;

void install_version(const std::optional<std::string>& content) {
    if (installed && *installed == content) return;
    if (content) {
        sandbox::set_installed_version(*content);
    } else {
        sandbox::remove_installed_version();
    }
    installed = content;
}

// A directory of the listing must be a plain relative path: no empty, "." or
// ".." component, no leading or trailing '/'.
bool plain_relative(const std::string& dir) {
    if (dir.empty()) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(dir.find('/', start), dir.size());
        const std::string part = dir.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == dir.size()) return true;
        start = end + 1;
    }
}

// Creates the listing's directories in the RAM-disk, each with a plain mkdir:
// a parent listed after its child, or a directory listed twice, fails.
void make_directories(const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        if (!plain_relative(dir)) {
            die("list wants a directory that is no plain relative path: '" + visible(dir) + "'");
        }
        const std::string path = std::string(sandbox::kRamdisk) + "/" + dir;
        if (mkdir(path.c_str(), 0755) != 0) {
            die("cannot create list's directory '" + visible(dir) +
                "' (listed twice, or before its " + "parent?): " + errno_text());
        }
    }
}

LeftFile describe_file(const std::string& path, const std::string& name) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) die("cannot open " + path + ": " + errno_text());
    LeftFile file;
    file.name = name;
    uint8_t buffer[16384];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) die("cannot read " + path + ": " + errno_text());
        if (got == 0) break;
        file.size += static_cast<uint64_t>(got);
        file.crc = sorvane::crc32_accumulate(file.crc, buffer, static_cast<size_t>(got));
    }
    close(fd);
    return file;
}

// Every regular file in the RAM-disk, sorted by relative path. Directories
// must be the ones made before the run; anything else aborts.
std::vector<LeftFile> ramdisk_files(const std::vector<std::string>& made) {
    const std::string root = std::string(sandbox::kRamdisk) + "/";
    std::vector<LeftFile> files;
    std::set<std::string> dirs;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox::kRamdisk)) {
        const std::string path = entry.path().string();
        const std::string name = path.substr(root.size());
        const fs::file_status st = entry.symlink_status();
        if (fs::is_regular_file(st)) {
            files.push_back(describe_file(path, name));
        } else if (fs::is_directory(st)) {
            dirs.insert(name);
        } else {
            die("the device left a non-file in the RAM-disk: '" + visible(name) + "'");
        }
    }
    const std::set<std::string> expected(made.begin(), made.end());
    if (dirs != expected) {
        std::string why = "the RAM-disk's directories changed during the run: made";
        for (const std::string& dir : expected) why += " '" + visible(dir) + "'";
        why += ", found";
        for (const std::string& dir : dirs) why += " '" + visible(dir) + "'";
        die(why);
    }
    std::sort(files.begin(), files.end(),
              [](const LeftFile& a, const LeftFile& b) { return a.name < b.name; });
    return files;
}

// Output as lines, each shown between "|" and "|"; a last line without its
// newline is marked.
void print_output(const char* title, const std::string& text) {
    std::fprintf(stderr, "  %s (%zu bytes):\n", title, text.size());
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const bool whole = end != std::string::npos;
        const std::string line = text.substr(start, whole ? end - start : std::string::npos);
        std::fprintf(stderr, "    |%s|%s\n", visible(line).c_str(), whole ? "" : " (no newline)");
        start = whole ? end + 1 : text.size();
    }
}

void print_files(const char* title, const std::vector<LeftFile>& files) {
    std::fprintf(stderr, "  %s (%zu):\n", title, files.size());
    for (const LeftFile& f : files) {
        const std::string name = "'" + visible(f.name) + "'";
        std::fprintf(stderr, "    %-40s size %10llu  crc %08x\n", name.c_str(),
                     static_cast<unsigned long long>(f.size), f.crc);
    }
}

bool same_files(const std::vector<LeftFile>& a, const std::vector<LeftFile>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const LeftFile& x, const LeftFile& y) {
                          return x.name == y.name && x.size == y.size && x.crc == y.crc;
                      });
}

[[noreturn]] void report_difference(size_t size, const ListOutcome& list, const GateDevice& gate,
                                    int result, const std::string& output,
                                    const std::vector<LeftFile>& files) {
    std::string what;
    if (list.accepted != (result == 0)) what += " verdict";
    if (list.device_output != output) what += " output";
    if (!same_files(list.files, files)) what += " files";
    std::fprintf(stderr, "%s: list and the device disagree on a %zu-byte package:%s\n",
                 fuzz::TARGET, size, what.c_str());
    const std::optional<std::string> version_file =
        gate.installed ? gate.installed : list.firmware_version;
    std::string setup = version_file ? "firmware version '" + visible(*version_file) + "\\n'"
                                     : std::string("no firmware version file");
    setup += gate.factory ? ", factory mode" : ", normal mode";
    setup += ", directories:";
    for (const std::string& dir : list.directories) setup += " '" + visible(dir) + "'";
    if (list.directories.empty()) setup += " none";
    std::fprintf(stderr, "  device set up: %s\n", setup.c_str());
    std::fprintf(stderr, "  list:   %s", list.accepted ? "accepted" : "refused");
    if (!list.accepted) {
        std::fprintf(stderr, " at offset %llu: %s",
                     static_cast<unsigned long long>(list.fault->offset),
                     visible(sorvane::pack::describe(*list.fault)).c_str());
    }
    std::fprintf(stderr, "\n  device: unpack_package returned %d (%s)\n", result,
                 result == 0 ? "accepted" : "refused");
    print_output("list's device output", list.device_output);
    print_output("device output", output);
    print_files("list's files", list.files);
    print_files("device's files", files);
    std::abort();
}

// The device code on `data` on the device `gate` describes (by default the
// package's own version, in normal mode): its verdict, what it prints and
// the files it leaves.
struct DeviceRun {
    sorvane::ExtractResult result;
    std::string output;
    std::vector<LeftFile> files;
};
DeviceRun run_device(const ListOutcome& list, const uint8_t* data, size_t size,
                     const GateDevice& gate) {
    fuzz::empty_ramdisk(true);
    make_directories(list.directories);
    if (gate.installed) {
        install_version(*gate.installed + "\n");
    } else if (list.firmware_version) {
        install_version(*list.firmware_version + "\n");
    } else {
        install_version(std::nullopt);
    }
    std::FILE* in = fuzz::open_input(data, size);
    sorvane::pkg_stream = in;
    sorvane::factory_status = gate.factory ? 0 : 1;
    capture.begin();
    DeviceRun run;
    run.result = sorvane::unpack_package();
    run.output = capture.end();
    sorvane::pkg_stream = nullptr;
    std::fclose(in);
    if (run.result != sorvane::EXTRACT_OK && run.result != sorvane::EXTRACT_FAIL) {
        die("unpack_package returned " + std::to_string(run.result));
    }
    run.files = ramdisk_files(list.directories);
    fuzz::check_mnt();
    return run;
}

// extract, then create again from its manifest (see the head of the file).
void round_trip(const uint8_t* data, size_t size, const ListOutcome& list, const DeviceRun& first) {
    using sorvane::pack::Fidelity;
    static const std::string dir = sandbox::temp_path("extract");
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::FILE* in = fuzz::open_input(data, size);
    sorvane::pack::Result<sorvane::pack::Extraction> extracted =
        sorvane::pack::extract_package(in, dir);
    std::fclose(in);
    if (!extracted) die("extract failed on an accepted package: " + extracted.error().first());
    if (!extracted->outcome.accepted || extracted->outcome.device_output != list.device_output ||
        !same_files(extracted->outcome.files, list.files) || !extracted->manifest) {
        die("extract's walk and list's disagree");
    }
    const sorvane::pack::ManifestDraft& manifest = *extracted->manifest;
    std::vector<LeftFile> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().string().substr(dir.size() + 1);
        if (entry.is_directory() || name == manifest.name || name == manifest.image) continue;
        left.push_back(describe_file(entry.path().string(), name));
    }
    std::sort(left.begin(), left.end(),
              [](const LeftFile& a, const LeftFile& b) { return a.name < b.name; });
    if (!same_files(left, list.files)) {
        print_files("extract's files", left);
        print_files("list's files", list.files);
        die("extract wrote other files than the device leaves");
    }

    sorvane::pack::StringSink again;
    sorvane::pack::Result<sorvane::pack::Plan> plan =
        sorvane::pack::read_manifest(dir + "/" + manifest.name);
    const bool made =
        plan && sorvane::pack::check_plan(*plan) && sorvane::pack::write_plan(*plan, again);
    const std::string original(reinterpret_cast<const char*>(data), size);
    if (manifest.fidelity == Fidelity::identical && (!made || again.bytes != original)) {
        std::fprintf(stderr, "%s", manifest.text.c_str());
        die("extract's manifest, said to make the same package, makes another");
    }
    if (manifest.fidelity == Fidelity::identical) return;
    if (!made) {
        if (manifest.fidelity == Fidelity::equivalent) {
            std::fprintf(stderr, "%s", manifest.text.c_str());
            die("create refuses extract's manifest, said to make a package the device treats "
                "the same");
        }
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(again.bytes.data());
    const DeviceRun second = run_device(list, bytes, again.bytes.size(), {});
    const bool same = second.result == first.result && second.output == first.output &&
                      same_files(second.files, first.files);
    if (same != (manifest.fidelity == Fidelity::equivalent)) {
        std::fprintf(stderr, "%s", manifest.text.c_str());
        print_output("device output", first.output);
        print_output("device output of the package made again", second.output);
        print_files("device's files", first.files);
        print_files("device's files of the package made again", second.files);
        die(same ? "a device treats the package made again the same, where extract said otherwise"
                 : "a device treats the package made again otherwise, where extract said the same");
    }
}

// Lists the input and unpacks it on the device `gate` describes (by
// default the package's own version, in normal mode), and on the package's
// own device takes it through extract and create again; returns the
// listing.
ListOutcome run_one(const uint8_t* data, size_t size, GateDevice gate) {
#ifdef SORVANE_SIGNING
    for (const auto& key : sorvane::SIGNING_KEYS) {
        sorvane::pack::PublicKey public_key;
        std::copy(std::begin(key), std::end(key), public_key.begin());
        gate.keys.push_back(public_key);
    }
#endif
    std::FILE* in = fuzz::open_input(data, size);
    capture.begin();
    ListOutcome list;
    try {
        list = sorvane::pack::list_package(in, nullptr, gate);
    } catch (const std::exception& e) {
        die(std::string("list_package threw: ") + e.what());
    }
    const std::string list_stdout = capture.end();
    std::fclose(in);
    if (!list_stdout.empty()) {
        print_output(
            "list_package printed on standard output, where it only hands records to a sink",
            list_stdout);
        die("list_package wrote to standard output");
    }

    const DeviceRun device = run_device(list, data, size, gate);
    if (list.accepted != (device.result == sorvane::EXTRACT_OK) ||
        list.device_output != device.output || !same_files(list.files, device.files)) {
        report_difference(size, list, gate, device.result, device.output, device.files);
    }
    // The round trip on the package's own device, once per input.
    const bool own_device = !gate.installed && !gate.factory;
    if (list.accepted && own_device) round_trip(data, size, list, device);
    return list;
}

// Another device for a package with firmware version `version`: one of
// four, by `kind`.
GateDevice other_device(uint32_t kind, bool factory, const std::string& version) {
    const size_t dash = version.rfind('-');
    const std::string prefix = dash == std::string::npos ? version : version.substr(0, dash);
    const std::string code = dash == std::string::npos ? "05" : version.substr(dash + 1);
    GateDevice gate;
    gate.factory = factory;
    switch (kind & 3) {
        case 0:
            gate.installed = version;  // given, where the first run took it from the package
            break;
        case 1:
            gate.installed = prefix + "-00";
            break;
        case 2:
            gate.installed = prefix + "-~~";
            break;
        default:
            gate.installed = "OTHER-X1-" + code;
            break;
    }
    return gate;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_sandbox([] {
        sandbox::reset();
        install_version(std::nullopt);
    });
    capture.open();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const ListOutcome list = run_one(data, size, {});
        if (list.firmware_version) {
            const uint32_t pick = sorvane::crc32_accumulate(0, data, size);
            for (uint32_t kind : {pick, pick + 1}) {
                for (bool factory : {false, true}) {
                    run_one(data, size, other_device(kind, factory, *list.firmware_version));
                }
            }
        }
    } catch (const std::exception& e) {
        die(e.what());
    }
    return 0;
}
