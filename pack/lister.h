// `sorvane-pack list`: the structure of a package, read front to back with
// the device's own stream primitives (package/stream.h) over pkg_stream, so
// it sees the bytes exactly as a device would. Nothing is written but the
// listing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace sorvane::pack {

struct ListOutcome {
    bool ok = true;
    // The first fault: where it stands in the package and what it is.
    uint64_t fault_offset = 0;
    std::string fault;
    // The firmware version a device would take to its version gate (the
    // last firmware version record, cut as the device cuts it).
    std::optional<std::string> firmware_version;
};

// Lists the package read from `in`, one line per section and record on
// `out` (nothing when `out` is null), and stops at the first fault: a wrong
// magic or tag, a checksum or CRC that does not match, an end of input
// inside a structure, or anything else a device would refuse.
ListOutcome list_package(std::FILE* in, std::FILE* out);

}  // namespace sorvane::pack
