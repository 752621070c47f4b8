// SPDX-License-Identifier: MIT
// Signing packages on the workstation: Ed25519 private keys read from
// their files (OpenSSL's libcrypto), the signature a signer hands back, and
// the sink that signs a package as it is written. Over verification.h,
// never below it: the reading side does not see private keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pack/result.h"
#include "pack/signature_record.h"
#include "pack/verification.h"
#include "pack/writer.h"
#include "package/format.h"

struct evp_pkey_st;

namespace sorvane::pack {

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
