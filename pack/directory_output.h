// SPDX-License-Identifier: MIT
// A real directory standing for the RAM-disk (extract): the files the walk
// writes land under it, by the model's paths, and nothing lands outside it.
// Every path is opened component by component relative to the directory's
// descriptor with O_NOFOLLOW, so no symbolic link in it is followed, one
// planted while the walk runs included; files are created with O_EXCL, and
// the only files truncated or appended to are the ones this output made
// (same device and inode).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pack/ramdisk_model.h"
#include "pack/result.h"

namespace sorvane::pack {

class DirectoryOutput : public RamdiskOutput {
  public:
    // The directory `dir`, made with its parents where missing. An existing
    // one must be empty, so that no older file (or link) passes for one the
    // package holds.
    static Result<std::unique_ptr<DirectoryOutput>> open_empty(const std::string& dir);

    // Takes `dir_fd`, a directory opened for reading; `dir` names it in
    // messages.
    DirectoryOutput(int dir_fd, std::string dir);
    ~DirectoryOutput() override;
    DirectoryOutput(const DirectoryOutput&) = delete;
    DirectoryOutput& operator=(const DirectoryOutput&) = delete;

    void open(const std::string& path) override;
    void write(const std::string& path, const void* data, size_t n) override;
    void trailer(const void* data, size_t n) override;

    // Success, or the first failure ("cannot write DIR/PATH: reason").
    Status status() const;

    // The jffs2 trailers the walk passed over, in order.
    const std::vector<std::string>& trailers() const { return trailers_; }

    // A new file `path` holding `bytes` (it must not exist yet).
    Status create_file(const std::string& path, const std::string& bytes);
    // A new file `path` holding the first n bytes of `from`, a file this
    // output made (fewer where it holds fewer).
    Status copy_prefix(const std::string& from, const std::string& path, uint64_t n);

  private:
    // The directory holding `path`, made where missing, as a descriptor
    // (-1 with errno set); *last gets the last component.
    int parent_of(const std::string& path, std::string* last);
    // Opens `path` under the directory (`flags` | O_NOFOLLOW) and reads its
    // identity into `st`: the descriptor, or -1 with errno set.
    int open_at(const std::string& path, int flags, struct stat* st);
    // Opens a file this output made, for writing with `flags`; -1 with
    // errno set where it is no longer that file.
    int reopen(const std::string& path, int flags);
    int create(const std::string& path);
    void close_current();
    void failed(const std::string& path, int error);
    Status write_all(int fd, const std::string& path, const void* data, size_t n);

    int dir_fd_;
    std::string dir_;
    std::map<std::string, std::pair<dev_t, ino_t>> made_;
    std::string current_;  // the file open for writing, if any
    int current_fd_ = -1;
    std::optional<Error> error_;
    std::vector<std::string> trailers_;
};

}  // namespace sorvane::pack
