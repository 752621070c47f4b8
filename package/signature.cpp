// SPDX-License-Identifier: MIT
// The signature record and its check (package/signature.h).
//
//   name record      REC_FILE_NAME, length SIGNATURE_NAME_LENGTH, SIGNATURE_NAME
//   content head     TAG_CONTENT_DATA, u32 SIGNATURE_CONTENT_SIZE
//   content          SIGNATURE_MAGIC, algorithm, 3 reserved bytes (signed,
//                    not checked), 8-byte key id, 64-byte Ed25519 signature
//
// The record lands in EXTRACT_DIR like any file, then ends the package: a
// byte after it is refused. At the end of the input the key id picks a
// built-in key and that key must have signed the statement of the SHA-256
// of every byte before the 64 signature bytes: any of the built-in keys
// with that id.
//
// libsodium: only its SHA-256 and crypto_sign_verify_detached are called,
// neither of which needs sodium_init (which would read the kernel's
// randomness, which a device early in its boot may not have yet) nor takes
// anything from the system. On ARMv5TE the SHA-256 is the tool's own
// (package/sha256.h: hand-written assembly, 29 guest instructions a byte
// against libsodium's 39.5), every byte of a package passing through it.
#include "package/signature.h"

#include <sodium.h>

#include <cstring>

#include "package/sha256.h"
#include "signing_keys.h"

namespace sorvane {

namespace {

#if SORVANE_ARM5TE_LOOPS
using HashState = Sha256;
void hash_init(HashState& state) { sha256_init(state); }
void hash_update(HashState& state, const uint8_t* data, size_t n) { sha256_update(state, data, n); }
void hash_final(HashState& state, uint8_t (&digest)[SIGNATURE_DIGEST_SIZE]) {
    sha256_final(state, digest);
}
#else
using HashState = crypto_hash_sha256_state;
void hash_init(HashState& state) { crypto_hash_sha256_init(&state); }
void hash_update(HashState& state, const uint8_t* data, size_t n) {
    crypto_hash_sha256_update(&state, data, n);
}
void hash_final(HashState& state, uint8_t (&digest)[SIGNATURE_DIGEST_SIZE]) {
    crypto_hash_sha256_final(&state, digest);
}
#endif
static_assert(SIGNATURE_DIGEST_SIZE == SHA256_DIGEST_SIZE, "the signed bytes' hash is SHA-256");

HashState signed_hash;
uint8_t record[SIGNATURE_CONTENT_SIZE];
bool record_read = false;

// The key id of a raw public key: the first SIGNATURE_KEY_ID_SIZE bytes of
// its SHA-256.
bool key_id_matches(const uint8_t (&key)[SIGNATURE_PUBLIC_KEY_SIZE], const uint8_t* key_id) {
    HashState state;
    uint8_t digest[SIGNATURE_DIGEST_SIZE];
    hash_init(state);
    hash_update(state, key, sizeof key);
    hash_final(state, digest);
    return std::memcmp(digest, key_id, SIGNATURE_KEY_ID_SIZE) == 0;
}

}  // namespace

void begin_signed_input() {
    hash_init(signed_hash);
    record_read = false;
}

void hash_signed_input(const void* data, size_t n) {
    hash_update(signed_hash, static_cast<const uint8_t*>(data), n);
}

bool is_signature_name(size_t length, const char* name) {
    return length == SIGNATURE_NAME_LENGTH &&
           std::memcmp(name, SIGNATURE_NAME, SIGNATURE_NAME_LENGTH) == 0;
}

ExtractResult extract_signature_record(const char* path, uint32_t size) {
    if (size != SIGNATURE_CONTENT_SIZE) return fail(MSG_WRONG_FORMAT);
    std::FILE* out = open_output(path);
    if (out == nullptr) return fail(MSG_OPEN_OUTPUT_FAIL);
    // The head is signed, the signature itself is not. A record cut short
    // leaves its file empty, as any payload shorter than a block does.
    bool whole = read_bytes(record, SIGNATURE_OFFSET) == SIGNATURE_OFFSET &&
                 read_unhashed_bytes(record + SIGNATURE_OFFSET, SIGNATURE_SIZE) == SIGNATURE_SIZE;
    if (!whole) return finish_output(out, fail(MSG_READ_FAIL));
    if (finish_output(out, write_output(out, record, sizeof record)) != EXTRACT_OK)
        return EXTRACT_FAIL;
    if (std::memcmp(record, SIGNATURE_MAGIC, sizeof SIGNATURE_MAGIC) != 0 ||
        record[SIGNATURE_ALGORITHM_OFFSET] != SIGNATURE_ED25519) {
        return fail(MSG_WRONG_FORMAT);
    }
    // Only the end of the input may follow the record.
    uint8_t byte;
    if (read_bytes(&byte, 1) != 0) return fail(MSG_SIGNATURE_NOT_LAST);
    record_read = true;
    return EXTRACT_OK;
}

ExtractResult check_signature() {
    if (!record_read) return fail(MSG_SIGNATURE_MISSING);
    uint8_t digest[SIGNATURE_DIGEST_SIZE];
    hash_final(signed_hash, digest);
    uint8_t statement[SIGNATURE_STATEMENT_SIZE];
    make_signature_statement(digest, statement);
    // Every built-in key with the record's key id is tried: two keys may
    // share the 8 bytes of an id.
    const char* line = MSG_SIGNATURE_KEY_UNKNOWN;
    for (const auto& key : SIGNING_KEYS) {
        if (!key_id_matches(key, record + SIGNATURE_KEY_ID_OFFSET)) continue;
        if (crypto_sign_verify_detached(record + SIGNATURE_OFFSET, statement, sizeof statement,
                                        key) == 0) {
            return EXTRACT_OK;
        }
        line = MSG_SIGNATURE_CHECK_FAIL;
    }
    return fail(line);
}

}  // namespace sorvane
