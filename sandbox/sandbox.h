// SPDX-License-Identifier: MIT
// The device sandbox from inside: helpers for programs that run under
// sandbox/sandbox.sh (the test suites, the fuzzers and `sorvane-pack try`).
// It is a private mount namespace where /mnt/ramdisk, /etc/firmware-version
// and the facmode probe are the sandbox's own, so they can be set up freely.
//
// Every function that changes something first checks that the process is
// inside the sandbox and throws std::runtime_error otherwise, so a test run
// outside it can never touch the host's /etc or /mnt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// Device paths, as the tool sees them: package/format.h's EXTRACT_DIR and
// VERSION_FILE (tests/sandbox_test.cpp checks at compile time that they match).
inline constexpr const char* kRamdisk = "/mnt/ramdisk";
inline constexpr const char* kInstalledVersion = "/etc/firmware-version";

// Empty when this process is inside the sandbox; otherwise why it is not.
std::string why_outside();

// Back to the starting state: /mnt/ramdisk empty (any limit_ramdisk tmpfs
// unmounted), no /etc/firmware-version, probe "exit 1", empty probe log, and
// no leftover test inputs.
void reset();

// The sandbox's private state dir ($SORVANE_SANDBOX).
std::string state_dir();

// Where every write to /etc lands: the overlay's upper layer, or /etc itself
// where the sandbox holds a private copy instead (no overlayfs). Only what
// runs inside this sandbox changes it, while the merged /etc of an overlay
// also shows the host's live /etc beneath.
std::string etc_writes_dir();

// Writes /etc/firmware-version with exactly these bytes (no newline added).
void set_installed_version(const std::string& content);
void remove_installed_version();

// How the next runs of "facmode" behave: exit with this status; end by a
// signal so that system() reports no normal exit; or not be on PATH at all,
// so the shell reports 127.
void set_probe_exit(int status);
void set_probe_killed();
void set_probe_missing();
// Or: read its standard input to the end, log what it read and where its
// caller's standard input stood (see probe_log), then exit 1.
void set_probe_reading();

// The probe's runs since reset(): their number, and for each run its
// arguments, followed by " stdin-offset=N" when its standard input (shared
// with the caller) is a regular file, N being that file's offset then. A
// reading probe adds " read=N", the bytes it read, and, when its caller's
// standard input is a regular file, " caller-stdin-offset=N", that file's
// offset after the probe's read.
int probe_runs();
std::vector<std::string> probe_log();

// Mounts a tmpfs of this many bytes (rounded up to whole pages, > 0) on
// /mnt/ramdisk, so writes past it fail with ENOSPC. Call after reset() and
// before the run: files already in the ramdisk are hidden beneath it.
void limit_ramdisk(std::size_t bytes);

// Contents of /mnt/ramdisk/NAME, or nullopt unless a regular file is there.
std::optional<std::string> read_output(const std::string& name);

// Sorted paths, relative to /mnt/ramdisk, of every regular file under it.
std::vector<std::string> ramdisk_files();

// A whole file's bytes: nullopt when it cannot be opened; and the same
// with nothing for such a file. Read in large blocks, so files of many MiB
// are quick even in unoptimised builds.
std::optional<std::string> read_file_if_there(const std::string& path);
std::string read_file(const std::string& path);
// A file written with exactly these bytes (throws std::runtime_error when
// that fails).
void write_file(const std::string& path, const std::string& bytes);

// A path in the state dir for test inputs (its parent dirs are created).
std::string temp_path(const std::string& name);

}  // namespace sandbox
