// SPDX-License-Identifier: MIT
// What the sorvane-pack commands share: their exit statuses, their way of
// complaining, the check of standard output at the end, the removal of a
// half-written output on any ending signal, and where the running binary is.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "pack/list/listing.h"
#include "pack/output_file.h"
#include "pack/result.h"
#include "pack/writer.h"

namespace sorvane::pack_cli {

// Exit statuses besides 0 (the app's footer in main.cpp tells users). A 2
// is decided from the command line alone, before any named file is looked
// at; anything found out from the files, the package or the device is 1.
constexpr int EXIT_BAD = 1;    // an input, the package or the (simulated) device said no
constexpr int EXIT_USAGE = 2;  // the command line is wrong

// "sorvane-pack: WHAT" on standard error, always one line: line breaks in
// WHAT become "; ", and any other control byte or byte that is not UTF-8
// shows as \xNN (pack::shown).
void complain(const std::string& what);

// Where and why the device refuses PACKAGE (- for standard input), as list,
// verify and extract all say it: "sorvane-pack: PKG: offset N: REASON".
void complain_refusal(const std::string& package, const pack::ListFault& fault);

// A usage error of COMMAND ("create", ...): "sorvane-pack: COMMAND: WHAT
// (sorvane-pack COMMAND --help)", as the parser's own. Returns EXIT_USAGE.
int complain_usage(const std::string& command, const std::string& what);

// Makes standard output's stream one that keeps the errno of its first
// failed write, so that finish_stdout() can always say why, however long
// before the end the stream found out. Called once, first thing.
void keep_stdout_errors();

// Standard output at the end of a command: flushes it, and when any write
// to it failed says "cannot write standard output: REASON" and returns
// FAILED instead of STATUS. Once that was said, later calls return STATUS
// unchanged, so the first caller's choice of status stands.
int finish_stdout(int status, int failed = EXIT_BAD);

// Says that a write to standard output failed with errno ERROR (at once,
// where a command finds out itself), as finish_stdout() would.
void complain_stdout(int error);

// While one lives, the signals that end a process are held back, so that
// it cannot end between making a file and remove_on_signal() naming it.
class EndingSignalsHeld {
  public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

  private:
    sigset_t old_;
};

// Has every signal that would end the process (SIGINT, SIGTERM, SIGQUIT,
// SIGPIPE, SIGXFSZ, SIGUSR1, SIGALRM, ...) remove PATH first, or nothing
// once PATH is empty. The process then ends by that signal, so its parent
// sees the usual status (128 + the signal in a shell). Signals that were
// ignored when the process started stay ignored. One such file at a time;
// call it with the signals held.
void remove_on_signal(const std::string& path);

// remove_on_signal() of the name NAME in the folder open as DIR_FD (kept
// open by the caller meanwhile), or of nothing when DIR_FD is -1.
void remove_on_signal_at(int dir_fd, const std::string& name);

// A file written whole or not at all (pack/output_file.h), its temporary
// name removed by a signal that ends the run, the signals held while it is
// made and put in place: put in place by close() after a success,
// discarded by close() after a failure or when it is dropped. create's
// package and every output of sign go through one.
class WholeOutput {
  public:
    // Fails as OutputFile::open does ("cannot write PATH: <why>").
    static pack::Result<WholeOutput> open(const std::string& path);
    WholeOutput(WholeOutput&& other) noexcept;
    WholeOutput& operator=(WholeOutput&&) = delete;
    ~WholeOutput() { drop(); }

    pack::OutputFile& file() { return *file_; }

    // Given how the writing went, finishes the file and, after a success,
    // puts it in place. `ready`, when given, runs once every byte is in the
    // file and before it is put in place; false from it leaves nothing new
    // under the name (and close() gives an error that says so).
    pack::Status close(pack::Status status, const std::function<bool()>& ready = {});

  private:
    WholeOutput() = default;
    void drop();

    std::optional<pack::OutputFile> file_;
};

// Has every signal that would end the process send that signal (and
// SIGCONT) to the process group GROUP first and wait for its leader
// (GROUP's own pid) to end, or nothing once GROUP is -1: a command that the
// process runs in a group of its own ends with it, and cleans up first.
// Call it with the signals held.
void end_group_on_signal(pid_t group);

// Whether OUTPUT (a path, or - for standard output) is a terminal, through
// links (/dev/stdout, /dev/tty, /dev/pts/N): a package is never written to
// one.
bool is_terminal(const std::string& output);

// Why OUTPUT, a terminal, is not written: "refusing to write a package to a
// terminal; redirect standard output" (for -), or naming OUTPUT.
std::string terminal_refusal(const std::string& output);

// Where OPTION (--key, --sign) names the file PATH to sign with: why it
// will not do when it holds a public key (a PEM PUBLIC KEY or an
// ssh-ed25519 line) in place of the private key, else nothing.
std::optional<std::string> public_key_given(const std::string& path, const std::string& option);

// Opens PACKAGE (a path, or - for standard input) for reading; null with
// errno set where it cannot be read (a directory: EISDIR).
std::FILE* open_package(const std::string& package);

// The running binary, or an empty path when /proc does not tell. Installed,
// the device tool and the sandbox script sit near it (libexec/sorvane/).
std::filesystem::path self_path();

}  // namespace sorvane::pack_cli
