// SPDX-License-Identifier: MIT
// The file that `sorvane-pack create -o PATH` writes, such that a package
// appears under PATH whole or not at all, however the run ends.
//
// PATH is followed through symbolic links to the file they name, as `cp`
// and the shell's `>` do; a dangling link makes its target, and a loop is
// an error. What is found there decides how it is written:
//
//   nothing, or a regular file   written as a new file in the target's
//                                folder and put under the target's name
//                                once complete; an existing file's mode
//                                (and owner, where allowed) is kept
//   one of this process's own    written to that descriptor (/dev/stdout,
//   descriptors                  /dev/fd/N), as standard output is
//   anything else                written in place: a character device,
//                                a FIFO
//
// The new file has no name at all while it is written (O_TMPFILE), so it
// vanishes with the process even on SIGKILL, and is linked into place at
// the end. Where the file system cannot make unnamed files, it is a named
// temporary file beside the target (TARGET.XXXXXX) instead, which the
// caller removes if a signal ends the process (temporary_name()).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <utility>

#include "pack/result.h"

namespace sorvane::pack {

// Tries at a free temporary name before giving up; each is one of 62^6.
inline constexpr int TEMPORARY_NAME_TRIES = 100;

// PREFIX and six random letters and digits: a temporary name that nothing
// in its folder has, most likely (the caller creates it exclusively, and
// tries again on a clash).
std::string temporary_name(const std::string& prefix);

class OutputFile {
  public:
    // Resolves PATH and opens what is to be written. Fails with "cannot
    // write PATH: <why>".
    static Result<OutputFile> open(const std::string& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Discards the file unless commit() succeeded.
    ~OutputFile();

    // Where the package goes.
    std::FILE* stream() const { return stream_; }
    // The name of the unfinished file while it has one (the named
    // fallback), else empty.
    const std::string& temporary_name() const { return temporary_; }
    // True when the output is written in place, with nothing to rename.
    bool direct() const { return kind_ != Kind::replace; }

    // Closes stream(): every byte handed to it is in the file, or why not
    // ("cannot write PATH: <why>").
    Status finish();
    // After finish(), puts the file under its name. On failure nothing new
    // is left under any name.
    Status commit();
    // Closes the file and removes what it wrote under a temporary name;
    // a direct output keeps what was written to it.
    void discard();

  private:
    enum class Kind { replace, direct };
    OutputFile(std::string path, std::string target, Kind kind)
        : path_(std::move(path)), target_(std::move(target)), kind_(kind) {}

    Status fail(int error) const;
    Status link_unnamed();

    std::string path_;       // as given, for messages
    std::string target_;     // the name the package is to have, links followed
    std::string temporary_;  // the named fallback's name, while it has it
    Kind kind_;
    bool unnamed_ = false;  // an O_TMPFILE file, linked at commit()
    std::FILE* stream_ = nullptr;
    int linked_fd_ = -1;  // the unnamed file between finish() and commit()
};

}  // namespace sorvane::pack
