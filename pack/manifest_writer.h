// SPDX-License-Identifier: MIT
// The manifest of a package a device accepts (extract): what `create` needs
// to make the package again from the files the device leaves. A manifest
// holds one flash section (two version records, firmware first, then a
// plain image or components), one web section without string records and
// one file section, each once and in that order, every name once; what a
// package holds beyond that has no place in it. The draft then holds the
// nearest manifest and says, in a note per difference, what the package
// made from it does otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pack/listing.h"

namespace sorvane::pack {

// How close the package that `create` makes from a manifest comes.
enum class Fidelity {
    identical,   // byte for byte the package
    equivalent,  // other bytes, but a device prints the same lines, leaves the same files
                 // and gives the same verdict
    differs,     // a device treats it otherwise, or `create` refuses the manifest
};

struct ManifestNote {
    Fidelity fidelity;  // equivalent or differs
    std::string text;   // one line
};

struct ManifestDraft {
    std::string text;  // the manifest, comments and all
    // The file name the manifest takes in the directory: "manifest.toml",
    // or "manifest.N.toml" where the package itself leaves a manifest.toml.
    std::string name = "manifest.toml";
    // A plain flash image: the file the manifest names for it and its size,
    // the first bytes of flash.bin (which ends in the checksum and the
    // trailing word a package adds).
    std::optional<std::string> image;
    uint64_t image_size = 0;
    std::vector<ManifestNote> notes;
    Fidelity fidelity = Fidelity::identical;  // the worst of the notes
};

// The manifest of an accepted package, from its listing: its input paths
// are the files the device leaves (relative to the directory they were left
// in, which the manifest shares), and the plain image file. `trailers` are
// the bytes of each jffs2 trailer, in order.
ManifestDraft draft_manifest(const ListOutcome& accepted, const std::vector<std::string>& trailers);

// `text` as a TOML basic string ("..." with escapes). Only valid UTF-8 goes
// in whole; each byte that is not part of it becomes U+FFFD.
std::string toml_string(const std::string& text);

// Whether `text` is valid UTF-8 (no overlong forms, surrogates, or code
// points over U+10FFFF).
bool valid_utf8(const std::string& text);

}  // namespace sorvane::pack
