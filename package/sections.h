// SPDX-License-Identifier: MIT
// The section and component readers. Each takes pkg_stream where the
// previous reader left it, prints its own line on a failure and returns an
// ExtractResult; the first failure ends the run.
#pragma once

#include <cstdint>

#include "package/stream.h"

namespace sorvane {

// Reads a sectioned or bare image list package from pkg_stream and, for a
// sectioned one, applies the firmware version gate at its end.
ExtractResult unpack_package();

// Flash section: versions, then flash.bin under its additive checksum or an
// embedded image list. Writes the firmware version into `version_buffer`
// (VERSION_BUFFER_SIZE bytes).
ExtractResult extract_flash_section(char* version_buffer);

// Web content section: www.tar.gz.
ExtractResult extract_web_section();

// File-set section: named files up to the end of the input.
ExtractResult extract_file_section();

// True when some '/'-separated component of `name` is exactly "..": such a
// name would lead out of EXTRACT_DIR and is refused.
bool has_parent_component(const char* name);

// Image list: component images up to the end of the input, or, with
// `stop_after_jffs2`, up to and including the jffs2 image and its trailer.
ExtractResult extract_image_list(bool stop_after_jffs2);

// One component image body: `out_name` and `crc_name` are full output paths.
ExtractResult extract_component_image(const char* out_name, const char* crc_name, uint32_t magic,
                                      uint16_t string_tag);

// The firmware version gate that ends a sectioned package: the dispatcher
// calls it, version/ (firmware_version.cpp) defines it, over the device's
// installed version and factory mode. Compares `package_version` (a
// writable VERSION_BUFFER_SIZE buffer) with the first line of VERSION_FILE:
// the package's compatibility code may not be lower than the installed one,
// and the prefixes must match outside factory mode. The package version is
// cut at its last '-' in place once the codes have been compared. Returns 0
// to accept, 1 to refuse.
ExtractResult check_firmware_version(char* package_version);

}  // namespace sorvane
