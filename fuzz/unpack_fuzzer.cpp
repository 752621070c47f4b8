// SPDX-License-Identifier: MIT
// libFuzzer target: each input is one whole package, read by unpack_package
// from an in-memory pkg_stream the way the tool reads a package file.
//
// The tool writes into /mnt/ramdisk and reads /etc/firmware-version, so the
// target runs only inside the device sandbox (sandbox/sandbox.sh) and
// refuses to start anywhere else. There it puts a small tmpfs on
// /mnt/ramdisk (a full RAM-disk is part of what is fuzzed: refused writes and
// closes), installs a firmware version that the seed packages carry, and
// empties the RAM-disk after every input so each input starts alike.
//
// Besides what the sanitizers catch, an input counts as a crash when the
// result is neither 0 nor 1, or when anything but regular files appears in
// the RAM-disk, or anything at all next to it in /mnt: the tool creates no
// directories and writes nowhere else.
//
// On a signing device (a build with SORVANE_SIGNING_KEYS, the fuzz-signing
// preset), a result of 0 counts as a crash too unless the input verifies
// under a check of its own, made with OpenSSL: it ends with a signature
// record naming a built-in key, whose Ed25519 signature of the statement of
// the SHA-256 of every byte before the signature holds.
//
// The factory-mode probe's result follows the input's length (odd: factory
// mode), so both outcomes of the version gate's last step are reached. The
// tool's own lines go to /dev/null unless SORVANE_FUZZ_STDOUT is set (handy
// when running one reproducer).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/harness.h"
#include "package/sections.h"
#include "sandbox/sandbox.h"
#include "version/firmware_version.h"

#ifdef SORVANE_SIGNING
#include <openssl/evp.h>

#include <cstring>

#include "signing_keys.h"
#endif

const char* const fuzz::TARGET = "unpack_fuzzer";

namespace {

// Twelve pages (tmpfs counts whole pages): room for every seed's files, one
// file per page, but the seeds that fill it on purpose overflow it, and so do
// inputs that write more or larger files.
constexpr std::size_t RAMDISK_BYTES = 12 * 4096;
constexpr const char* INSTALLED_VERSION = "A-B-05\n";

#ifdef SORVANE_SIGNING
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The check of a signed package, written apart from the device's: the
// record's bytes, the statement and the verification spelt out again here,
// the hashes and Ed25519 from OpenSSL.
bool verifies_independently(const uint8_t* data, size_t size) {
    static const uint8_t record_head[] = {0x06, 0x00, 11,  0x00, 's', 'o', 'r',  'v',  'a',
                                          'n',  'e',  '.', 's',  'i', 'g', 0x02, 0x80, 80,
                                          0,    0,    0,   'S',  'V', 'G', '1',  1};
    constexpr size_t RECORD = 101;
    if (size < RECORD) return false;
    const uint8_t* record = data + size - RECORD;
    if (std::memcmp(record, record_head, sizeof record_head) != 0) return false;
    const uint8_t* key_id = record + 21 + 8;
    const uint8_t* signature = data + size - 64;

    uint8_t digest[32];
    if (EVP_Digest(data, size - 64, digest, nullptr, EVP_sha256(), nullptr) != 1) return false;
    const std::string statement = "SSHSIG" + be32(15) + "sorvane-package" + be32(0) + be32(6) +
                                  "sha256" + be32(32) +
                                  std::string(reinterpret_cast<char*>(digest), sizeof digest);
    for (const auto& key : sorvane::SIGNING_KEYS) {
        uint8_t key_digest[32];
        EVP_Digest(key, sizeof key, key_digest, nullptr, EVP_sha256(), nullptr);
        if (std::memcmp(key_digest, key_id, 8) != 0) continue;
        EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, sizeof key);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool good =
            pkey != nullptr && ctx != nullptr &&
            EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature, 64, reinterpret_cast<const uint8_t*>(statement.data()),
                             statement.size()) == 1;
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(pkey);
        if (good) return true;
    }
    return false;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_sandbox([] {
        sandbox::reset();
        sandbox::limit_ramdisk(RAMDISK_BYTES);
        sandbox::set_installed_version(INSTALLED_VERSION);
    });
    if (std::getenv("SORVANE_FUZZ_STDOUT") == nullptr &&
        std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::fprintf(stderr, "%s: cannot send stdout to /dev/null\n", fuzz::TARGET);
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* in = fuzz::open_input(data, size);

    sorvane::pkg_stream = in;
    sorvane::factory_status = size % 2 == 1 ? 0 : 1;
    const sorvane::ExtractResult result = sorvane::unpack_package();
    sorvane::pkg_stream = nullptr;
    std::fclose(in);
    std::fflush(stdout);
    if (result != sorvane::EXTRACT_OK && result != sorvane::EXTRACT_FAIL) {
        fuzz::die("unpack_package returned " + std::to_string(result));
    }
#ifdef SORVANE_SIGNING
    if (result == sorvane::EXTRACT_OK && !verifies_independently(data, size)) {
        fuzz::die("the signing device accepted a package that does not verify");
    }
#endif

    fuzz::empty_ramdisk(false);
    fuzz::check_mnt();
    return 0;
}
