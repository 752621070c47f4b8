// `sorvane-pack list`: reads a package front to back with the device's own
// stream primitives (package/stream.h) over pkg_stream and follows it exactly
// as the device tool would, without writing anything. It reports:
//
//   - the verdict the device tool gives the package on a device that runs
//     the package's own firmware version ("VERSION\n" in
//     /etc/firmware-version), in normal mode, on a RAM-disk that has room
//     for everything and holds every directory the package's names need;
//   - the lines the device tool prints, and the files it leaves in the
//     RAM-disk (name, size, CRC-32), on success and on failure alike;
//   - warnings for what the device lets pass but a package should not hold:
//     stray bytes after the last record, a file that replaces an earlier
//     output, a name the next name record replaces, names that need a
//     directory, names and versions the package rules refuse, length fields
//     that do not match what they count.
//
// A listing line per section and record goes to `out` when it is given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::pack {

// A file the device leaves in the RAM-disk, by its path relative to it.
struct LeftFile {
    std::string name;
    uint64_t size = 0;
    uint32_t crc = 0;  // CRC-32 of the whole file
};

struct ListWarning {
    uint64_t offset;
    std::string text;
};

struct ListOutcome {
    bool accepted = false;  // the device tool's exit status would be 0
    // Where the device stops and why, when it refuses: the offset of the
    // record it was reading and a description (with the device's own line).
    uint64_t fault_offset = 0;
    std::string fault;
    std::vector<ListWarning> warnings;
    // The firmware version a device takes to its version gate (the last
    // firmware version record, as the device keeps it); none without one.
    std::optional<std::string> firmware_version;
    // Everything the device tool prints on standard output, in order.
    std::string device_output;
    // The files the device leaves, sorted by name.
    std::vector<LeftFile> files;
    // Directories (relative to the RAM-disk, sorted) that the package's
    // names need the RAM-disk to hold before the run.
    std::vector<std::string> directories;
};

// Lists the package read from `in`: one line per section and record and
// one per warning on `out` (nothing when `out` is null). `in` is made
// unbuffered first, as the device tool makes its package stream, so nothing
// may have read from it before.
ListOutcome list_package(std::FILE* in, std::FILE* out);

}  // namespace sorvane::pack
