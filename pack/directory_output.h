// SPDX-License-Identifier: MIT
// A real directory standing for the RAM-disk (extract): the files the walk
// writes land under it, by the model's paths, and nothing lands outside it.
// Every path is opened component by component relative to the directory's
// descriptor with O_NOFOLLOW, so no symbolic link in it is followed, one
// planted while the walk runs included; files are created with O_EXCL, and
// the only files truncated or appended to are the ones this output made
// (same device and inode).
//
// Each file appears under its name whole or not at all: it is written under
// a temporary name in its own folder (".NAME.XXXXXX") and renamed into place
// once the walk leaves it (another file is opened, or finish()). A name the
// walk writes again gets a new temporary file, which replaces the earlier
// one whole. At most one temporary file exists at a time, and on_temporary
// hears of it before it is made and when it has gone, so that a caller can
// remove it should a signal end the process; a failure removes it at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pack/list/ramdisk_model.h"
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

    // Puts the file being written under its name; then status().
    Status finish();

    // The files under their names so far, whole.
    size_t files_written() const { return made_.size(); }

    // Called with the folder (a descriptor) and name of the temporary file
    // about to be made, and with (-1, "") once there is none.
    std::function<void(int dir_fd, const std::string& name)> on_temporary;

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
    // A new temporary file for `path`, made its current file: its
    // descriptor, or -1 with errno set.
    int create(const std::string& path);
    // Renames the current file into place (or, after a failure, removes
    // it), and closes it.
    void close_current();
    void drop_current();
    void failed(const std::string& path, int error);
    // Copies up to n bytes of `in` (the file `from`) into the current file.
    Status copy_into(int in, const std::string& from, const std::string& path, uint64_t n);
    Status write_all(int fd, const std::string& path, const void* data, size_t n);

    int dir_fd_;
    std::string dir_;
    std::map<std::string, std::pair<dev_t, ino_t>> made_;
    std::string current_;  // the file open for writing, if any
    int current_fd_ = -1;
    int current_dir_fd_ = -1;        // the folder it goes in
    std::string current_last_;       // its name there
    std::string current_temporary_;  // its temporary name there
    std::optional<Error> error_;
    std::vector<std::string> trailers_;
};

}  // namespace sorvane::pack
