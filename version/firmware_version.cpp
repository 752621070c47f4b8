// SPDX-License-Identifier: MIT
// The firmware version gate: the installed version read and compared with
// the package's (the compatibility code may not go down; the rest must
// match outside factory mode).
#include "version/firmware_version.h"

#include <cstdio>
#include <cstring>

namespace sorvane {

int factory_status = 255;

namespace {

// Compatibility codes: at most two bytes after the last '-', compared as
// unsigned values up to the first difference or a NUL both share. True when
// the installed code is greater than the package's.
bool code_goes_down(const char* installed_code, const char* package_code) {
    for (int i = 0; i < 2; ++i) {
        auto installed = static_cast<unsigned char>(installed_code[i]);
        auto package = static_cast<unsigned char>(package_code[i]);
        if (installed != package) return installed > package;
        if (installed == '\0') break;
    }
    return false;
}

}  // namespace

GateVerdict judge_versions(char* installed, char* package_version, bool factory_mode) {
    char* installed_dash = std::strrchr(installed, '-');
    if (installed_dash == nullptr) return GATE_INVALID_STRING;
    char* package_dash = std::strrchr(package_version, '-');
    if (package_dash == nullptr) return GATE_INVALID_STRING;

    if (code_goes_down(installed_dash + 1, package_dash + 1)) return GATE_NOT_COMPATIBLE;

    *installed_dash = '\0';
    *package_dash = '\0';
    if (std::strchr(installed, '-') == nullptr || std::strchr(package_version, '-') == nullptr) {
        return GATE_INVALID_STRING;
    }
    if (std::strcmp(installed, package_version) == 0 || factory_mode) return GATE_ACCEPT;
    return GATE_OTHER_FIRMWARE;
}

ExtractResult check_firmware_version(char* package_version) {
    std::FILE* file = std::fopen(VERSION_FILE, "r");
    if (file == nullptr) return fail(MSG_OPEN_VERSION_FAIL);
    // The first line, at most 31 characters; a newline that fits stays and
    // falls after the last '-', so the prefix comparison never sees it.
    char installed[VERSION_BUFFER_SIZE] = "";
    if (std::fgets(installed, sizeof installed, file) == nullptr) installed[0] = '\0';
    std::fclose(file);

    // Untaken branch (unreachable): judge_versions returns one of the four verdicts.
    switch (judge_versions(installed, package_version, factory_status == 0)) {
        case GATE_ACCEPT:
            return EXTRACT_OK;
        case GATE_INVALID_STRING:
            return fail(MSG_INVALID_VERSION_STRING);
        case GATE_NOT_COMPATIBLE:
            return fail(MSG_NOT_BACKWARD_COMPATIBLE);
        case GATE_OTHER_FIRMWARE:
            break;
    }
    return EXTRACT_FAIL;
}

}  // namespace sorvane
