// SPDX-License-Identifier: MIT
// libFuzzer target: the device's SHA-256 (package/sha256.h) against
// libsodium's on any input, cut into any pieces. On the host this is the
// portable twin of the ARMv5TE assembly (sha256_blocks_portable, the same
// steps in the same order); the assembly itself is held to libsodium by the
// sha256_test suite of the arm-signing preset, under qemu-arm.
//
// An input is a message with a head: byte 0 gives the number of cuts (its
// low 4 bits, 0..15) and bits 4..5 a start offset (0..3 bytes into a
// word-aligned copy, so whole blocks are read at every alignment); then two
// bytes per cut, each a little-endian u16 taken modulo the message's length
// plus one and sorted. The rest is the message. An input shorter than its
// head is a message of its own with no cuts.
//
// No device path is touched, so the target runs anywhere, no sandbox needed.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/sha256.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    size_t cut_count = size > 0 ? input[0] & 15 : 0;
    size_t offset = size > 0 ? (input[0] >> 4) & 3 : 0;
    size_t head = 1 + 2 * cut_count;
    if (size < head) {
        cut_count = 0;
        offset = 0;
        head = 0;
    }
    const size_t n = size - head;
    // A copy at the chosen offset past a word boundary; vector storage is
    // aligned for any scalar.
    std::vector<uint8_t> storage(n + 4);
    uint8_t* message = storage.data() + offset;
    if (n != 0) std::memcpy(message, input + head, n);

    std::vector<size_t> cuts(cut_count);
    for (size_t i = 0; i < cut_count; ++i) {
        size_t raw = input[1 + 2 * i] | size_t{input[2 + 2 * i]} << 8;
        cuts[i] = raw % (n + 1);
    }
    std::sort(cuts.begin(), cuts.end());

    sorvane::Sha256 hash;
    sorvane::sha256_init(hash);
    size_t at = 0;
    for (size_t cut : cuts) {
        sorvane::sha256_update(hash, message + at, cut - at);
        at = cut;
    }
    sorvane::sha256_update(hash, message + at, n - at);
    uint8_t ours[sorvane::SHA256_DIGEST_SIZE];
    sorvane::sha256_final(hash, ours);

    uint8_t theirs[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(theirs, message, n);
    if (std::memcmp(ours, theirs, sizeof ours) != 0) {
        std::fprintf(stderr, "sha256_fuzzer: %zu bytes at offset %zu in %zu pieces differ\n", n,
                     offset, cut_count + 1);
        std::abort();
    }
    return 0;
}
