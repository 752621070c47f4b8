// SPDX-License-Identifier: MIT
// Writes the signing device's seeds: every sectioned seed of IN signed with
// the test keys (tests/keys/a.pem and b.pem, in turn), with OpenSSL's
// Ed25519, so the fuzzer starts from packages the device accepts. Each seed
// is written twice, the record appended as the last file of its last
// section (signed_in_section: a seed ending in a file-set section) and in a
// file-set section of its own (signed_own_section: the others); one of the
// two is well-formed. Ed25519 signatures are deterministic, so the seeds are
// the same on every run.
//
//   usage: make_signed_seeds IN OUT
#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "package/format.h"

#ifndef SORVANE_TEST_KEYS
#error "SORVANE_TEST_KEYS names tests/keys"
#endif

namespace {

using namespace sorvane;

std::string le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) {
    return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}

EVP_PKEY* load_key(const std::string& name) {
    const std::string path = std::string(SORVANE_TEST_KEYS) + "/" + name;
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    return key;
}

// The record naming `key`, its signature bytes zero.
std::string record_for(EVP_PKEY* key) {
    uint8_t raw[SIGNATURE_PUBLIC_KEY_SIZE];
    size_t raw_size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &raw_size);
    uint8_t digest[SIGNATURE_DIGEST_SIZE];
    EVP_Digest(raw, raw_size, digest, nullptr, EVP_sha256(), nullptr);
    std::string content(reinterpret_cast<const char*>(SIGNATURE_MAGIC), sizeof SIGNATURE_MAGIC);
    content += static_cast<char>(SIGNATURE_ED25519);
    content += std::string(3, '\0');
    content += std::string(reinterpret_cast<const char*>(digest), SIGNATURE_KEY_ID_SIZE);
    content += std::string(SIGNATURE_SIZE, '\0');
    return le16(REC_FILE_NAME) + le16(SIGNATURE_NAME_LENGTH) + SIGNATURE_NAME +
           le16(TAG_CONTENT_DATA) + le32(SIGNATURE_CONTENT_SIZE) + content;
}

bool sign(std::string& package, EVP_PKEY* key) {
    const size_t signed_size = package.size() - SIGNATURE_SIZE;
    uint8_t digest[SIGNATURE_DIGEST_SIZE];
    EVP_Digest(package.data(), signed_size, digest, nullptr, EVP_sha256(), nullptr);
    uint8_t statement[SIGNATURE_STATEMENT_SIZE];
    make_signature_statement(digest, statement);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t signature_size = SIGNATURE_SIZE;
    bool done = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                EVP_DigestSign(ctx, reinterpret_cast<uint8_t*>(&package[signed_size]),
                               &signature_size, statement, sizeof statement) == 1;
    EVP_MD_CTX_free(ctx);
    return done && signature_size == SIGNATURE_SIZE;
}

bool write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }
    EVP_PKEY* keys[] = {load_key("a.pem"), load_key("b.pem")};
    for (EVP_PKEY* key : keys) {
        if (key == nullptr) {
            std::fprintf(stderr, "make_signed_seeds: cannot read the test keys\n");
            return 1;
        }
    }
    std::vector<std::string> names;
    if (DIR* dir = opendir(argv[1])) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    size_t turn = 0;
    for (const std::string& name : names) {
        std::ifstream in(std::string(argv[1]) + "/" + name, std::ios::binary);
        const std::string seed{std::istreambuf_iterator<char>(in), {}};
        if (seed.size() < 4 || seed.compare(0, 4, le32(PKG_MAGIC)) != 0) continue;
        EVP_PKEY* key = keys[turn++ % 2];
        const std::string record = record_for(key);
        std::string in_section = seed + record;
        std::string own_section = seed + le16(TAG_FILE_SECTION) +
                                  le32(static_cast<uint32_t>(4 + record.size())) +
                                  le32(FILE_SECTION_MAGIC) + record;
        const std::string out = std::string(argv[2]) + "/" + name;
        if (!sign(in_section, key) || !sign(own_section, key) ||
            !write(out + "_signed_in_section", in_section) ||
            !write(out + "_signed_own_section", own_section)) {
            std::fprintf(stderr, "make_signed_seeds: cannot write %s\n", out.c_str());
            return 1;
        }
    }
    for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
    return 0;
}
