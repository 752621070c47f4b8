// SPDX-License-Identifier: MIT
// sorvane: unpacks one firmware update package into /mnt/ramdisk.
//
//   usage: sorvane -
//          sorvane <source-filename>
//
// Exit status 0 when every part of the package was extracted, verified and,
// for a sectioned package, accepted by the firmware version gate; 1 otherwise.
#include "cli/run_control.h"

// Identification line for `strings`. The version comes from the build
// (project() in CMakeLists.txt); the build date and time follow
// SOURCE_DATE_EPOCH when it is set, so builds stay reproducible.
#ifndef SORVANE_VERSION
#error "SORVANE_VERSION is defined by the build"
#endif
static const char IDENT[] = "$Id: " SORVANE_VERSION " sorvane " __DATE__ " " __TIME__ " $";

int main(int argc, char** argv) {
    // Keeps IDENT in the binary although nothing reads it.
    asm volatile("" : : "r"(IDENT));
    return sorvane::run(argc, argv);
}
