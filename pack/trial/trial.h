// SPDX-License-Identifier: MIT
// `sorvane-pack try`: runs the real device tool on a package inside the
// device sandbox (sandbox/sandbox.sh: a private mount namespace with
// its own /mnt/ramdisk, /etc and facmode), set up as a device with the given
// installed version and mode, and reports what the tool printed, its exit
// status and the files it left.
//
// Two processes take part. Outside (trial_outside.cpp), try_package()
// starts the sandbox running sorvane-pack itself a second time (the hidden
// `sandboxed-try` command) and waits. Inside (trial_inside.cpp),
// run_sandboxed() sets the simulated device up, runs the tool and writes
// the report; everything it sets up vanishes with the namespace. The
// package and the --keep directory reach the inside as open descriptors,
// since the sandbox's own /mnt hides whatever the workstation has there;
// the inside's exit status (SANDBOXED_*) tells the outside how it ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pack/result.h"

namespace sorvane::pack {

// The device tool's file name ("sorvane", from the format): what the
// `$ ...` line of the report runs, and what sits beside sorvane-pack.
extern const char* const DEVICE_TOOL_NAME;

// What the simulated device looks like, and what runs on it.
struct Device {
    std::optional<std::string> installed;  // the line of /etc/firmware-version; none: no file
    bool own_version = false;              // `installed` was taken from the package
    bool factory = false;                  // facmode checkfac exits 0
    std::vector<std::string> directories;  // made in /mnt/ramdisk before the run
    // Bytes of a tmpfs mounted on /mnt/ramdisk, so that the tool's writes
    // past them fail as on a full device; none: the sandbox's /mnt tmpfs,
    // as large as the workstation's memory allows.
    std::optional<uint64_t> ramdisk_size;
};

// ------------------------------------------------------------ outside

struct TryRequest {
    // A path, or "-": standard input. Standard input, and a path that is not
    // a regular file (a pipe, a FIFO, a character device), is read once to
    // its end into a private temporary file (in $TMPDIR, or /tmp) that is
    // unlinked as soon as it is made; the tool then reads that, as
    // "sorvane -" on its standard input for "-", and by a path otherwise.
    // A FIFO without a writer blocks its open until one comes, as for cat.
    std::string package;
    Device device;
    bool installed_given = false;  // otherwise the package's own firmware version
    // A directory that gets a copy of every regular file the tool left in
    // /mnt/ramdisk, under the same relative path; made when missing, and
    // refused when it holds anything. Empty: no copy.
    std::string keep;
    std::string tool;     // the sorvane binary
    std::string sandbox;  // sandbox.sh
    std::string self;     // this sorvane-pack binary, run again inside
};

// How a run that the inside took over ended.
enum class TrialEnd {
    accepted,  // the tool exited 0
    // The tool refused, or the inside could not set the device up, copy
    // to the --keep directory or write standard output, and said so on
    // standard error itself.
    not_accepted,
    // The inside ended by SIGPIPE: standard output, which it shares, is a
    // closed pipe. The caller ends the same quiet way.
    closed_pipe,
    // A signal that ends a process by default reached this one while the
    // inside ran: the sandbox and everything under it were killed and
    // reaped, so nothing writes once the caller has ended, as it should
    // now, by that signal.
    signalled,
};

struct TrialOutcome {
    TrialEnd end;
    int signal = 0;  // for TrialEnd::signalled, the signal that came
};

// Opens the package and the --keep directory, keeps standard input (or a
// package that is not a regular file), starts the sandbox and waits for the
// inside. While it runs, the signals that end a process by default are
// caught (those ignored stay ignored), and this process is the reaper of
// whatever the sandbox leaves behind; every process it starts dies with it
// should it die all the same (SIGKILL). An Error when the package cannot be
// opened or kept, standard input not kept, the --keep directory not used, or
// the sandbox not started or did not run the inside; nothing was reported
// then.
Result<TrialOutcome> try_package(const TryRequest& request);

// ------------------------------------------------------------ inside

struct SandboxedRun {
    std::string tool;        // the sorvane binary
    std::string shown_name;  // the package as the `$ sorvane ...` line shows it
    int package_fd = -1;     // an open descriptor of the package
    bool on_stdin = false;   // the tool reads it as "sorvane -", otherwise by a path
    int keep_fd = -1;        // the --keep directory, or -1
    std::string keep_name;   // its name, for the report and messages
    Device device;
};

// Where the inside's report goes; the command gives one that writes
// standard output and says problems as its messages.
class Report {
  public:
    virtual ~Report() = default;
    // One line of the report, without its newline.
    virtual void line(const std::string& text) = 0;
    // What was written must reach the reader now: before the tool runs,
    // and before a --keep copy whose failure is said beside the report.
    virtual void flush() = 0;
    // A failure the run goes on past (the --keep copy), said where it
    // happens among the report's lines.
    virtual void problem(const Error& error) = 0;
};

enum class SandboxedEnd {
    accepted,     // the tool exited 0
    refused,      // it did not
    keep_failed,  // whatever its verdict, the --keep copy failed (told to the Report)
};

// Sets the device up, runs the tool and writes the report: the device, the
// `$ sorvane ...` line, the tool's output, its exit status, the files it
// left, the --keep copy and, after "Open output file fail", the --mkdir
// hints. An Error when this is not the sandbox, the device could not be set
// up as asked or the tool not started.
Result<SandboxedEnd> run_sandboxed(const SandboxedRun& run, Report& report);

// The inside's exit status, which the outside maps back: the tool's
// verdict, a failed --keep copy, an Error of run_sandboxed(), and standard
// output that could not be written (which the inside has said).
constexpr int SANDBOXED_ACCEPTED = 40;
constexpr int SANDBOXED_REFUSED = 41;
constexpr int SANDBOXED_KEEP_FAILED = 42;
constexpr int SANDBOXED_UNSET = 43;
constexpr int SANDBOXED_OUTPUT_FAILED = 44;

}  // namespace sorvane::pack
