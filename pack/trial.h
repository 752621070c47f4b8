// `sorvane-pack try`: runs the real device tool on a package inside the
// device sandbox (sandbox/sandbox.sh: a private mount namespace with
// its own /mnt/ramdisk, /etc and facmode), set up as a device with the given
// installed version and mode, and reports what the tool printed, its exit
// status and the files it left.
//
// The sandbox runs sorvane-pack itself a second time (the hidden
// `sandboxed-try` command), which sets the simulated device up, runs the
// tool and reports; everything it sets up vanishes with the namespace. The
// package and the --keep directory reach it as open descriptors, since the
// sandbox's own /mnt hides whatever the workstation has there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::pack {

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

struct TryRequest {
    // A path, or "-": standard input, read once into a private temporary
    // file (in $TMPDIR, or /tmp) that is unlinked as soon as it is made,
    // and given to the tool on its standard input ("sorvane -").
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

// Returns the tool's verdict, 0 or 1; 1 as well when the sandbox could not
// be set up, the package not opened, standard input not kept, the --keep
// directory not used or copied, or standard output not written (each with a
// message on standard error). Where the inside ended by SIGPIPE (standard
// output is a closed pipe), ends the process the same way.
int try_package(const TryRequest& request);

// The part inside the sandbox.
struct SandboxedRun {
    std::string tool;        // the sorvane binary
    std::string shown_name;  // the package as the `$ sorvane ...` line shows it
    int package_fd = -1;     // an open descriptor of the package
    bool on_stdin = false;   // the tool reads it as "sorvane -", otherwise by a path
    int keep_fd = -1;        // the --keep directory, or -1
    std::string keep_name;   // its name, for the report and messages
    Device device;
};

// Sets the device up, runs the tool, reports. Returns SANDBOXED_ACCEPTED or
// SANDBOXED_REFUSED (the tool's verdict), SANDBOXED_KEEP_FAILED when the
// --keep copy failed, SANDBOXED_UNSET when the device could not be set up
// as asked, this is not the sandbox or the tool could not be started (each
// said on standard error).
// SANDBOXED_OUTPUT_FAILED is the exit status of the inside when it could not
// write standard output, which it has said on standard error.
constexpr int SANDBOXED_ACCEPTED = 40;
constexpr int SANDBOXED_REFUSED = 41;
constexpr int SANDBOXED_KEEP_FAILED = 42;
constexpr int SANDBOXED_UNSET = 43;
constexpr int SANDBOXED_OUTPUT_FAILED = 44;
int run_sandboxed(const SandboxedRun& run);

// A --ramdisk-size: a whole number of bytes, optionally followed by K, M or
// G (powers of 1024, either case); none when it is not one, is 0 or does not
// fit in 64 bits.
std::optional<uint64_t> parse_size(const std::string& text);

// Every directory under /mnt/ramdisk must be a plain relative path.
bool valid_ramdisk_directory(const std::string& dir);

}  // namespace sorvane::pack
