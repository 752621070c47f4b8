// SPDX-License-Identifier: MIT
// A signer for the suites alone: signs packages with the test keys
// (tests/keys/*.pem) through libsodium, as a release signer would, so the
// device's check is tested against signatures it did not make itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pack/writer.h"
#include "package/format.h"

namespace test_signer {

struct Key {
    std::array<uint8_t, sorvane::SIGNATURE_PUBLIC_KEY_SIZE> public_key{};
    std::array<uint8_t, 64> secret_key{};  // libsodium's seed and public key
};

// The key pair of a PEM private key (PKCS#8, unencrypted): the seed is the
// last 32 bytes of its DER. A test key is named by its file in tests/keys
// ("a.pem"); a file that holds no Ed25519 key fails the calling test.
Key load(const std::string& pem_name);

// The first SIGNATURE_KEY_ID_SIZE bytes of SHA-256 of the raw public key.
std::array<uint8_t, sorvane::SIGNATURE_KEY_ID_SIZE> key_id(const Key& key);

// The 80-byte content of a signature record naming `key`, its signature
// bytes zero: what sign_last_record fills in.
std::string record_content(const Key& key);

// Signs `package`, whose last SIGNATURE_CONTENT_SIZE bytes are a record's
// content: its last 64 bytes become `key`'s signature of the statement of
// every byte before them.
void sign_last_record(std::string& package, const Key& key);

// `key`'s signature of the `n` bytes at `message` whose R is the identity
// point (01 00..00) and s = SHA-512(R || A || message) * a mod L, a the
// key's secret scalar: s B = R + SHA-512(R || A || message) A holds, so a
// verifier that does not refuse an R of small order (OpenSSL) takes it;
// libsodium, and so the device, refuses it.
std::array<uint8_t, sorvane::SIGNATURE_SIZE> identity_r_signature(const Key& key,
                                                                  const uint8_t* message, size_t n);

// As sign_last_record, with identity_r_signature.
void sign_last_record_identity_r(std::string& package, const Key& key);

// `sections` with the signature record naming `key` added as the last file
// (to the last section when it is a file-set section, otherwise in a new
// one), written and signed.
std::string signed_package(std::vector<sorvane::pack::Section> sections, const Key& key);

}  // namespace test_signer
