// SPDX-License-Identifier: MIT
// What the fuzz targets share: the message and abort of a finding, the
// start inside the device sandbox, the input as a read-only stream, and the
// checks and reset of the RAM-disk and /mnt after each input.
//
// Each target defines fuzz::TARGET, its name, put in front of its messages.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "sandbox/sandbox.h"

namespace fuzz {

extern const char* const TARGET;

inline std::string errno_text() { return std::strerror(errno); }

// A finding: says why on standard error and aborts, so libFuzzer keeps the
// input.
[[noreturn]] inline void die(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", TARGET, why.c_str());
    std::abort();
}

// Refuses to go on outside the device sandbox, then runs SETUP there; either
// failing ends the process with status 1.
inline void enter_sandbox(const std::function<void()>& setup) {
    const std::string why = sandbox::why_outside();
    if (!why.empty()) {
        std::fprintf(stderr,
                     "%s: not inside the device sandbox (%s); run it through sandbox/sandbox.sh\n",
                     TARGET, why.c_str());
        std::exit(1);
    }
    try {
        setup();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", TARGET, e.what());
        std::exit(1);
    }
}

// An fmemopen of the input for reading. The stream never writes to the
// buffer; an empty input still needs a buffer to point at.
inline std::FILE* open_input(const uint8_t* data, size_t size) {
    static char empty[1];
    void* bytes = size == 0 ? static_cast<void*>(empty) : const_cast<uint8_t*>(data);
    std::FILE* in = fmemopen(bytes, size, "r");
    if (in == nullptr) die("fmemopen: " + errno_text());
    return in;
}

inline bool is_dot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Removes what the tool left in DIR, the RAM-disk or one of its
// directories. Regular files are all the tool makes; directories are there
// only where the target made them (DIRECTORIES_MADE), and go with what they
// hold. Anything else is a finding.
inline void empty_dir(const std::string& dir, bool directories_made) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) die("cannot open " + dir + ": " + errno_text());
    const int fd = dirfd(d);
    while (const dirent* entry = readdir(d)) {
        if (is_dot(entry->d_name)) continue;
        const std::string path = dir + "/" + entry->d_name;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            die("cannot stat " + path + ": " + errno_text());
        }
        if (S_ISDIR(st.st_mode) && directories_made) {
            empty_dir(path, directories_made);
            if (unlinkat(fd, entry->d_name, AT_REMOVEDIR) != 0) {
                die("cannot remove " + path + ": " + errno_text());
            }
        } else if (S_ISREG(st.st_mode)) {
            if (unlinkat(fd, entry->d_name, 0) != 0) {
                die("cannot remove " + path + ": " + errno_text());
            }
        } else {
            die("the tool left a non-file in the RAM-disk: " + path);
        }
    }
    closedir(d);
}

// Empties the RAM-disk for the next input (see empty_dir).
inline void empty_ramdisk(bool directories_made) { empty_dir(sandbox::kRamdisk, directories_made); }

// /mnt holds nothing but the RAM-disk and the sandbox's state dir: the tool
// writes nowhere else.
inline void check_mnt() {
    static const char* const known[] = {"ramdisk", ".sorvane-sandbox"};
    DIR* dir = opendir("/mnt");
    if (dir == nullptr) die("cannot open /mnt: " + errno_text());
    while (const dirent* entry = readdir(dir)) {
        if (is_dot(entry->d_name)) continue;
        bool listed = false;
        for (const char* name : known) listed = listed || std::strcmp(entry->d_name, name) == 0;
        if (!listed) die(std::string("the tool wrote outside the RAM-disk: /mnt/") + entry->d_name);
    }
    closedir(dir);
}

}  // namespace fuzz
