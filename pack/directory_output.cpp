// SPDX-License-Identifier: MIT
// extract's output directory: every path walked from the directory's
// descriptor one component at a time, never through a symbolic link.
#include "pack/directory_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pack/output_file.h"
#include "pack/text.h"

namespace sorvane::pack {

namespace {

// ".LAST.XXXXXX": a temporary name for the file LAST, in its folder.
std::string temporary_for(const std::string& last) { return temporary_name("." + last + "."); }

// Renames FROM to TO in the folder DIR_FD, where nothing may stand under TO.
int rename_new(int dir_fd, const std::string& from, const std::string& to) {
    // The kernel checks and renames in one step, so a file that appears under TO after create()
    // looked is not overwritten.
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only a refusal of the flag itself goes on to the link; another error, such as EEXIST for a
    // name already taken, is returned with errno as it stands.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a second link fails where TO exists.
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return -1;
    ::unlinkat(dir_fd, from.c_str(), 0);
    return 0;
}

// Whether the directory open at `fd` holds nothing but "." and "..".
Result<bool> is_empty(int fd) {
    // closedir() also closes the descriptor given to fdopendir(), so the listing gets a duplicate
    // and the caller's `fd` stays open.
    const int copy = ::dup(fd);
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (listing == nullptr) {
        const int error = errno;
        if (copy >= 0) ::close(copy);
        return Error(std::strerror(error));
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(listing);
    return empty;
}

}  // namespace

Result<std::unique_ptr<DirectoryOutput>> DirectoryOutput::open_empty(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("cannot make directory " + in_quotes(dir) + ": " + ec.message());
    // Opened before the emptiness check, so the check and every later write use the same directory
    // even if the name comes to mean another one.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Error("cannot open directory " + in_quotes(dir) + ": " + std::strerror(errno));
    Result<bool> empty = is_empty(fd);
    if (!empty || !*empty) {
        ::close(fd);
        if (!empty)
            return Error("cannot read directory " + in_quotes(dir) + ": " + empty.error().first());
        return Error("directory " + in_quotes(dir) +
                     " is not empty: extract writes into a new or empty directory, so that no "
                     "older file passes for one the package holds (empty it, or give another "
                     "directory)");
    }
    // The object owns `fd` from here on and closes it in its destructor.
    return std::make_unique<DirectoryOutput>(fd, dir);
}

DirectoryOutput::DirectoryOutput(int dir_fd, std::string dir)
    : dir_fd_(dir_fd), dir_(std::move(dir)) {}

// A file still being written is removed here, not put in place: only finish(), or moving on to
// another file, gives it its name.
DirectoryOutput::~DirectoryOutput() {
    drop_current();
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

// Keeps the first failure only. Once error_ is set, open() and write() do nothing, so later
// consequences cannot hide the original reason.
void DirectoryOutput::failed(const std::string& path, int error) {
    if (!error_)
        error_ =
            Error("cannot write " + in_quotes(dir_ + "/" + path) + ": " + std::strerror(error));
}

Status DirectoryOutput::status() const {
    if (error_) return *error_;
    return {};
}

// For "a/b/c" this makes and opens "a", then "b" relative to it, closing each folder once the next
// is open; it returns the descriptor of "b" with *last = "c". For a plain "c" it returns a
// duplicate of dir_fd_, so the caller can close the result in either case.
int DirectoryOutput::parent_of(const std::string& path, std::string* last) {
    int fd = ::dup(dir_fd_);
    size_t start = 0;
    for (size_t slash = path.find('/'); fd >= 0 && slash != std::string::npos;
         slash = path.find('/', start)) {
        const std::string part = path.substr(start, slash - start);
        start = slash + 1;
        // An empty part comes from a leading or doubled slash. Refusing it along with "." and ".."
        // means each step goes exactly one folder down, never up or in place.
        if (part.empty() || part == "." || part == "..") {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        // EEXIST is no failure yet: the openat() below decides whether what stands there is a real
        // directory.
        if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        // A link where the directory should be fails here (ELOOP or ENOTDIR).
        const int next =
            ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved because close() may change errno. When the open failed, fd becomes -1, which ends
        // the loop and is returned with this errno.
        const int error = errno;
        ::close(fd);
        errno = error;
        fd = next;
    }
    *last = path.substr(start);
    // A path ending in a slash leaves an empty last component, which cannot name a file.
    if (fd >= 0 && (last->empty() || *last == "." || *last == "..")) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int DirectoryOutput::open_at(const std::string& path, int flags, struct stat* st) {
    std::string last;
    const int parent = parent_of(path, &last);
    if (parent < 0) return -1;
    const int fd = ::openat(parent, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int open_error = errno;
    ::close(parent);
    if (fd >= 0 && ::fstat(fd, st) == 0) return fd;
    // When openat() succeeded but fstat() failed, errno still holds fstat's reason; otherwise
    // open_error is used, as closing the parent may have changed errno.
    const int error = fd < 0 ? open_error : errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
}

// Callers make sure no file is current first, since the current_ fields are overwritten here. The
// final name stays untouched until close_current() renames the temporary file over it.
int DirectoryOutput::create(const std::string& path) {
    std::string last;
    const int parent = parent_of(path, &last);
    if (parent < 0) return -1;
    // Only a file this output put there may stand under the name.
    struct stat st;
    // Without following links, a symbolic link under the name is seen as itself, fails S_ISREG and
    // is refused.
    if (::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const auto known = made_.find(path);
        if (!S_ISREG(st.st_mode) || known == made_.end() ||
            known->second != std::make_pair(st.st_dev, st.st_ino)) {
            ::close(parent);
            errno = EEXIST;
            return -1;
        }
    } else if (errno != ENOENT) {
        const int error = errno;
        ::close(parent);
        errno = error;
        return -1;
    }
    for (int i = 0; i < TEMPORARY_NAME_TRIES; ++i) {
        const std::string temporary = temporary_for(last);
        // Told before the file exists, so there is no moment at which a signal could leave a
        // temporary file the caller has not heard of.
        if (on_temporary) on_temporary(parent, temporary);
        const int fd = ::openat(parent, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            current_ = path;
            current_fd_ = fd;
            // The parent descriptor is kept open for the rename or the removal; drop_current()
            // closes it.
            current_dir_fd_ = parent;
            current_last_ = last;
            current_temporary_ = temporary;
            return fd;
        }
        const int error = errno;
        if (on_temporary) on_temporary(-1, "");
        // EEXIST here means the temporary name is taken, so another is tried; other errors would
        // only repeat.
        if (error != EEXIST) {
            ::close(parent);
            errno = error;
            return -1;
        }
    }
    ::close(parent);
    errno = EEXIST;
    return -1;
}

// The identity is checked on the open descriptor, not on the name, so a file swapped in afterwards
// cannot be read in place of the one checked.
int DirectoryOutput::reopen(const std::string& path, int flags) {
    struct stat st;
    const int fd = open_at(path, flags, &st);
    if (fd < 0) return -1;
    const auto known = made_.find(path);
    if (!S_ISREG(st.st_mode) || known == made_.end() ||
        known->second != std::make_pair(st.st_dev, st.st_ino)) {
        ::close(fd);
        errno = EEXIST;  // another file stands there now
        return -1;
    }
    return fd;
}

void DirectoryOutput::close_current() {
    if (current_fd_ < 0) return;
    struct stat st;
    // The identity is taken while the file is still open; a rename keeps device and inode, so it
    // is the one later checks will find under the final name.
    if (::fstat(current_fd_, &st) != 0) failed(current_, errno);
    // close() can report a write error that came late, so its result counts before the file gets
    // its name.
    if (::close(current_fd_) != 0) failed(current_, errno);
    // Cleared even when close() failed, so that drop_current() does not close the same number
    // twice.
    current_fd_ = -1;
    if (error_) return drop_current();
    const int dir = current_dir_fd_;
    const char* temporary = current_temporary_.c_str();
    const char* last = current_last_.c_str();
    // Over the earlier file of the name, where it is still the one this
    // output put there; else where nothing stands.
    struct stat there;
    const auto known = made_.find(current_);
    const bool over_own =
        known != made_.end() && ::fstatat(dir, last, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(there.st_mode) && known->second == std::make_pair(there.st_dev, there.st_ino);
    // A plain rename replaces the earlier file in one step. If that file has gone or been
    // replaced, rename_new() is used and fails where something stands under the name.
    const int renamed = over_own ? ::renameat(dir, temporary, dir, last)
                                 : rename_new(dir, current_temporary_, current_last_);
    if (renamed != 0) {
        failed(current_, errno);
        return drop_current();
    }
    made_[current_] = {st.st_dev, st.st_ino};
    // The temporary name no longer exists; clearing it keeps drop_current() from unlinking,
    // leaving it to close the folder and tell on_temporary.
    current_temporary_.clear();
    drop_current();
}

// Works from any state, with no current file too: each part is released only if held, and the
// fields are reset, so a second call does nothing.
void DirectoryOutput::drop_current() {
    if (current_fd_ >= 0) ::close(current_fd_);
    current_fd_ = -1;
    if (!current_temporary_.empty()) ::unlinkat(current_dir_fd_, current_temporary_.c_str(), 0);
    if (current_dir_fd_ >= 0) {
        if (on_temporary) on_temporary(-1, "");
        ::close(current_dir_fd_);
    }
    current_dir_fd_ = -1;
    current_temporary_.clear();
    current_last_.clear();
    current_.clear();
}

Status DirectoryOutput::finish() {
    close_current();
    return status();
}

void DirectoryOutput::open(const std::string& path) {
    if (error_) return;
    close_current();
    // A file the device writes again is a new one, which replaces the
    // earlier one whole when it is done.
    if (!error_ && create(path) < 0) failed(path, errno);
}

Status DirectoryOutput::write_all(int fd, const std::string& path, const void* data, size_t n) {
    const char* at = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t done = ::write(fd, at, n);
        if (done < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so EIO stands for it; retrying could loop forever.
        if (done <= 0) {
            const int error = done < 0 ? errno : EIO;
            return Error("cannot write " + in_quotes(dir_ + "/" + path) + ": " +
                         std::strerror(error));
        }
        at += done;
        n -= static_cast<size_t>(done);
    }
    return {};
}

void DirectoryOutput::write(const std::string& path, const void* data, size_t n) {
    if (error_) return;
    // `path` must have been opened before: for a file that is neither current nor in place,
    // reopen() fails and the output stops with that error.
    if (path != current_) {
        // More bytes for a file put in place before: a new one holding its
        // bytes so far, then these.
        close_current();
        if (error_) return;
        const int in = reopen(path, O_RDONLY);
        if (in < 0) return failed(path, errno);
        if (create(path) < 0) {
            const int error = errno;
            ::close(in);
            return failed(path, error);
        }
        // UINT64_MAX means up to the end of the file. `in` still reads the earlier file, which
        // keeps its name until the new one is renamed over it.
        Status copied = copy_into(in, path, path, UINT64_MAX);
        ::close(in);
        if (!copied) {
            error_ = copied.error();
            return drop_current();
        }
    }
    Status written = write_all(current_fd_, path, data, n);
    if (!written && !error_) error_ = written.error();
}

void DirectoryOutput::trailer(const void* data, size_t n) {
    trailers_.emplace_back(static_cast<const char*>(data), n);
}

Status DirectoryOutput::create_file(const std::string& path, const std::string& bytes) {
    if (error_) return *error_;
    close_current();
    if (error_) return *error_;
    if (create(path) < 0) {
        failed(path, errno);
        return *error_;
    }
    if (Status written = write_all(current_fd_, path, bytes.data(), bytes.size()); !written) {
        // No return here: finish() sees error_, removes the temporary file and returns this error.
        error_ = written.error();
    }
    return finish();
}

Status DirectoryOutput::copy_into(int in, const std::string& from, const std::string& path,
                                  uint64_t n) {
    std::vector<char> buffer(1 << 16);
    while (n > 0) {
        // With n = 100000 the reads ask for at most 65536 bytes and then, if that one was full,
        // 34464, so nothing past the prefix is copied.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), n));
        const ssize_t got = ::read(in, buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            return Error("cannot read " + in_quotes(dir_ + "/" + from) + ": " +
                         std::strerror(errno));
        }
        // The source ended before n bytes, which counts as success.
        if (got == 0) break;
        if (Status written = write_all(current_fd_, path, buffer.data(), static_cast<size_t>(got));
            !written) {
            return written;
        }
        n -= static_cast<uint64_t>(got);
    }
    return {};
}

Status DirectoryOutput::copy_prefix(const std::string& from, const std::string& path, uint64_t n) {
    if (error_) return *error_;
    // Puts the current file in place first, so `from` may be the file just written and is then
    // read with all its bytes.
    close_current();
    if (error_) return *error_;
    const int in = reopen(from, O_RDONLY);
    if (in < 0)
        return Error("cannot read " + in_quotes(dir_ + "/" + from) + ": " + std::strerror(errno));
    if (create(path) < 0) {
        const int error = errno;
        ::close(in);
        failed(path, error);
        return *error_;
    }
    Status copied = copy_into(in, from, path, n);
    ::close(in);
    if (!copied) error_ = copied.error();
    return finish();
}

}  // namespace sorvane::pack
