// SPDX-License-Identifier: MIT
// The signature check of a signing device (a build with SORVANE_SIGNING,
// that is with public keys): every byte the readers take from pkg_stream is
// hashed with SHA-256 on the way in (package/stream.cpp), except the 64
// signature bytes; the file-set reader hands the signature record to
// extract_signature_record, and the dispatcher calls check_signature at the
// end of the input, before the version gate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/stream.h"

namespace sorvane {

// Starts the hash of the signed bytes; called before the first read.
void begin_signed_input();

// Adds n bytes that arrived from pkg_stream to the hash.
void hash_signed_input(const void* data, size_t n);

// True when a name record of length field `length` whose text starts with
// `name` names the signature record: exactly SIGNATURE_NAME, not a byte
// more or less.
bool is_signature_name(size_t length, const char* name);

// Reads the content of the signature record, whose size field (`size`)
// has been read, into `path`, and checks its head; then nothing may follow
// in the input. Prints its own failure line.
ExtractResult extract_signature_record(const char* path, uint32_t size);

// At the end of the input: the record must have been read, name a built-in
// key and hold that key's signature of the signed bytes. Prints its own
// failure line.
ExtractResult check_signature();

}  // namespace sorvane
