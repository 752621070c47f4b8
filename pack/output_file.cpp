// SPDX-License-Identifier: MIT
// create's output: written unnamed (or under a temporary name) beside its
// destination and linked into place only once whole.
#include "pack/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "pack/links.h"

namespace sorvane::pack {

std::string temporary_name(const std::string& prefix) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static unsigned counter = 0;
        const unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u + ++counter;
        for (size_t i = 0; i < sizeof random; ++i) {
            random[i] = static_cast<unsigned char>(seed >> (i * 5));
        }
    }
    std::string name = prefix;
    for (unsigned char byte : random) name += letters[byte % (sizeof letters - 1)];
    return name;
}

namespace {

namespace fs = std::filesystem;

// A name beside TARGET that nothing has yet: TARGET.XXXXXX.
std::string temporary_beside(const std::string& target) { return temporary_name(target + "."); }

// Links the unnamed file open as FD under NAME: through /proc (which any
// user may), or where /proc is missing by the descriptor itself (which
// needs privilege). 0 or the errno.
int link_descriptor(int fd, const std::string& name) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int error = errno;
    if (error != ENOENT || access("/proc/self/fd", F_OK) == 0) return error;
    return linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

}  // namespace

Result<OutputFile> OutputFile::open(const std::string& path) {
    FollowedLinks followed;
    if (const int error = follow_links(path, followed); error != 0) {
        return Error("cannot write " + path + ": " + std::strerror(error));
    }
    const std::string& target = followed.path;
    // A regular file, or nothing yet, is replaced; a /proc link is one of
    // this process's descriptors, written as it stands (with its offset and
    // append mode), or an open file that only the kernel can reach; the
    // rest (a device, a FIFO) is written in place.
    const bool existing = followed.exists && S_ISREG(followed.st.st_mode);
    const bool replace = !followed.in_proc && (existing || !followed.exists);
    OutputFile file(path, target, replace ? Kind::replace : Kind::direct);
    int fd = -1;
    if (followed.descriptor >= 0) {
        fd = fcntl(followed.descriptor, F_DUPFD_CLOEXEC, 0);
    } else if (!replace) {
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else {
        fd = ::open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        file.unnamed_ = fd >= 0;
        // The file system (or the kernel) makes no unnamed files.
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            std::string temporary = target + ".XXXXXX";
            fd = mkostemp(temporary.data(), O_CLOEXEC);
            if (fd >= 0) {
                file.temporary_ = std::move(temporary);
                const mode_t mask = umask(0);
                umask(mask);
                fchmod(fd, 0666 & ~mask);
            }
        }
    }
    if (fd < 0) return file.fail(errno).error();
    if (existing) {
        // Rewritten, not replaced: the owner and group where this user may
        // set them (else the group alone; else the file is this user's, as
        // a new one is), then the mode, which a change of owner can clear
        // bits of.
        if (fchown(fd, followed.st.st_uid, followed.st.st_gid) != 0 &&
            fchown(fd, static_cast<uid_t>(-1), followed.st.st_gid) != 0) {
        }
        fchmod(fd, followed.st.st_mode & 07777);
    }
    file.stream_ = fdopen(fd, "wb");
    if (file.stream_ == nullptr) {
        const int error = errno;
        close(fd);
        return file.fail(error).error();
    }
    return Result<OutputFile>(std::move(file));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      kind_(other.kind_),
      unnamed_(other.unnamed_),
      stream_(std::exchange(other.stream_, nullptr)),
      linked_fd_(std::exchange(other.linked_fd_, -1)) {
    other.temporary_.clear();
}

OutputFile::~OutputFile() { discard(); }

Status OutputFile::fail(int error) const {
    return Error("cannot write " + path_ + ": " + std::strerror(error));
}

Status OutputFile::finish() {
    // An unnamed file keeps a descriptor of its own until it is linked.
    if (unnamed_) linked_fd_ = fcntl(fileno(stream_), F_DUPFD_CLOEXEC, 0);
    const int failed_before = std::ferror(stream_);
    errno = 0;
    const int closed = std::fclose(stream_);
    const int error = errno;
    stream_ = nullptr;
    if (unnamed_ && linked_fd_ < 0) return fail(EMFILE);
    if (closed != 0) return fail(error != 0 ? error : EIO);
    if (failed_before != 0) return fail(EIO);
    return {};
}

Status OutputFile::commit() {
    if (kind_ == Kind::direct) return {};
    if (!temporary_.empty()) {
        if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
            const Status failed = fail(errno);
            discard();
            return failed;
        }
        temporary_.clear();
        return {};
    }
    const Status linked = link_unnamed();
    close(linked_fd_);
    linked_fd_ = -1;
    return linked;
}

Status OutputFile::link_unnamed() {
    const int error = link_descriptor(linked_fd_, target_);
    if (error == 0) return {};
    if (error != EEXIST) return fail(error);
    // An existing output: linked beside it, then renamed over it, which
    // replaces it in one step.
    for (int i = 0; i < TEMPORARY_NAME_TRIES; ++i) {
        const std::string beside = temporary_beside(target_);
        const int linked = link_descriptor(linked_fd_, beside);
        if (linked == EEXIST) continue;
        if (linked != 0) return fail(linked);
        if (std::rename(beside.c_str(), target_.c_str()) != 0) {
            const Status failed = fail(errno);
            unlink(beside.c_str());
            return failed;
        }
        return {};
    }
    return fail(EEXIST);
}

void OutputFile::discard() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (linked_fd_ >= 0) close(linked_fd_);
    linked_fd_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
}

}  // namespace sorvane::pack
