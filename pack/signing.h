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
// (verification.h). The signed bytes are written out once to learn the
// statement, and again with the signature after them to make the package.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "pack/result.h"
#include "pack/verification.h"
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

// The 75-byte statement in a new file under $TMPDIR (else /tmp) for the
// sign command: its path, which the caller removes.
Result<std::string> write_statement_file(const Statement& statement);

// What the caller of run_sign_command() does about ending signals: hold
// them while the command starts (`starting`), learn its process group,
// which its leader's pid names, or -1 when it did not start, and let them
// through again (`started`), and hear that the group's leader has ended and
// been waited for (`ended`).
struct SignCommandHooks {
    std::function<void()> starting;
    std::function<void(pid_t group)> started;
    std::function<void()> ended;
};

// Runs `command` through /bin/sh (`sh -c 'COMMAND "$@"' sh STATEMENT`), the
// path of the statement's file appended as its last argument, in a process
// group of its own (which gets the terminal while it runs, where this
// process has it in the foreground), standard input from /dev/null, its
// standard error ours. The signed bytes of the plan (read from `in`) come
// to it through a pipe, once, front to back: SORVANE_SIGNED_DATA names it
// (/dev/fd/3), so no copy of the package is made; a command that reads
// only the statement stops the feed when it ends. Gives what it printed on
// standard output; fails when it cannot start, exits with a status other
// than 0 or is ended by a signal, or when the signed bytes it was given are
// not those of `statement` (the package changed meanwhile).
Result<std::string> run_sign_command(const std::string& command, const std::string& statement_path,
                                     std::FILE* in, const SigningPlan& plan,
                                     const Statement& statement, const SignCommandHooks& hooks);

// `in` as a seekable stream: itself when it is a regular file, else its
// bytes read once into an unnamed temporary file under $TMPDIR (else
// /tmp), read from its start.
// Fails with "cannot read NAME: why".
Result<std::FILE*> seekable(std::FILE* in, const std::string& name);

}  // namespace sorvane::pack
