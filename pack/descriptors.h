// SPDX-License-Identifier: MIT
// Descriptor helpers of the trial run (both sides of the sandbox) and of
// `sign`'s external signer: a second read of what a descriptor is open on,
// whole writes and copies, a child process started with its descriptors
// arranged (and a failed exec told back to the parent), and the wait for
// it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pack/result.h"

namespace sorvane::pack {

// A new open file description of what `fd` is open on, read from its
// start; works for an unlinked file too. -1 with errno set when it fails.
int reopen(int fd);

// Writes all of `data`, retrying short and interrupted writes; false with
// errno set when a write fails.
bool write_all(int fd, const uint8_t* data, size_t n);

// Copies `from` to its end into `to`. When a read or a write fails, the
// Error is `reading` or `writing` with errno's text.
Status copy_fd(int from, int to, const std::string& reading, const std::string& writing);

// A program started in a child process.
struct Child {
    pid_t pid = -1;
    int exec_error = 0;  // errno of a failed exec (the child has ended with 127), or 0
};

// Forks; the child runs `prepare` (its descriptors and environment; false
// ends it with 127) and executes argv[0] with `argv`. The child gets SIGKILL
// when the parent dies, whatever ends it: a death signal that holds across
// exec (bar a set-user-ID program's), so nothing it runs outlives its
// parent. A failed exec's errno comes back through a close-on-exec pipe, so
// that the parent can say it; the parent waits for the child either way. An
// Error when the pipe or the fork cannot be made ("fork: REASON").
Result<Child> start_child(const std::vector<std::string>& argv,
                          const std::function<bool()>& prepare);

// The child's status from waitpid, retried when interrupted; -1 when it
// fails.
int wait_for(pid_t pid);

}  // namespace sorvane::pack
