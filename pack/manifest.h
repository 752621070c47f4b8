// SPDX-License-Identifier: MIT
// The TOML manifest of `sorvane-pack create`. The schema is documented in
// examples/README.md; in short:
//
//   type = "sectioned"             # or "image-list"; default "sectioned"
//   firmware_version = "ACME-X1-05"
//   script_version = "S-1"
//
//   [flash]
//   image = "system.img"           # a plain system image, or instead:
//   [[flash.components]]           # an embedded image list, jffs2 last
//   kind = "kernel"                # kernel rootfs l2boot l0boot bootenv jffs2
//   path = "kernel.mkimg"
//   strings = ["built 2024-05-02"] # optional string records
//
//   [web]
//   path = "www.tar.gz"
//
//   [[files]]
//   name = "config/network.conf"   # its name in the RAM-disk
//   path = "network.conf"
//   # name_hex = "6d6f7464ff"      # instead of name (path_hex, of path):
//                                  # the bytes in hex, for a name not UTF-8
//
//   [[components]]                 # image-list packages: the list itself
//
// Paths are relative to the manifest's directory (to the working folder for a
// manifest read from standard input).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pack/plan.h"

namespace sorvane::pack {

// Reads the manifest at `path` into a plan, or fails with every problem
// found (syntax, unknown keys, wrong types, missing entries), each as
// "<path>:<line>: <message>". The path is opened and read once, so a pipe
// or a FIFO serves as well as a file; one that cannot be read fails with
// "cannot read manifest <path>: <why>".
Result<Plan> read_manifest(const std::string& path);

// The same for a manifest read to its end from the open descriptor `fd`
// (standard input, say): `name` stands for it in messages, and its relative
// paths are taken from `base` (empty: the working folder).
Result<Plan> read_manifest(int fd, const std::string& name, const std::filesystem::path& base);

// The same for manifest `text` already in memory.
Result<Plan> parse_manifest(std::string_view text, const std::string& name,
                            const std::filesystem::path& base);

}  // namespace sorvane::pack
