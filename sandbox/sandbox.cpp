// SPDX-License-Identifier: MIT
// The device sandbox's helpers from inside: each checks first that it runs
// in the sandbox, then sets up or reads the sandbox's own state.
#include "sandbox/sandbox.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace sandbox {
namespace {

// Taken from one line of mountinfo. The ids stay text because they are only compared for equality,
// and super_options is kept as the kernel wrote it, escapes included.
struct Mount {
    std::string id, parent, point, fstype, source, super_options;
};

// Undoes the octal escapes (\040 and the like) of /proc/self/mountinfo.
std::string unescape(const std::string& s) {
    std::string out;
    // A backslash without three octal digits after it is copied as it stands. In "/a\040b" the
    // backslash at index 2 yields "040", which is 32, a space; i moves to 5 and the loop's own
    // step takes it to the "b".
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string oct = s.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(oct, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::vector<Mount> mounts() {
    std::ifstream in("/proc/self/mountinfo");
    std::vector<Mount> all;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words),
                                   std::istream_iterator<std::string>()};
        // A varying number of optional fields comes before the lone "-", so the type, source and
        // super options can only be found by counting from it. The check below needs the dash and
        // three words after it, and drops lines that are too short.
        const auto dash = std::find(w.begin(), w.end(), "-");
        if (w.size() < 6 || dash == w.end() || w.end() - dash < 4) {
            continue;
        }
        all.push_back({w[0], w[1], unescape(w[4]), dash[1], unescape(dash[2]), dash[3]});
    }
    return all;
}

// The mount on top of the stack at POINT (none covers it), if any is there.
std::optional<Mount> top_mount(const std::string& point) {
    // One snapshot serves both loops, so ids and parents are compared within the same reading of
    // the table. A mount stacked on another at the same point has the lower one as its parent,
    // which is what marks the lower one as covered.
    const std::vector<Mount> all = mounts();
    for (const Mount& m : all) {
        if (m.point != point) {
            continue;
        }
        const bool covered = std::any_of(all.begin(), all.end(), [&](const Mount& o) {
            return o.point == point && o.parent == m.id;
        });
        if (!covered) {
            return m;
        }
    }
    return std::nullopt;
}

std::string describe(const std::optional<Mount>& m) {
    return m ? m->fstype + " '" + m->source + "'" : std::string("no mount of its own");
}

// Looks at the mount table afresh on each call, so callers run it before their first change.
void ensure_inside() {
    const std::string why = why_outside();
    if (!why.empty()) {
        throw std::runtime_error("sandbox: refusing to touch device paths: " + why);
    }
}

// set_probe_missing deletes the copy in bin, so it is made again from the one in lib, which stays
// untouched. The permissions come to 0755.
void restore_probe() {
    const std::string stub = state_dir() + "/bin/facmode";
    fs::copy_file(state_dir() + "/lib/facmode", stub, fs::copy_options::overwrite_existing);
    fs::permissions(stub, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Restoring the probe first lets any mode be set after set_probe_missing.
void set_probe_mode(const std::string& mode) {
    ensure_inside();
    restore_probe();
    write_file(state_dir() + "/facmode.mode", mode + "\n");
}

void empty_dir(const std::string& dir) {
    std::error_code ec;
    // symlink_status does not follow links, so a symlink to a directory is replaced by a real
    // directory and its target keeps its contents. A missing path also ends up as an empty
    // directory, provided its parent exists.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) {
        fs::remove_all(dir);
        fs::create_directory(dir);
        return;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        fs::remove_all(entry.path());
    }
}

}  // namespace

std::optional<std::string> read_file_if_there(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string bytes;
    char block[1 << 16];
    for (size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) {
        bytes.append(block, n);
    }
    std::fclose(file);
    return bytes;
}

std::string read_file(const std::string& path) { return read_file_if_there(path).value_or(""); }

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test because buffered bytes may only be refused when they are flushed;
    // close() then sets the stream's fail state.
    out.close();
    if (!out) {
        throw std::runtime_error("sandbox: cannot write " + path);
    }
}

std::string state_dir() {
    const char* dir = std::getenv("SORVANE_SANDBOX");
    // An empty value counts as unset; otherwise paths built on it, such as "/bin/facmode", would
    // start at the root.
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("sandbox: SORVANE_SANDBOX is not set");
    }
    return dir;
}

std::string etc_writes_dir() {
    const std::string state = state_dir();
    // The match includes the newline. A missing etc.mode reads as an empty string and so selects
    // the overlay's upper layer.
    return read_file(state + "/etc.mode") == "copy\n" ? "/etc" : state + "/etc-upper";
}

