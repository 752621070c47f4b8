// SPDX-License-Identifier: MIT
// `sorvane-pack list`: reads a package front to back with the device's own
// stream primitives (package/stream.h) over pkg_stream and follows it exactly
// as the device tool would, without writing anything. It reports
// (ListOutcome, listing.h):
//
//   - the verdict the device tool gives the package on a device that runs
//     the package's own firmware version ("VERSION\n" in
//     /etc/firmware-version), or the version a GateDevice names, in normal
//     or factory mode, on a RAM-disk that has room for everything and holds
//     every directory the package's names need;
//   - the lines the device tool prints, and the files it leaves in the
//     RAM-disk (name, size, CRC-32), on success and on failure alike;
//   - warnings for what the device lets pass but a package should not hold:
//     stray bytes after the last record, a file that replaces an earlier
//     output, a name the next name record replaces, names that need a
//     directory, names and versions the package rules refuse, length fields
//     that do not match what they count;
//   - the package's kind and every section and record it read, each with
//     what its listing line shows (ListedRecord), and the warnings, each a
//     kind and its data (ListWarning), and where the device refuses, the
//     fault (ListFault), a kind and its data too: the walk writes no text;
//     the text and JSON listings are printers of the same records
//     (pack-cli/list_text.h, pack-cli/list_json.h), and pack/fault_text.h
//     words the fault.
//
// The walk is one file per device reader: package.cpp (the
// dispatcher and the version gate), flash.cpp, image_list.cpp,
// web.cpp and files.cpp of pack/list/, over the walker of walk.h and the
// RAM-disk model of ramdisk_model.h.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pack/list/listing.h"
#include "pack/list/ramdisk_model.h"
#include "pack/verification.h"

namespace sorvane::pack {

// The device whose version gate judges the package.
struct GateDevice {
    // The line of /etc/firmware-version, without its newline; none: the
    // package's own firmware version.
    std::optional<std::string> installed;
    bool factory = false;  // facmode checkfac exits 0
    // The public keys the device is built with: none, a default device
    // (the signature record is one more file); some, a device that accepts
    // only packages whose last record is a signature by one of them.
    std::vector<PublicKey> keys;
};

// Lists the package read from `in`, handing each section, record and
// warning to `sink` as the walk comes to them (none when the sink is
// empty), judged on `device`. `in` is made unbuffered first, as the
// device tool makes its package stream, so nothing may have read from it
// before. With an `output`, the files the device writes go there too, byte
// for byte (extract); without, the walk writes nothing. With a `digest`,
// every byte read is added to it, in order (extract holds the package made
// again to them).
ListOutcome list_package(std::FILE* in, const ListingSink& sink = {}, const GateDevice& device = {},
                         RamdiskOutput* output = nullptr, Sha256* digest = nullptr);

}  // namespace sorvane::pack
