// SPDX-License-Identifier: MIT
// The suites' one way to start a process: the device tool, sorvane-pack, or
// any command, with its standard streams, signals and environment set as a
// case needs them, and what it wrote captured through files.
//
// The device tool's path comes from $SORVANE_TOOL; $SORVANE_EMULATOR, when
// set, is a command line put in front of it (space-separated words, such as
// "qemu-arm -L /usr/arm-linux-gnueabi"). sorvane-pack's path comes from
// $SORVANE_PACK. Inputs and captured output go through files in the
// sandbox's state dir, so these need the sandbox too.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ToolRun {
    int status;       // exit status, or 128 + signal number
    bool signalled;   // the process ended by a signal
    std::string out;  // everything it wrote to stdout (when captured)
    std::string err;  // everything it wrote to stderr
};

// How a process is started. Every field has the plain default: standard
// input from /dev/null, standard output and error captured, the signals at
// their default actions and none blocked, as a shell starts a foreground
// command.
struct Launch {
    // The command line, argv[0] first; a word without a '/' is looked up on
    // PATH.
    std::vector<std::string> words;

    // Standard input: the descriptor `stdin_fd` when it is set (left open
    // for the caller), else a file holding `stdin_bytes` when they are set,
    // else the file at `stdin_path`.
    std::string stdin_path = "/dev/null";
    std::optional<std::string> stdin_bytes;
    int stdin_fd = -1;
    // Runs in this process while the child does, e.g. to write a pipe the
    // child reads.
    std::function<void()> feed;

    enum class Out {
        capture,      // a file, read back into ToolRun::out
        full,         // /dev/full: every write fails with ENOSPC
        closed_pipe,  // a pipe whose read end is closed: every write gets SIGPIPE
        append,       // appended to the existing file `append_to`
        discard,      // /dev/null
    };
    Out out = Out::capture;
    std::string append_to;
    bool capture_err = true;  // false: standard error goes to /dev/null

    // SIGPIPE as the child starts with it: its default, ignored or blocked.
    enum class Sigpipe { left_default, ignored, blocked };
    Sigpipe sigpipe = Sigpipe::left_default;

    // Set in the child's environment on top of this process's.
    std::vector<std::pair<std::string, std::string>> env;
};

// A started process. The destructor of one never waited for kills and
// reaps it, so that a failed case leaves nothing running.
class Child {
  public:
    explicit Child(const Launch& launch);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Sends SIG to the child.
    bool signal(int sig) const;
    // True while the child runs; false once it has ended (it is then reaped,
    // and wait() returns at once).
    bool running();
    // Waits for the end and gives the run; the feed, if any, runs first.
    ToolRun wait();

  private:
    void reap(int wstatus);

    pid_t pid_ = -1;
    bool ended_ = false;
    int wstatus_ = 0;
    Launch::Out out_;
    bool capture_err_;
    std::string in_path_, out_path_, err_path_;  // files of this run, removed at the end
    std::function<void()> feed_;
};

// Starts LAUNCH, waits for it and gives the run.
ToolRun run(const Launch& launch);

// The device tool's command line: the emulator's words, the tool, then ARGS.
std::vector<std::string> tool_command(const std::vector<std::string>& args);

// sorvane-pack's command line: the tool at $SORVANE_PACK, then ARGS.
std::vector<std::string> pack_command(const std::vector<std::string>& args);

// Runs the command line WORDS with standard input read from IN_FD, which
// stays open for the caller; FEED runs beside it (see Launch::feed).
ToolRun run_command(const std::vector<std::string>& words, int in_fd,
                    const std::function<void()>& feed = {});

// Runs the device tool with ARGS (argv[1] on); stdin is STDIN_DATA, or
// /dev/null when that is null.
ToolRun run_tool(const std::vector<std::string>& args, const std::string* stdin_data = nullptr);

// Runs the device tool on a package file holding BYTES, given by its path.
ToolRun run_package_file(const std::string& bytes);

// Runs the device tool as "tool -" with BYTES on stdin.
ToolRun run_package_stdin(const std::string& bytes);

// Runs the device tool as "tool -" reading BYTES from a pipe whose read end
// is non-blocking (O_NONBLOCK, as a daemon may hand over its standard
// input): the first PAUSE_AT bytes are written, then, once the tool has
// taken them all from the pipe (or after some seconds, where it stops
// earlier), nothing for a moment, then the rest, and the pipe is closed. A
// tool that takes a read with nothing ready (EAGAIN) for the end stops at
// the pause; the run is the same whatever the timing for one that waits.
ToolRun run_package_nonblocking(const std::string& bytes, size_t pause_at);
