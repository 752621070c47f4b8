// SPDX-License-Identifier: MIT
// extract's output directory: every path walked from the directory's
// descriptor one component at a time, never through a symbolic link.
#include "pack/directory_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pack/text.h"

namespace sorvane::pack {

namespace {

// Whether the directory open at `fd` holds nothing but "." and "..".
Result<bool> is_empty(int fd) {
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
                     "older file passes for one the package holds");
    }
    return std::make_unique<DirectoryOutput>(fd, dir);
}

DirectoryOutput::DirectoryOutput(int dir_fd, std::string dir)
    : dir_fd_(dir_fd), dir_(std::move(dir)) {}

DirectoryOutput::~DirectoryOutput() {
    close_current();
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

void DirectoryOutput::failed(const std::string& path, int error) {
    if (!error_)
        error_ =
            Error("cannot write " + in_quotes(dir_ + "/" + path) + ": " + std::strerror(error));
}

Status DirectoryOutput::status() const {
    if (error_) return *error_;
    return {};
}

int DirectoryOutput::parent_of(const std::string& path, std::string* last) {
    int fd = ::dup(dir_fd_);
    size_t start = 0;
    for (size_t slash = path.find('/'); fd >= 0 && slash != std::string::npos;
         slash = path.find('/', start)) {
        const std::string part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == "." || part == "..") {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        // A link where the directory should be fails here (ELOOP or ENOTDIR).
        const int next =
            ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(fd);
        errno = error;
        fd = next;
    }
    *last = path.substr(start);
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
    const int error = fd < 0 ? open_error : errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
}

int DirectoryOutput::create(const std::string& path) {
    struct stat st;
    const int fd = open_at(path, O_WRONLY | O_CREAT | O_EXCL, &st);
    if (fd >= 0) made_[path] = {st.st_dev, st.st_ino};
    return fd;
}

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
    if (current_fd_ >= 0 && ::close(current_fd_) != 0) failed(current_, errno);
    current_fd_ = -1;
    current_.clear();
}

void DirectoryOutput::open(const std::string& path) {
    if (error_) return;
    close_current();
    // A file the device writes again is truncated: only one this output made.
    const int fd = made_.count(path) != 0 ? reopen(path, O_WRONLY | O_TRUNC) : create(path);
    if (fd < 0) return failed(path, errno);
    current_ = path;
    current_fd_ = fd;
}

Status DirectoryOutput::write_all(int fd, const std::string& path, const void* data, size_t n) {
    const char* at = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t done = ::write(fd, at, n);
        if (done < 0 && errno == EINTR) continue;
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
    if (path != current_) {
        close_current();
        const int fd = reopen(path, O_WRONLY | O_APPEND);
        if (fd < 0) return failed(path, errno);
        current_ = path;
        current_fd_ = fd;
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
    const int fd = create(path);
    if (fd < 0)
        return Error("cannot write " + in_quotes(dir_ + "/" + path) + ": " + std::strerror(errno));
    Status written = write_all(fd, path, bytes.data(), bytes.size());
    if (::close(fd) != 0 && written) {
        return Error("cannot write " + in_quotes(dir_ + "/" + path) + ": " + std::strerror(errno));
    }
    return written;
}

Status DirectoryOutput::copy_prefix(const std::string& from, const std::string& path, uint64_t n) {
    if (error_) return *error_;
    close_current();
    const int in = reopen(from, O_RDONLY);
    if (in < 0)
        return Error("cannot read " + in_quotes(dir_ + "/" + from) + ": " + std::strerror(errno));
    const int out = create(path);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return Error("cannot write " + in_quotes(dir_ + "/" + path) + ": " + std::strerror(error));
    }
    Status copied;
    std::vector<char> buffer(1 << 16);
    while (copied && n > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), n));
        const ssize_t got = ::read(in, buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            copied =
                Error("cannot read " + in_quotes(dir_ + "/" + from) + ": " + std::strerror(errno));
            break;
        }
        if (got == 0) break;
        copied = write_all(out, path, buffer.data(), static_cast<size_t>(got));
        n -= static_cast<uint64_t>(got);
    }
    ::close(in);
    if (::close(out) != 0 && copied) {
        return Error("cannot write " + in_quotes(dir_ + "/" + path) + ": " + std::strerror(errno));
    }
    return copied;
}

}  // namespace sorvane::pack
