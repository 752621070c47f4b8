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

// Compares `package_version` (a writable VERSION_BUFFER_SIZE buffer) with
// the first line of VERSION_FILE. The package's compatibility code may not be
// lower than the installed one, and the prefixes must match outside factory
// mode. The package version is cut at its last '-' in place once the codes
// have been compared. Returns 0 to accept, 1 to refuse.
ExtractResult check_firmware_version(char* package_version);

}  // namespace sorvane
