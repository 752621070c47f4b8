// SPDX-License-Identifier: MIT
// Following symbolic links one at a time, as the kernel does, with the
// loop and depth limits it applies.
#include "pack/links.h"

#include <limits.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace sorvane::pack {

namespace {

namespace fs = std::filesystem;

// Links followed before a path counts as a loop: the kernel's own limit.
constexpr int MAX_LINKS = 40;

bool on_proc(const std::string& path) {
    struct statfs info;
    return statfs(folder_of(path).c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// N when PATH is this process's entry /proc/self/fd/N (by any name of the
// folder), else -1.
int own_descriptor(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != name.npos) {
        return -1;
    }
    std::error_code ec;
    const fs::path folder = fs::canonical(folder_of(path), ec);
    if (ec) return -1;
    const fs::path own = fs::canonical("/proc/self/fd", ec);
    if (ec || folder != own) return -1;
    return std::stoi(name);
}

}  // namespace

// The folder holding PATH, as a path that names it ("." for a bare name).
std::string folder_of(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

int follow_links(const std::string& path, FollowedLinks& out) {
    out = FollowedLinks{};
    std::string at = path;
    for (int links = 0;; ++links) {
        out.path = at;
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) {
            out.exists = true;
            out.st = st;
            return 0;
        }
        if (on_proc(at)) {
            out.in_proc = true;
            out.descriptor = own_descriptor(at);
            return 0;
        }
        if (links == MAX_LINKS) return ELOOP;
        char text[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), text, sizeof text);
        if (n < 0) return errno;
        if (static_cast<size_t>(n) == sizeof text) return ENAMETOOLONG;
        at = (fs::path(at).parent_path() / std::string(text, static_cast<size_t>(n))).string();
    }
}

}  // namespace sorvane::pack
