// SPDX-License-Identifier: MIT
// How close the package that `create` makes from extract's manifest comes
// to the package extracted, found by making it: the manifest is read and
// checked as `create` reads and checks it, and the package it makes is
// listed as it is written (a pipe between the writer and the lister, no copy
// on disk), its bytes digested on the way. The same bytes (their SHA-256,
// the original's taken as the first walk read it) are identical;
// the same verdict, device lines and files (as the lister reports them, on
// the device the first walk judged on) are equivalent; anything else
// differs, and says how.
#pragma once

#include <string>
#include <vector>

#include "pack/list/listing.h"
#include "pack/manifest_writer.h"
#include "pack/result.h"
#include "pack/verification.h"

namespace sorvane::pack {

// What the package made again from a manifest is to the original.
struct Judgement {
    Fidelity fidelity = Fidelity::differs;
    // differs: how, one line each (create's refusal, the device's verdict,
    // the first line it prints otherwise, the files it leaves otherwise).
    std::vector<std::string> differences;
};

// Reads `manifest` (the text of the manifest named `name`, whose paths are
// relative to `dir`) as `create` does, makes its package and compares it
// with the original: its listing `original` (on the default device of the
// package's own firmware version) and the SHA-256 of its bytes, `digest`.
// Fails where the package cannot be made although create takes the manifest
// (an input that cannot be read).
Result<Judgement> judge_remade(const std::string& manifest, const std::string& name,
                               const std::string& dir, const ListOutcome& original,
                               const Sha256Digest& digest);

}  // namespace sorvane::pack
