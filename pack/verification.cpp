// SPDX-License-Identifier: MIT
// Checking signatures on the workstation (verification.h): SHA-256 over
// OpenSSL's libcrypto; public keys from PEM and OpenSSH files read as the
// configure reads them; the check of a signature by libsodium, as the
// device checks it.
#include "pack/verification.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "pack/file_roles.h"
#include "pack/text.h"

namespace sorvane::pack {

// ---------------------------------------------------------------- hashing

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        std::abort();  // libcrypto without SHA-256 or memory: nothing to go on with
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::add(const void* data, size_t n) {
    if (n != 0 && EVP_DigestUpdate(context_, data, n) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &size) != 1 || size != digest.size() ||
        EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        std::abort();
    }
    return digest;
}

KeyId key_id_of(const PublicKey& key) {
    Sha256 hash;
    hash.add(key.data(), key.size());
    const Sha256Digest digest = hash.finish();
    KeyId id{};
    std::memcpy(id.data(), digest.data(), id.size());
    return id;
}

std::string hex_bytes(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

Statement statement_of(const Sha256Digest& digest) {
    uint8_t in[SIGNATURE_DIGEST_SIZE];
    std::memcpy(in, digest.data(), sizeof in);
    uint8_t out[SIGNATURE_STATEMENT_SIZE];
    make_signature_statement(in, out);
    Statement statement{};
    std::memcpy(statement.data(), out, sizeof out);
    return statement;
}

namespace {

// Why a key file is refused, after "FILE: ": the configure's words as well
// (cmake/signing_keys.cmake), so the two say the same of every file.
constexpr const char* KEY_NOT_ONE =
    "not one Ed25519 public key: a key file holds one PEM \"-----BEGIN PUBLIC KEY-----\" block "
    "or one OpenSSH \"ssh-ed25519\" line, and nothing else";
constexpr const char* KEY_NOT_ED25519 =
    "that holds no Ed25519 key (another algorithm, or a damaged key)";
constexpr const char* KEY_NOT_CANONICAL =
    "an Ed25519 public key that is not canonical (its y coordinate is not below 2^255 - 19)";
constexpr const char* KEY_SMALL_ORDER =
    "an Ed25519 public key of small order (all zeros, the identity, ...), for which signatures "
    "can be made without a private key";

// Base64 as the configure decodes a key file's (cmake/signing_keys.cmake,
// sorvane_base64_to_hex): a whole number of groups, at most two '=' at the
// end, the bits left over zero. Gives the bytes, or why not in `why`, in
// the configure's words.
std::optional<std::string> key_base64(std::string_view text, std::string* why) {
    if (text.empty() || text.size() % 4 != 0) {
        *why = "base64 text of " + std::to_string(text.size()) +
               " characters, not a whole number of groups";
        return std::nullopt;
    }
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    if (pad > 2) {
        *why = "too much base64 padding";
        return std::nullopt;
    }
    static const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t value = 0;
    int bits = 0;
    for (const char c : text.substr(0, text.size() - pad)) {
        const size_t index = alphabet.find(c);
        if (index == std::string_view::npos) {
            *why = "a character outside base64";
            return std::nullopt;
        }
        value = value << 6 | static_cast<uint32_t>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(value >> bits);
            value &= (1u << bits) - 1;
        }
    }
    if (value != 0) {
        *why = "base64 text with stray bits at its end";
        return std::nullopt;
    }
    return out;
}

bool is_key_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Whether `text` names a private key: an OpenSSH one, or a PEM block whose
// label ends in "PRIVATE KEY" (PKCS#8, encrypted or not, and the older
// labels of a single algorithm, such as "EC PRIVATE KEY").
enum class PrivateKind { none, pem, openssh };
PrivateKind private_key_kind(std::string_view text) {
    if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos) {
        return PrivateKind::openssh;
    }
    const std::string_view begin = "-----BEGIN ";
    const std::string_view label_end = "PRIVATE KEY";
    for (size_t at = text.find(begin); at != std::string_view::npos;
         at = text.find(begin, at + 1)) {
        size_t end = at + begin.size();
        while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') ||
                                     (text[end] >= '0' && text[end] <= '9') || text[end] == ' ')) {
            ++end;
        }
        const std::string_view label = text.substr(at + begin.size(), end - at - begin.size());
        if (label.size() >= label_end.size() &&
            label.substr(label.size() - label_end.size()) == label_end &&
            text.substr(end, 5) == "-----") {
            return PrivateKind::pem;
        }
    }
    return PrivateKind::none;
}

