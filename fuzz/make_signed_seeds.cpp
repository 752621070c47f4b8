// SPDX-License-Identifier: MIT
// Writes the signing device's seeds: every sectioned seed of IN signed with
// the test keys (tests/keys/a.pem and b.pem, in turn), by the host
// library's signer (pack/signer.h), so the fuzzer starts from packages the device accepts. Each
// seed is written twice, the record appended as the last file of its last section
// (signed_in_section: a seed ending in a file-set section) and in a file-set section of its own
// (signed_own_section: the others); one of the two is well-formed. Ed25519 signatures are
// deterministic, so the seeds are the same on every run.
//
//   usage: make_signed_seeds IN OUT
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pack/signer.h"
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

std::optional<pack::SigningKey> load_key(const std::string& name) {
    auto key = pack::SigningKey::read(std::string(SORVANE_TEST_KEYS) + "/" + name, {});
    if (!key) return std::nullopt;
    return std::move(*key);
}

// Signs `package`, whose last SIGNATURE_SIZE bytes are a record's signature.
bool sign(std::string& package, const pack::SigningKey& key) {
    const size_t signed_size = package.size() - SIGNATURE_SIZE;
    pack::Sha256 hash;
    hash.add(package.data(), signed_size);
    auto signature = key.sign(pack::statement_of(hash.finish()));
    if (!signature) return false;
    std::copy(signature->begin(), signature->end(), &package[signed_size]);
    return true;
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
    std::optional<pack::SigningKey> keys[] = {load_key("a.pem"), load_key("b.pem")};
    for (const auto& key : keys) {
        if (!key) {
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
        const pack::SigningKey& key = *keys[turn++ % 2];
        const std::string record = pack::signature_record(key.key_id(), {});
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
    return 0;
}
