// SPDX-License-Identifier: MIT
// sorvane: unpacks one firmware update package into /mnt/ramdisk.
//
//   usage: sorvane -
//          sorvane <source-filename>
//
// Exit status 0 when every part of the package was extracted, verified and,
// for a sectioned package, accepted by the firmware version gate; 1 otherwise.
#include "cli/run_control.h"

// Identification line for `strings`: the version from the build (project()
// in CMakeLists.txt), the build date and time (SORVANE_BUILD_TIME, taken from
// SOURCE_DATE_EPOCH or the commit, so that builds stay reproducible) and, in
// a build from a git checkout, the commit (SORVANE_COMMIT).
#if !defined(SORVANE_VERSION) || !defined(SORVANE_BUILD_TIME)
#error "SORVANE_VERSION and SORVANE_BUILD_TIME are defined by the build"
#endif
#ifdef SORVANE_COMMIT
#define SORVANE_IDENT_COMMIT " " SORVANE_COMMIT
#else
#define SORVANE_IDENT_COMMIT ""
#endif
static const char IDENT[] =
    "$Id: " SORVANE_VERSION " sorvane " SORVANE_BUILD_TIME SORVANE_IDENT_COMMIT " $";

int main(int argc, char** argv) {
    // Keeps IDENT in the binary although nothing reads it.
    asm volatile("" : : "r"(IDENT));
    return sorvane::run(argc, argv);
}
