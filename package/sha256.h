// SPDX-License-Identifier: MIT
// SHA-256 (FIPS 180-4) of a signing device's signed bytes on the device's
// ARMv5TE core: the block function in hand-written assembly
// (sha256_arm5te.S), its portable twin (sha256.cpp), and the buffering that
// lets a stream arrive in pieces of any size around them. A signing device
// built for any other target hashes with libsodium (package/signature.cpp);
// the tests hold this code to libsodium's on every target, the assembly on
// the device's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/arm5te.h"

namespace sorvane {

constexpr size_t SHA256_BLOCK_SIZE = 64;
constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA256_STATE_WORDS = 8;
constexpr size_t SHA256_ROUNDS = 64;

// K0..K63: the first 32 bits of the fractional parts of the cube roots of
// the first 64 primes (checked at compile time in sha256.cpp). The one table
// of either block function.
extern "C" const uint32_t sorvane_sha256_round_constants[SHA256_ROUNDS];

// The portable C: what sha256_blocks is on every target but the device, and
// the reference the device's assembly is tested against. Runs the
// compression function over `blocks` whole 64-byte blocks at `data` (any
// alignment) into `state`.
void sha256_blocks_portable(uint32_t* state, const uint8_t* data, size_t blocks);

#if SORVANE_ARM5TE_LOOPS
// The device's block function (sha256_arm5te.S), with the same contract.
extern "C" void sorvane_sha256_blocks_arm5te(uint32_t* state, const uint8_t* data, size_t blocks);
#endif

inline void sha256_blocks(uint32_t* state, const uint8_t* data, size_t blocks) {
#if SORVANE_ARM5TE_LOOPS
    sorvane_sha256_blocks_arm5te(state, data, blocks);
#else
    sha256_blocks_portable(state, data, blocks);
#endif
}

// A hash in progress: no heap, 104 bytes.
struct Sha256 {
    uint32_t state[SHA256_STATE_WORDS];
    uint64_t length;                     // bytes added so far
    uint8_t pending[SHA256_BLOCK_SIZE];  // the last length % 64 of them
};

void sha256_init(Sha256& hash);

// Adds data[0..n): whole blocks straight from `data`, a partial one through
// `pending`, so the split points never change the digest.
void sha256_update(Sha256& hash, const uint8_t* data, size_t n);

// Pads, finishes and writes the digest; `hash` must be initialised again
// before it is used for another.
void sha256_final(Sha256& hash, uint8_t (&digest)[SHA256_DIGEST_SIZE]);

}  // namespace sorvane
