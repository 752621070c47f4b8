// SPDX-License-Identifier: MIT
// Checking signed packages on the workstation: the SHA-256 of their signed
// bytes, the statement a key signs, key ids, Ed25519 public keys read from
// their files, and the check of a signature. Hashing is OpenSSL's
// libcrypto; the check is libsodium's, as on the device; the record's
// layout is package/format.h's (SIGNATURE_*). The reading side (the
// lister, verify, extract) needs this alone; signing is signer.h's.
//
// A package's signed bytes are every byte from offset 0 up to the 64
// signature bytes of its last record; the key signs the statement that
// statement_of builds from their SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pack/result.h"
#include "pack/signature_record.h"
#include "package/format.h"

struct evp_md_ctx_st;

namespace sorvane::pack {

// The type name of an OpenSSH Ed25519 key, in its key lines, key blobs and
// signatures.
inline constexpr const char SSH_ED25519[] = "ssh-ed25519";

using PublicKey = std::array<uint8_t, SIGNATURE_PUBLIC_KEY_SIZE>;
using Sha256Digest = std::array<uint8_t, SIGNATURE_DIGEST_SIZE>;
using Statement = std::array<uint8_t, SIGNATURE_STATEMENT_SIZE>;

// SHA-256 over bytes handed to it in any number of pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const void* data, size_t n);
    // The digest of everything added; the hash starts again empty.
    Sha256Digest finish();

  private:
    evp_md_ctx_st* context_;
};

// The first SIGNATURE_KEY_ID_SIZE bytes of SHA-256 of the raw public key.
KeyId key_id_of(const PublicKey& key);

// Lower-case hex of the bytes, two digits each.
std::string hex_bytes(const uint8_t* bytes, size_t n);
inline std::string hex_of(const KeyId& id) { return hex_bytes(id.data(), id.size()); }

// The statement an Ed25519 key signs for signed bytes hashing to `digest`.
Statement statement_of(const Sha256Digest& digest);

// An Ed25519 public key from PATH, read by the grammar the configure reads
// SORVANE_SIGNING_KEYS with (cmake/signing_keys.cmake), with the same
// reasons: carriage returns dropped and white space around it ignored, the
// file is exactly one PEM public key ("-----BEGIN PUBLIC KEY-----", as
// `openssl pkey -pubout` writes it) or exactly one OpenSSH line
// ("ssh-ed25519 AAAA... comment"). A private key (PEM, encrypted or not, or
// OpenSSH) is refused at once, saying how to get its public key; no
// passphrase is asked for. So is a key public_key_refusal refuses. Fails
// with "PATH: why".
Result<PublicKey> read_public_key(const std::string& path);
// The same from the text of such a file; `origin` names it in messages.
Result<PublicKey> parse_public_key(std::string_view text, const std::string& origin);

// Why a raw key is no key to check signatures with: not canonical (y not
// below 2^255 - 19), or of small order (its signatures can be made without
// a private key). None for a sound key.
std::optional<std::string> public_key_refusal(const PublicKey& key);

// Whether `signature` is `key`'s Ed25519 signature of `statement`, as the
// device decides it: libsodium's crypto_sign_verify_detached.
bool verify_statement(const PublicKey& key, const Statement& statement,
                      const SignatureBytes& signature);

}  // namespace sorvane::pack
