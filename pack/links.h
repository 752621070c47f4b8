// SPDX-License-Identifier: MIT
// Where a path leads once its symbolic links are followed, one at a time,
// as the kernel follows them: create's output is written where the links
// point, and a manifest that arrives through a descriptor (/dev/fd/N,
// <(...)) has no folder of its own.
#pragma once

#include <sys/stat.h>

#include <string>

namespace sorvane::pack {

struct FollowedLinks {
    // The last name reached: not a symbolic link, nothing at all, or a link
    // in /proc.
    std::string path;
    // `path` is a link in /proc (/proc/self/fd/N, /dev/stdout leads there):
    // it names an open file, not a path ("pipe:[1234]"), and only the
    // kernel can follow it.
    bool in_proc = false;
    // N when `path` is this process's own /proc/self/fd/N, else -1.
    int descriptor = -1;
    bool exists = false;  // `path` is there (not in_proc), with `st`
    struct stat st {};
};

// Follows PATH's links into OUT. 0, or the errno of the failure: ELOOP for
// more links than the kernel follows (a loop), the lstat or readlink
// failure of a name on the way.
int follow_links(const std::string& path, FollowedLinks& out);

// The folder holding PATH, as a path that names it ("." for a bare name).
std::string folder_of(const std::string& path);

}  // namespace sorvane::pack
