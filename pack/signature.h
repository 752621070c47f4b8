// SPDX-License-Identifier: MIT
// Signed packages on the workstation: the signature record's bytes, key
// ids, Ed25519 keys read from their files, the statement a key signs, and
// the signature a signer hands back. Hashing, private keys and signing are
// OpenSSL's libcrypto; the check of a signature is libsodium's, as on the
// device; the record's layout is package/format.h's (SIGNATURE_*).
//
// A package's signed bytes are every byte from offset 0 up to the 64
// signature bytes of its last record; the key signs the statement that
// make_signature_statement builds from their SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pack/result.h"
#include "pack/writer.h"
#include "package/format.h"

struct evp_md_ctx_st;
struct evp_pkey_st;

namespace sorvane::pack {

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

// Where the passphrase of a protected private key comes from: the first
// line of a file, or else asked on /dev/tty with echo off.
struct PassphraseSource {
    std::optional<std::string> file;
};

// An Ed25519 private key, read from a PEM file as `openssl genpkey
// -algorithm ed25519` writes it, passphrase-protected or not.
class SigningKey {
  public:
    // Fails with "PATH: why": unreadable, not an Ed25519 private key, a
    // wrong passphrase, a protected key with no passphrase file and no
    // terminal to ask on.
    static Result<SigningKey> read(const std::string& path, const PassphraseSource& passphrase);

    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&&) = delete;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey();

    const PublicKey& public_key() const { return public_; }
    KeyId key_id() const { return key_id_of(public_); }
    Result<SignatureBytes> sign(const Statement& statement) const;

  private:
    SigningKey(evp_pkey_st* key, const PublicKey& pub) : key_(key), public_(pub) {}
    evp_pkey_st* key_;
    PublicKey public_;
};

// Whether `signature` is `key`'s Ed25519 signature of `statement`, as the
// device decides it: libsodium's crypto_sign_verify_detached.
bool verify_statement(const PublicKey& key, const Statement& statement,
                      const SignatureBytes& signature);

// The signature in what a signer printed: the 64 raw bytes, their base64
// (white space around it allowed), or an OpenSSH armored signature
// ("-----BEGIN SSH SIGNATURE-----") of an Ed25519 key over namespace
// SIGNATURE_NAMESPACE with hash SIGNATURE_HASH_NAME. Fails saying what it
// found instead.
Result<SignatureBytes> parse_signature(std::string_view text);

// A sink that signs what passes through it: everything written to it goes
// on to `out` and into the hash, except the last SIGNATURE_SIZE bytes,
// held back as the place of the signature. finish() signs the statement of
// the bytes that went on and writes the signature in that place, so a
// package whose last SIGNATURE_SIZE bytes are a placeholder is written
// signed in one pass.
class SigningSink : public Sink {
  public:
    explicit SigningSink(Sink& out) : out_(out) {}
    // Success, or the first failure of the writes, the signer or `out`.
    Status finish(const SigningKey& key);

  protected:
    Status put(const void* data, size_t n) override;

  private:
    Sink& out_;
    Sha256 hash_;
    std::array<uint8_t, SIGNATURE_SIZE> held_{};
    size_t held_count_ = 0;
};

}  // namespace sorvane::pack