// The y coordinates of the eight points of small order (0 and 1; the two
// of order 8; p - 1), the sign bit of x left out; the other encodings of
// 0 and 1, p and p + 1, are not canonical. libsodium refuses these as keys
// and as a signature's R.
constexpr uint8_t SMALL_ORDER[][SIGNATURE_PUBLIC_KEY_SIZE] = {
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

}  // namespace

std::optional<std::string> public_key_refusal(const PublicKey& key) {
    // y (255 bits, little-endian) at or above p = 2^255 - 19.
    bool past_p = (key[31] & 0x7F) == 0x7F && key[0] >= 0xED;
    for (size_t i = 1; i < 31; ++i) past_p = past_p && key[i] == 0xFF;
    if (past_p) return std::string(KEY_NOT_CANONICAL);
    PublicKey y = key;
    y[31] &= 0x7F;
    for (const auto& point : SMALL_ORDER) {
        if (std::memcmp(y.data(), point, y.size()) == 0) return std::string(KEY_SMALL_ORDER);
    }
    return std::nullopt;
}

Result<PublicKey> parse_public_key(std::string_view raw_text, const std::string& origin) {
    const std::string name = shown(origin);
    std::string text;
    text.reserve(raw_text.size());
    for (const char c : raw_text) {
        if (c != '\r') text += c;
    }
    switch (private_key_kind(text)) {
        case PrivateKind::openssh:
            return Error(name +
                         ": an OpenSSH private key where a public key belongs; ssh-keygen -y -f " +
                         name + " prints its public key");
        case PrivateKind::pem:
            return Error(name + ": a private key where a public key belongs; openssl pkey -in " +
                         name + " -pubout prints its public key");
        case PrivateKind::none:
            break;
    }
    // White space around the key is no part of it.
    size_t from = 0;
    size_t to = text.size();
    while (from < to && is_key_space(text[from])) ++from;
    while (to > from && is_key_space(text[to - 1])) --to;
    const std::string_view body = std::string_view(text).substr(from, to - from);

    const std::string_view pem_begin = "-----BEGIN PUBLIC KEY-----\n";
    const std::string_view pem_end = "-----END PUBLIC KEY-----";
    const std::string_view ssh = SSH_ED25519;
    std::string base64;
    std::string_view kind;
    std::string_view prefix;
    if (body.substr(0, pem_begin.size()) == pem_begin &&
        body.size() >= pem_begin.size() + pem_end.size() &&
        body.substr(body.size() - pem_end.size()) == pem_end &&
        body.substr(pem_begin.size(), body.size() - pem_begin.size() - pem_end.size()).find('-') ==
            std::string_view::npos) {
        for (const char c :
             body.substr(pem_begin.size(), body.size() - pem_begin.size() - pem_end.size())) {
            if (c != '\n') base64 += c;
        }
        kind = "PEM public key";
        prefix = std::string_view("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    } else if (body.substr(0, ssh.size()) == ssh && body.size() > ssh.size() &&
               (body[ssh.size()] == ' ' || body[ssh.size()] == '\t') &&
               body.find('\n') == std::string_view::npos) {
        std::string_view rest = body.substr(ssh.size());
        rest.remove_prefix(rest.find_first_not_of(" \t"));
        base64 = std::string(rest.substr(0, rest.find_first_of(" \t")));
        kind = "OpenSSH ssh-ed25519 line";
        prefix = std::string_view("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    } else {
        return Error(name + ": " + KEY_NOT_ONE);
    }
    std::string why;
    const std::optional<std::string> bytes = key_base64(base64, &why);
    if (!bytes) return Error(name + ": damaged " + std::string(kind) + ": " + why);
    if (bytes->size() != prefix.size() + SIGNATURE_PUBLIC_KEY_SIZE ||
        std::string_view(*bytes).substr(0, prefix.size()) != prefix) {
        return Error(name + ": " + std::string(kind) + " " + KEY_NOT_ED25519);
    }
    PublicKey key{};
    std::memcpy(key.data(), bytes->data() + prefix.size(), key.size());
    if (const std::optional<std::string> refusal = public_key_refusal(key)) {
        return Error(name + ": " + *refusal);
    }
    return key;
}

Result<PublicKey> read_public_key(const std::string& path) {
    Result<std::string> text = read_whole(path);
    if (!text) return Error(path + ": cannot read it: " + text.error().first());
    return parse_public_key(*text, path);
}

bool verify_statement(const PublicKey& key, const Statement& statement,
                      const SignatureBytes& signature) {
    // libsodium's verdict, the device's own: among others it refuses a
    // signature whose R is of small order (the identity), which OpenSSL
    // takes. Nothing here needs sodium_init (as on the device).
    return crypto_sign_verify_detached(signature.data(), statement.data(), statement.size(),
                                       key.data()) == 0;
}

}  // namespace sorvane::pack
