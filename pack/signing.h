// SPDX-License-Identifier: MIT
// `sorvane-pack sign`: a package a default device accepts, made into the
// same package with a signature record as its last record. The record goes
// at the end of the last file-set section (whose u32 length field is
// rewritten to count it) or, in a package without one, into a file-set
// section of its own appended to the package. --replace takes the old
// record off first.
//
// The signed bytes are the package so changed, up to the new record's 64
// signature bytes; a signer signs the statement of their SHA-256
// (signature.h). The signed bytes are written out once to learn the
// statement, and again with the signature after them to make the package.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "pack/result.h"
#include "pack/signature.h"
#include "pack/writer.h"

namespace sorvane::pack {

// Where the new record goes in a package.
struct SigningPlan {
    uint64_t keep = 0;  // the package's bytes kept, from offset 0
    // The last file-set section's length field and its new value; none
    // when a file-set section is appended.
    std::optional<uint64_t> length_offset;
    uint32_t length = 0;
    KeyId key_id{};
};

// Reads the package in `in` once with the lister, as a default device, and
// plans its signing with key id `id`. `in` must be seekable (a regular or
// spooled file); it is read from its start. Refuses (one message): a bare
// image list, a package a default device refuses, one that ends with a
// stray byte, one signed already (unless `replace`), one with a file whose
// name stands for the signature record's but is not the record ending it.
Result<SigningPlan> plan_signing(std::FILE* in, const KeyId& id, bool replace);

// Writes the signed bytes of the plan to `out` (the package's kept bytes
// with the length field changed, a file-set section head where one is
// appended, the new record up to its signature), reading `in` from its
// start; gives their SHA-256.
Result<Sha256Digest> write_signed_bytes(std::FILE* in, const SigningPlan& plan, Sink& out);

// A sink that only counts.
class NullSink : public Sink {
  protected:
    Status put(const void*, size_t) override { return {}; }
};

// Runs `command` through /bin/sh (`sh -c 'COMMAND "$@"' sh STATEMENT`),
// the path of the statement's file appended as its last argument, with
// SORVANE_SIGNED_DATA naming the file of the signed bytes and standard
// input from /dev/null; its standard error is ours. Gives what it printed
// on standard output; fails when it cannot start, exits with a status
// other than 0 or is ended by a signal.
Result<std::string> run_sign_command(const std::string& command, const std::string& statement,
                                     const std::string& signed_data);

// `in` as a seekable stream: itself when it is a regular file, else its
// bytes read once into an unnamed temporary file, read from its start.
// Fails with "cannot read NAME: why".
Result<std::FILE*> seekable(std::FILE* in, const std::string& name);

}  // namespace sorvane::pack
