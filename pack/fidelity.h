// SPDX-License-Identifier: MIT
// How close the package that `create` makes from extract's manifest comes
// to the package extracted, found by making it: the manifest is read and
// checked as `create` reads and checks it, and the package it makes is
// listed as it is written (a pipe between the writer and the lister, no copy
// on disk), its bytes digested on the way. The same bytes (SHA-256 and
// size, the original's digested as the first walk read it) are identical;
// the same verdict, device lines and files (as the lister reports them, on
// the device the first walk judged on) are equivalent; anything else
// differs, and says how.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pack/listing.h"
#include "pack/manifest_writer.h"
#include "pack/result.h"
#include "pack/signature.h"

namespace sorvane::pack {

// A package read once from `in`, as list_package reads it, digested on the
// way: stream() stands for `in` (unbuffered, without a descriptor of its
// own), and what it passes on is added to the SHA-256 and the count. A read
// that is not ready on a non-blocking `in` waits, as the device's reads do.
class DigestedInput {
  public:
    explicit DigestedInput(std::FILE* in);
    ~DigestedInput();
    DigestedInput(const DigestedInput&) = delete;
    DigestedInput& operator=(const DigestedInput&) = delete;

    // The stream to read, or nullptr where it could not be made.
    std::FILE* stream() const { return stream_; }
    // Reads what is left of the input to its end, so that the digest holds
    // it all, then gives the digest and the size.
    Sha256Digest finish(uint64_t* size);

    // The cookie's read (fopencookie): public for its callback only.
    ssize_t read(char* buffer, size_t n);

  private:
    std::FILE* in_;
    std::FILE* stream_ = nullptr;
    Sha256 hash_;
    uint64_t size_ = 0;
};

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
// package's own firmware version) and its bytes' `digest` and `size`. Fails
// where the package cannot be made although create takes the manifest (an
// input that cannot be read).
Result<Judgement> judge_remade(const std::string& manifest, const std::string& name,
                               const std::string& dir, const ListOutcome& original,
                               const Sha256Digest& digest, uint64_t size);

}  // namespace sorvane::pack
