// SPDX-License-Identifier: MIT
// The firmware version gate.
//
// A version string has at least two '-': the two characters after the last
// '-' are the compatibility code, everything before it is the version
// prefix, which must itself contain a '-'.
#pragma once

#include "package/stream.h"

namespace sorvane {

// Exit status of the factory-mode probe; 0 means the device is in factory
// mode. Set once by main before the package is read.
extern int factory_status;

// What the gate makes of two versions.
enum GateVerdict {
    GATE_ACCEPT,
    GATE_INVALID_STRING,  // a string without '-', or a prefix without one
    GATE_NOT_COMPATIBLE,  // the package's compatibility code is lower
    GATE_OTHER_FIRMWARE,  // the prefixes differ outside factory mode
};

// The gate's rules on their own: `installed` (the version file's first
// line) against `package_version`, both writable NUL-terminated buffers
// that are cut at their last '-' once the codes have been compared. Prints
// nothing.
GateVerdict judge_versions(char* installed, char* package_version, bool factory_mode);

// Compares `package_version` (a writable VERSION_BUFFER_SIZE buffer) with
// the first line of VERSION_FILE. The package's compatibility code may not be
// lower than the installed one, and the prefixes must match outside factory
// mode. The package version is cut at its last '-' in place once the codes
// have been compared. Returns 0 to accept, 1 to refuse.
ExtractResult check_firmware_version(char* package_version);

}  // namespace sorvane
