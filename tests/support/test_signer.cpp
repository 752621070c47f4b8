// SPDX-License-Identifier: MIT
// The suites' signer over libsodium: the test keys read from their PEM
// files, packages signed as a release signer signs them.
#include "tests/support/test_signer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <sstream>

#ifndef SORVANE_TEST_KEYS
#error "SORVANE_TEST_KEYS names tests/keys"
#endif

namespace test_signer {

using namespace sorvane;

Key load(const std::string& pem_name) {
    Key key;
    if (sodium_init() < 0) ADD_FAILURE() << "libsodium does not start";
    std::ifstream in(std::string(SORVANE_TEST_KEYS) + "/" + pem_name);
    std::string line;
    std::string base64;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "-----BEGIN PRIVATE KEY-----") {
            inside = true;
        } else if (line == "-----END PRIVATE KEY-----") {
            break;
        } else if (inside) {
            base64 += line;
        }
    }
    uint8_t der[64];
    size_t der_length = 0;
    if (sodium_base642bin(der, sizeof der, base64.data(), base64.size(), nullptr, &der_length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        der_length != 48) {
        ADD_FAILURE() << pem_name << ": not an unencrypted Ed25519 private key";
        return key;
    }
    crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), der + der_length - 32);
    return key;
}

std::array<uint8_t, SIGNATURE_KEY_ID_SIZE> key_id(const Key& key) {
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, key.public_key.data(), key.public_key.size());
    std::array<uint8_t, SIGNATURE_KEY_ID_SIZE> id;
    std::memcpy(id.data(), digest, id.size());
    return id;
}

std::string record_content(const Key& key) { return pack::signature_content(key_id(key), {}); }

namespace {

// The last SIGNATURE_SIZE bytes of `package` replaced by SIGN's signature of
// the statement of the SHA-256 of every byte before them.
template <typename Sign>
void sign_last_record_by(std::string& package, const Sign& sign) {
    ASSERT_GE(package.size(), SIGNATURE_SIZE);
    const size_t signed_size = package.size() - SIGNATURE_SIZE;
    uint8_t digest[SIGNATURE_DIGEST_SIZE];
    crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(package.data()), signed_size);
    uint8_t statement[SIGNATURE_STATEMENT_SIZE];
    make_signature_statement(digest, statement);
    const std::array<uint8_t, SIGNATURE_SIZE> signature = sign(statement, sizeof statement);
    std::memcpy(&package[signed_size], signature.data(), signature.size());
}

}  // namespace

void sign_last_record(std::string& package, const Key& key) {
    sign_last_record_by(package, [&](const uint8_t* statement, size_t n) {
        std::array<uint8_t, SIGNATURE_SIZE> signature{};
        crypto_sign_detached(signature.data(), nullptr, statement, n, key.secret_key.data());
        return signature;
    });
}

std::array<uint8_t, SIGNATURE_SIZE> identity_r_signature(const Key& key, const uint8_t* message,
                                                         size_t n) {
    // a: the clamped first half of SHA-512 of the seed, as Ed25519 makes it.
    uint8_t expanded[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(expanded, key.secret_key.data(), 32);
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    uint8_t wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
    std::memcpy(wide, expanded, 32);
    uint8_t a[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(a, wide);
    std::array<uint8_t, SIGNATURE_SIZE> signature{};
    signature[0] = 1;  // R, the identity
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, signature.data(), 32);
    crypto_hash_sha512_update(&state, key.public_key.data(), key.public_key.size());
    crypto_hash_sha512_update(&state, message, n);
    crypto_hash_sha512_final(&state, wide);
    uint8_t k[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(k, wide);
    crypto_core_ed25519_scalar_mul(signature.data() + 32, k, a);
    return signature;
}

void sign_last_record_identity_r(std::string& package, const Key& key) {
    sign_last_record_by(package, [&](const uint8_t* statement, size_t n) {
        return identity_r_signature(key, statement, n);
    });
}

std::string signed_package(std::vector<pack::Section> sections, const Key& key) {
    if (sections.empty() || !std::holds_alternative<pack::FileSection>(sections.back())) {
        sections.emplace_back(pack::FileSection());
    }
    std::get<pack::FileSection>(sections.back())
        .files.push_back({SIGNATURE_NAME, pack::Payload::of(record_content(key))});
    std::string package = pack::sectioned_package(sections).value();
    sign_last_record(package, key);
    return package;
}

}  // namespace test_signer
