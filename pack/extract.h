// SPDX-License-Identifier: MIT
// `sorvane-pack extract`: the device's walk of a package (list_package)
// with its files written into a real directory (DirectoryOutput), and for a
// package the device accepts the manifest that makes it again
// (draft_manifest) beside them, with the verdict on what `create` makes from
// it, found by making that package and comparing (fidelity.h).
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "pack/list/listing.h"
#include "pack/manifest_writer.h"
#include "pack/result.h"

namespace sorvane::pack {

struct Extraction {
    ListOutcome outcome;  // the device's verdict, lines and files
    // Accepted packages only: the manifest written (as DIR/manifest.name),
    // its verdict and, for a plain flash image, its image file.
    std::optional<ManifestDraft> manifest;
};

// Hears of each temporary file before it is made, by its folder (a
// descriptor) and name, and with (-1, "") once it has gone
// (DirectoryOutput::on_temporary).
using TemporaryHook = std::function<void(int dir_fd, const std::string& name)>;

// Reads the package from `in` (unbuffered, as list_package) and writes the
// files a device leaves into `dir`, which is made where missing and must be
// empty; then, where the device accepts the package, the manifest. Each file
// appears whole or not at all (directory_output.h). Fails where `dir` will
// not do or a write fails, saying how many files it wrote (whole); a
// package the device refuses is an Extraction without a manifest, its files
// left as the device leaves them.
Result<Extraction> extract_package(std::FILE* in, const std::string& dir,
                                   const TemporaryHook& on_temporary = {});

}  // namespace sorvane::pack
