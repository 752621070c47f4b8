// SPDX-License-Identifier: MIT
// The device's version gate, as the workstation asks it: the device code's
// own judge (version/firmware_version.h) over the texts a device keeps of
// /etc/firmware-version and of a package's version record, and the lines
// the device prints when it refuses. The package rules (rules.h) and the
// lister's gate ask it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorvane::pack {

// The text a device keeps of a version record: up to a NUL, 31 characters.
std::string kept_version(std::string_view text);

// The device gate's verdict on a package whose firmware version is
// `package_version` (as the device keeps it) on a device whose
// /etc/firmware-version holds `installed_file`, in factory mode or not.
// None when it accepts; otherwise the lines the device prints for the
// refusal, each ending in a newline.
std::optional<std::string> gate_refusal(const std::string& installed_file,
                                        const std::string& package_version, bool factory = false);

}  // namespace sorvane::pack
