// SPDX-License-Identifier: MIT
// The manifest of a package a device accepts (extract): what `create` needs
// to make the package again from the files the device leaves. A manifest
// holds one flash section (two version records, firmware first, then a
// plain image or components), one web section without string records and
// one file section, each once and in that order, every name once; what a
// package holds beyond that has no place in it. The draft then holds the
// nearest manifest, with a note for each thing it holds otherwise. How close
// the package made from it comes is not guessed from those: extract makes
// it and compares (fidelity.h), and settle_manifest writes the verdict at
// the manifest's head.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pack/list/listing.h"

namespace sorvane::pack {

// How close the package that `create` makes from a manifest comes.
enum class Fidelity {
    identical,   // byte for byte the package
    equivalent,  // other bytes, but a device prints the same lines, leaves the same files
                 // and gives the same verdict
    differs,     // a device treats it otherwise, or `create` refuses the manifest
};

struct ManifestDraft {
    // The manifest's entries, without the comments at its head.
    std::string body;
    // The manifest as written: the comments at its head (the verdict, what
    // a device does otherwise, the notes), then the body; settle_manifest.
    std::string text;
    // The file name the manifest takes in the directory: "manifest.toml",
    // or "manifest.N.toml" where the package itself leaves a manifest.toml.
    std::string name = "manifest.toml";
    // A plain flash image: the file the manifest names for it and its size,
    // the first bytes of flash.bin (which ends in the checksum and the
    // trailing word a package adds).
    std::optional<std::string> image;
    uint64_t image_size = 0;
    // What the manifest holds otherwise than the package, one line each.
    std::vector<std::string> notes;
    // As measured (settle_manifest): how close the package made from the
    // manifest comes and, where a device treats it otherwise, how.
    Fidelity fidelity = Fidelity::differs;
    std::vector<std::string> differences;
};

// The manifest of an accepted package, from its listing: its input paths
// are the files the device leaves (relative to the directory they were left
// in, which the manifest shares), and the plain image file. `trailers` are
// the bytes of each jffs2 trailer, in order.
ManifestDraft draft_manifest(const ListOutcome& accepted, const std::vector<std::string>& trailers);

// Records the verdict on the package made from the draft's body, and how a
// device treats it otherwise (differs), and writes the manifest's text.
void settle_manifest(ManifestDraft& draft, Fidelity fidelity, std::vector<std::string> differences);

// `text` as a TOML basic string ("..." with escapes). Only valid UTF-8 goes
// in whole; each byte that is not part of it becomes U+FFFD.
std::string toml_string(const std::string& text);

// Whether `text` is valid UTF-8 (no overlong forms, surrogates, or code
// points over U+10FFFF).
bool valid_utf8(const std::string& text);

}  // namespace sorvane::pack
