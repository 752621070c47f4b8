// `sorvane-pack try`: runs the real device tool on a package inside the
// device sandbox (sandbox/sandbox.sh: a private mount namespace with
// its own /mnt/ramdisk, /etc and facmode), set up as a device with the given
// installed version and mode, and reports what the tool printed, its exit
// status and the files it left.
//
// The sandbox runs sorvane-pack itself a second time (the hidden
// `sandboxed-try` command), which sets the simulated device up, runs the
// tool and reports; everything it sets up vanishes with the namespace.
#pragma once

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
};

struct TryRequest {
    std::string package;  // path, or "-" for standard input
    Device device;
    bool installed_given = false;  // otherwise the package's own firmware version
    std::string tool;              // the sorvane binary
    std::string sandbox;           // sandbox.sh
    std::string self;              // this sorvane-pack binary, run again inside
};

// Returns the tool's verdict, 0 or 1; 1 as well when the sandbox could not
// be set up, the package not opened or standard output not written (with a
// message on standard error). Where the inside ended by SIGPIPE (standard
// output is a closed pipe), ends the process the same way.
int try_package(const TryRequest& request);

// The part inside the sandbox. `package_fd` is an open descriptor of the
// package (the path may be hidden by the sandbox's own /mnt), or -1 to give
// the tool standard input. Returns SANDBOXED_ACCEPTED or SANDBOXED_REFUSED,
// or 2 when this is not the sandbox. SANDBOXED_OUTPUT_FAILED is the exit
// status of the inside when it could not write standard output, which it
// has said on standard error.
constexpr int SANDBOXED_ACCEPTED = 40;
constexpr int SANDBOXED_REFUSED = 41;
constexpr int SANDBOXED_OUTPUT_FAILED = 42;
int run_sandboxed(const std::string& tool, const std::string& shown_name, int package_fd,
                  const Device& device);

// Every directory under /mnt/ramdisk must be a plain relative path.
bool valid_ramdisk_directory(const std::string& dir);

}  // namespace sorvane::pack