// Returns a reason where state_dir() would throw. The state mount is checked before etc.mode is
// read from it, so that file counts only when it lies on the sandbox's own tmpfs.
std::string why_outside() {
    const char* dir = std::getenv("SORVANE_SANDBOX");
    if (dir == nullptr || *dir == '\0') {
        return "SORVANE_SANDBOX is not set";
    }
    const std::string state = dir;
    const auto mnt = top_mount("/mnt");
    if (!mnt || mnt->fstype != "tmpfs" || mnt->source != "sorvane-mnt") {
        return "/mnt is " + describe(mnt) + ", not the sandbox's tmpfs";
    }
    const auto st = top_mount(state);
    if (!st || st->fstype != "tmpfs" || st->source != "sorvane-state") {
        return state + " is " + describe(st) + ", not the sandbox's state tmpfs";
    }
    const auto etc = top_mount("/etc");
    if (etc && etc->fstype == "overlay" && etc->source == "sorvane-etc") {
        // Commas at both ends let one search match a whole option wherever it stands, first and
        // last included. With state "/s", "upperdir=/s/etc-upper" matches but
        // "upperdir=/s/etc-upper2" does not.
        const std::string opts = "," + etc->super_options + ",";
        if (opts.find(",upperdir=" + state + "/etc-upper,") == std::string::npos) {
            return "/etc is an overlay writing elsewhere: " + etc->super_options;
        }
        return "";
    }
    if (etc && etc->fstype == "tmpfs" && etc->source == "sorvane-etc" &&
        read_file(state + "/etc.mode") == "copy\n") {
        return "";
    }
    return "/etc is " + describe(etc) + ", not the sandbox's overlay";
}

void reset() {
    ensure_inside();
    // Each limit_ramdisk call stacks another tmpfs, so the top one is detached until none is left.
    // This must come before empty_dir, which would otherwise clear only the covering mount and not
    // the directory beneath.
    while (top_mount(kRamdisk)) {
        if (umount2(kRamdisk, MNT_DETACH) != 0) {
            throw std::runtime_error(std::string("sandbox: cannot unmount /mnt/ramdisk: ") +
                                     std::strerror(errno));
        }
    }
    empty_dir(kRamdisk);
    fs::remove_all(kInstalledVersion);
    set_probe_mode("exit 1");
    write_file(state_dir() + "/facmode.log", "");
    empty_dir(state_dir() + "/tmp");
}

void set_installed_version(const std::string& content) {
    ensure_inside();
    // Removed first so that a symlink left there is replaced, not written through.
    fs::remove_all(kInstalledVersion);
    write_file(kInstalledVersion, content);
}

void remove_installed_version() {
    ensure_inside();
    fs::remove_all(kInstalledVersion);
}

void set_probe_exit(int status) { set_probe_mode("exit " + std::to_string(status)); }

void set_probe_killed() { set_probe_mode("kill"); }

void set_probe_reading() { set_probe_mode("read"); }

void set_probe_missing() {
    ensure_inside();
    // An already absent probe is no error here: remove() just returns false.
    fs::remove(state_dir() + "/bin/facmode");
}

// A missing log gives an empty list, the same as a probe that has not run.
std::vector<std::string> probe_log() {
    std::istringstream in(read_file(state_dir() + "/facmode.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

int probe_runs() { return static_cast<int>(probe_log().size()); }

void limit_ramdisk(std::size_t bytes) {
    ensure_inside();
    if (bytes == 0) {
        throw std::invalid_argument("sandbox: a tmpfs of 0 bytes would have no limit");
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // The new mount covers whatever is at the path, including an earlier limit, until reset()
    // detaches it.
    if (mount("sorvane-ramdisk", kRamdisk, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        throw std::runtime_error(std::string("sandbox: cannot mount a tmpfs on /mnt/ramdisk: ") +
                                 std::strerror(errno));
    }
}

std::optional<std::string> read_output(const std::string& name) {
    const std::string path = std::string(kRamdisk) + "/" + name;
    std::error_code ec;
    // The link itself is examined, so a symlink gives nullopt even when it points to a regular
    // file.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        return std::nullopt;
    }
    return read_file(path);
}

std::vector<std::string> ramdisk_files() {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(kRamdisk)) {
        if (fs::is_regular_file(entry.symlink_status())) {
            files.push_back(fs::relative(entry.path(), kRamdisk).generic_string());
        }
    }
    // Directory iteration has no specified order; sorting makes the result comparable between
    // runs.
    std::sort(files.begin(), files.end());
    return files;
}

std::string temp_path(const std::string& name) {
    // The name must be relative, since an absolute one would replace the whole prefix when joined.
    // For "a/b.bin" the directory tmp/a is created but not the file; reset() clears both.
    const fs::path path = fs::path(state_dir()) / "tmp" / name;
    fs::create_directories(path.parent_path());
    return path.string();
}

}  // namespace sandbox
