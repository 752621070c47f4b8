// SPDX-License-Identifier: MIT
// The files a command reads and writes, told apart by device and inode
// (file_roles.h).
#include "pack/file_roles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

#include "pack/links.h"

namespace sorvane::pack {

namespace {

// What a path stands for: an existing regular file by its device and
// inode, or a file not made yet by its folder's and its last name.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // empty for an existing file

    bool operator==(const Identity& other) const {
        return std::tie(dev, ino, name) == std::tie(other.dev, other.ino, other.name);
    }
};

std::optional<Identity> regular(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, {}};
}

// A read: "-" is standard input.
std::optional<Identity> read_identity(const std::string& path) {
    struct stat st;
    const int got = path == "-" ? fstat(STDIN_FILENO, &st) : stat(path.c_str(), &st);
    if (got != 0) return std::nullopt;  // a missing input is said when it is opened
    return regular(st);
}

// A write: "-" is standard output; a name not made yet is its links'
// target in its folder.
std::optional<Identity> write_identity(const std::string& path) {
    struct stat st;
    if (path == "-") return fstat(STDOUT_FILENO, &st) == 0 ? regular(st) : std::nullopt;
    if (stat(path.c_str(), &st) == 0) return regular(st);
    FollowedLinks followed;
    if (follow_links(path, followed) != 0 || followed.exists || followed.in_proc) {
        return std::nullopt;
    }
    struct stat folder;
    if (stat(folder_of(followed.path).c_str(), &folder) != 0) return std::nullopt;
    const size_t slash = followed.path.rfind('/');
    const std::string name =
        slash == std::string::npos ? followed.path : followed.path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return Identity{folder.st_dev, folder.st_ino, name};
}

}  // namespace

Status refuse_outputs_that_are_inputs(const std::vector<FileRole>& reads,
                                      const std::vector<FileRole>& writes) {
    std::vector<std::optional<Identity>> read_ids;
    for (const FileRole& read : reads) read_ids.push_back(read_identity(read.path));
    std::vector<std::optional<Identity>> write_ids;
    for (size_t w = 0; w < writes.size(); ++w) {
        const std::optional<Identity> out = write_identity(writes[w].path);
        const auto same = [&](const FileRole& other) {
            return Error(writes[w].named + " is " + other.named +
                         " (the same file); nothing written");
        };
        // Standard output twice is one stream, whatever it is.
        for (size_t e = 0; e < w && writes[w].path == "-"; ++e) {
            if (writes[e].path == "-") return same(writes[e]);
        }
        if (out) {
            for (size_t r = 0; r < reads.size(); ++r) {
                if (read_ids[r] && *read_ids[r] == *out) return same(reads[r]);
            }
            for (size_t e = 0; e < w; ++e) {
                if (write_ids[e] && *write_ids[e] == *out) return same(writes[e]);
            }
        }
        write_ids.push_back(out);
    }
    return {};
}

Result<std::string> read_whole(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return Error(std::strerror(errno));
    std::string bytes;
    char buffer[16 * 1024];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
    const int error = std::ferror(in) ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(in);
    if (error != 0) return Error(std::strerror(error));
    return bytes;
}

}  // namespace sorvane::pack
