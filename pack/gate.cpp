// SPDX-License-Identifier: MIT
// The device's version gate on the workstation (gate.h): the device's own
// judge_versions over the texts a device keeps, and the lines it prints.
#include "pack/gate.h"

#include <cstdio>
#include <cstring>

#include "package/format.h"
#include "version/firmware_version.h"

namespace sorvane::pack {

std::string kept_version(std::string_view text) {
    std::string kept(text.substr(0, text.find('\0')));
    return kept.substr(0, MAX_VERSION_TEXT);
}

std::optional<std::string> gate_refusal(const std::string& installed_file,
                                        const std::string& package_version, bool factory) {
    // The device reads the first line with fgets: at most 31 characters,
    // up to and including a newline.
    char installed[VERSION_BUFFER_SIZE] = "";
    size_t n = 0;
    while (n < MAX_VERSION_TEXT && n < installed_file.size()) {
        installed[n] = installed_file[n];
        if (installed_file[n++] == '\n') break;
    }
    installed[n] = '\0';
    char package[VERSION_BUFFER_SIZE] = "";
    const std::string kept = kept_version(package_version);
    std::memcpy(package, kept.c_str(), kept.size() + 1);

    std::string lines;
    switch (judge_versions(installed, package, factory)) {
        case GATE_ACCEPT:
            return std::nullopt;
        case GATE_INVALID_STRING:
            lines = std::string(MSG_INVALID_VERSION_STRING) + "\n";
            break;
        case GATE_NOT_COMPATIBLE:
            lines = std::string(MSG_NOT_BACKWARD_COMPATIBLE) + "\n";
            break;
        case GATE_OTHER_FIRMWARE:
            break;
    }
    char line[VERSION_BUFFER_SIZE + 64];
    std::snprintf(line, sizeof line, FMT_INVALID_FIRMWARE, package);
    return lines + line;
}

}  // namespace sorvane::pack
