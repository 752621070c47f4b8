// SPDX-License-Identifier: MIT
// The firmware version gate.
//
// A version string has at least two '-': the two characters after the last
// '-' are the compatibility code, everything before it is the version
// prefix, which must itself contain a '-'.
#pragma once

#include "package/sections.h"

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

// check_firmware_version, the gate that the dispatcher calls at the end of a
// sectioned package, is declared with the readers it follows
// (package/sections.h) and defined here.

}  // namespace sorvane
