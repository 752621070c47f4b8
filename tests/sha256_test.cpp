// SPDX-License-Identifier: MIT
// The device's SHA-256 (package/sha256.h) against libsodium's, and against
// the published digests: every length from 0 to 1100 bytes at every start
// alignment, every split of every input up to 300 bytes into two and into
// three update calls, seeded random lengths and splits up to 1 MiB, and the
// block function against its portable twin. On ARMv5TE (the arm-signing
// preset, under qemu-arm) sha256_blocks is the hand-written assembly, so
// this is the suite that checks it; elsewhere it checks the portable code.
#include "package/sha256.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(generator() >> 24);
    return bytes;
}

Digest libsodium(const uint8_t* data, size_t n) {
    Digest d;
    crypto_hash_sha256(d.data(), data, n);
    return d;
}

// Ours over data[0..n), cut at the given points (ascending, each <= n).
Digest ours(const uint8_t* data, size_t n, const std::vector<size_t>& cuts = {}) {
    Sha256 hash;
    sha256_init(hash);
    size_t at = 0;
    for (size_t cut : cuts) {
        sha256_update(hash, data + at, cut - at);
        at = cut;
    }
    sha256_update(hash, data + at, n - at);
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_final(hash, d);
    Digest out;
    std::copy(std::begin(d), std::end(d), out.begin());
    return out;
}

std::string hex(const Digest& d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The examples of FIPS 180-4's companion document: digests from outside
// this code and libsodium alike.
TEST(Sha256, PublishedDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(ours(bytes_of(c.message), c.message.size())), c.digest)
            << c.message.size() << " bytes";
    }
}

// Every length in one call, the data starting 0..3 bytes past a word
// boundary (the assembly reads a block that is not word-aligned another way).
TEST(Sha256, EveryLengthToElevenHundredAtEveryAlignment) {
    const std::vector<uint8_t> buffer = random_bytes(1100 + 16, 1);
    const uint8_t* aligned =
        buffer.data() + (8 - reinterpret_cast<uintptr_t>(buffer.data()) % 8) % 8;
    for (size_t offset = 0; offset < 4; ++offset) {
        const uint8_t* data = aligned + offset;
        for (size_t n = 0; n <= 1100; ++n) {
            ASSERT_EQ(ours(data, n), libsodium(data, n)) << n << " bytes at offset " << offset;
        }
    }
}

// Every way of cutting every input of up to 300 bytes into two pieces, and
// into three: the pieces meet the 64-byte blocks at every offset, empty
// pieces included. The buffer's vector is word-aligned, so the input's start
// offset decides the alignment of the whole blocks read from it.
TEST(Sha256, EverySplitIntoTwoCalls) {
    const std::vector<uint8_t> buffer = random_bytes(300 + 3, 2);
    for (size_t offset = 0; offset < 4; ++offset) {
        const uint8_t* data = buffer.data() + offset;
        for (size_t n = 0; n <= 300; ++n) {
            const Digest expected = libsodium(data, n);
            for (size_t i = 0; i <= n; ++i) {
                ASSERT_EQ(ours(data, n, {i}), expected)
                    << n << " bytes at offset " << offset << " cut at " << i;
            }
        }
    }
}

TEST(Sha256, EverySplitIntoThreeCalls) {
    const std::vector<uint8_t> buffer = random_bytes(300 + 3, 3);
    for (size_t n = 0; n <= 300; ++n) {
        // Each length from its own start offset: whole blocks are then read
        // from the input at every alignment.
        const uint8_t* data = buffer.data() + n % 4;
        const Digest expected = libsodium(data, n);
        for (size_t i = 0; i <= n; ++i) {
            // The first piece is hashed once for all the second cuts.
            Sha256 first;
            sha256_init(first);
            sha256_update(first, data, i);
            for (size_t j = i; j <= n; ++j) {
                Sha256 hash = first;
                sha256_update(hash, data + i, j - i);
                sha256_update(hash, data + j, n - j);
                uint8_t d[SHA256_DIGEST_SIZE];
                sha256_final(hash, d);
                ASSERT_TRUE(std::equal(std::begin(d), std::end(d), expected.begin()))
                    << n << " bytes cut at " << i << " and " << j;
            }
        }
    }
}

// Seeded random lengths up to 1 MiB, cut into up to 16 pieces at random
// points, from a random start offset.
TEST(Sha256, RandomLengthsAndSplitsToOneMebibyte) {
    constexpr size_t MAX = size_t{1} << 20;
    const std::vector<uint8_t> buffer = random_bytes(MAX + 3, 4);
    std::mt19937 generator(5);
    for (int round = 0; round < 24; ++round) {
        const size_t offset = generator() % 4;
        const size_t n = round == 0 ? MAX : generator() % (MAX + 1);
        const uint8_t* data = buffer.data() + offset;
        std::vector<size_t> cuts(generator() % 16);
        for (auto& cut : cuts) cut = n == 0 ? 0 : generator() % (n + 1);
        std::sort(cuts.begin(), cuts.end());
        ASSERT_EQ(ours(data, n, cuts), libsodium(data, n))
            << n << " bytes at offset " << offset << " in " << cuts.size() + 1 << " pieces";
    }
}

// The block function the build uses against the portable twin, on runs of
// 1 to 5 blocks at every alignment, from a state that is not the initial one.
TEST(Sha256, BlocksEqualThePortableTwin) {
    const std::vector<uint8_t> buffer = random_bytes(5 * SHA256_BLOCK_SIZE + 3, 6);
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t blocks = 1; blocks <= 5; ++blocks) {
            uint32_t state[SHA256_STATE_WORDS];
            for (size_t i = 0; i < SHA256_STATE_WORDS; ++i) state[i] = 0x01020304u * (i + 1);
            uint32_t twin[SHA256_STATE_WORDS];
            std::copy(std::begin(state), std::end(state), twin);
            sha256_blocks(state, buffer.data() + offset, blocks);
            sha256_blocks_portable(twin, buffer.data() + offset, blocks);
            ASSERT_TRUE(std::equal(std::begin(state), std::end(state), twin))
                << blocks << " blocks at offset " << offset;
        }
    }
    uint32_t state[SHA256_STATE_WORDS] = {1, 2, 3, 4, 5, 6, 7, 8};
    sha256_blocks(state, buffer.data(), 0);
    const uint32_t unchanged[SHA256_STATE_WORDS] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(std::equal(std::begin(state), std::end(state), unchanged)) << "0 blocks";
}

}  // namespace
}  // namespace sorvane
