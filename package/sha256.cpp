// SPDX-License-Identifier: MIT
// SHA-256 (package/sha256.h): the round constants, the portable block
// function, and the buffering and padding both block functions share.
//
// sha256_blocks_portable is the twin of sha256_arm5te.S: the same order of
// work, so that a difference between them points at a step. The block's 16
// words are first read big-endian into a 16-word schedule; rounds 0..15 use
// them as they are, rounds 16..63 replace W[t-16] by W[t] in place (word
// t % 16); each round computes the sums with the identities the assembly
// folds into its rotates:
//
//   Σ1(e) = ror(e ^ ror(e, 5) ^ ror(e, 19), 6)   = ror 6 ^ ror 11 ^ ror 25
//   Σ0(a) = ror(a ^ ror(a, 11) ^ ror(a, 20), 2)  = ror 2 ^ ror 13 ^ ror 22
//   Ch(e, f, g)  = ((f ^ g) & e) ^ g
//   Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, where b ^ c is the previous
//                  round's a ^ b (its a and b are this round's b and c)
#include "package/sha256.h"

#include <cstring>

namespace sorvane {

extern "C" constexpr uint32_t sorvane_sha256_round_constants[SHA256_ROUNDS] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// H0..H7: the first 32 bits of the fractional parts of the square roots of
// the first 8 primes.
constexpr uint32_t INITIAL_STATE[SHA256_STATE_WORDS] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

#ifdef __SIZEOF_INT128__
// Both tables derived again from their definitions, in integers: the
// fractional bits of the k-th root of p are those of floor(root(p * 2^(32k)))
// (the compiler's 128-bit integers; a 32-bit target compiles the same
// constants, checked where those exist).
__extension__ typedef unsigned __int128 Wide;

constexpr uint32_t nth_prime(unsigned n) {
    uint32_t p = 1;
    for (unsigned found = 0; found <= n;) {
        ++p;
        bool prime = true;
        for (uint32_t d = 2; d * d <= p; ++d) prime = prime && p % d != 0;
        if (prime) ++found;
    }
    return p;
}

// floor((p * 2^(32 * power)) ^ (1 / power)) mod 2^32, for power 2 or 3.
constexpr uint32_t root_fraction(uint32_t p, unsigned power) {
    Wide target = Wide{p} << (32 * power);
    uint64_t root = 0;
    for (int bit = 40; bit >= 0; --bit) {
        uint64_t trial = root | uint64_t{1} << bit;
        Wide value = 1;
        for (unsigned i = 0; i < power; ++i) value *= trial;
        if (value <= target) root = trial;
    }
    return static_cast<uint32_t>(root);
}

constexpr bool constants_match_their_roots() {
    for (unsigned i = 0; i < SHA256_ROUNDS; ++i) {
        if (sorvane_sha256_round_constants[i] != root_fraction(nth_prime(i), 3)) return false;
    }
    for (unsigned i = 0; i < SHA256_STATE_WORDS; ++i) {
        if (INITIAL_STATE[i] != root_fraction(nth_prime(i), 2)) return false;
    }
    return true;
}
#endif

constexpr uint32_t ror(uint32_t x, unsigned n) { return x >> n | x << (32 - n); }

constexpr uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

constexpr void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

#ifdef __SIZEOF_INT128__
static_assert(constants_match_their_roots(), "K and H0 are the roots of the primes");
#endif

void sha256_blocks_portable(uint32_t* state, const uint8_t* data, size_t blocks) {
    const uint32_t* k = sorvane_sha256_round_constants;
    for (; blocks != 0; --blocks, data += SHA256_BLOCK_SIZE) {
        uint32_t w[16];  // W[t] in w[t % 16]
        for (size_t i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        uint32_t b_xor_c = b ^ c;
        for (size_t t = 0; t < SHA256_ROUNDS; ++t) {
            if (t >= 16) {
                uint32_t w2 = w[(t - 2) % 16];
                uint32_t w15 = w[(t - 15) % 16];
                uint32_t sigma1 = (w2 >> 10) ^ ror(w2, 17) ^ ror(w2, 19);
                uint32_t sigma0 = (w15 >> 3) ^ ror(w15, 7) ^ ror(w15, 18);
                w[t % 16] = sigma1 + w[t % 16] + w[(t - 7) % 16] + sigma0;
            }
            h += w[t % 16] + k[t];
            h += ror(e ^ ror(e, 5) ^ ror(e, 19), 6);   // Σ1(e)
            h += ((f ^ g) & e) ^ g;                    // Ch(e, f, g)
            d += h;                                    // T1
            h += ror(a ^ ror(a, 11) ^ ror(a, 20), 2);  // Σ0(a)
            uint32_t a_xor_b = a ^ b;
            h += (a_xor_b & b_xor_c) ^ b;  // Maj(a, b, c): h is T1 + T2, the new a
            b_xor_c = a_xor_b;
            uint32_t next_a = h;
            h = g;
            g = f;
            f = e;
            e = d;
            d = c;
            c = b;
            b = a;
            a = next_a;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

void sha256_init(Sha256& hash) {
    std::memcpy(hash.state, INITIAL_STATE, sizeof hash.state);
    hash.length = 0;
}

void sha256_update(Sha256& hash, const uint8_t* data, size_t n) {
    if (n == 0) return;
    size_t used = static_cast<size_t>(hash.length % SHA256_BLOCK_SIZE);
    hash.length += n;
    if (used != 0) {
        size_t take = SHA256_BLOCK_SIZE - used < n ? SHA256_BLOCK_SIZE - used : n;
        std::memcpy(hash.pending + used, data, take);
        if (used + take < SHA256_BLOCK_SIZE) return;
        sha256_blocks(hash.state, hash.pending, 1);
        data += take;
        n -= take;
    }
    size_t whole = n / SHA256_BLOCK_SIZE;
    if (whole != 0) sha256_blocks(hash.state, data, whole);
    size_t rest = n % SHA256_BLOCK_SIZE;
    if (rest != 0) std::memcpy(hash.pending, data + whole * SHA256_BLOCK_SIZE, rest);
}

void sha256_final(Sha256& hash, uint8_t (&digest)[SHA256_DIGEST_SIZE]) {
    // 0x80, zeros up to 8 bytes before a block's end, the length in bits as
    // a big-endian u64.
    constexpr size_t LENGTH_AT = SHA256_BLOCK_SIZE - 8;
    size_t used = static_cast<size_t>(hash.length % SHA256_BLOCK_SIZE);
    uint64_t bits = hash.length * 8;
    hash.pending[used++] = 0x80;
    if (used > LENGTH_AT) {
        std::memset(hash.pending + used, 0, SHA256_BLOCK_SIZE - used);
        sha256_blocks(hash.state, hash.pending, 1);
        used = 0;
    }
    std::memset(hash.pending + used, 0, LENGTH_AT - used);
    store_be32(hash.pending + LENGTH_AT, static_cast<uint32_t>(bits >> 32));
    store_be32(hash.pending + LENGTH_AT + 4, static_cast<uint32_t>(bits));
    sha256_blocks(hash.state, hash.pending, 1);
    for (size_t i = 0; i < SHA256_STATE_WORDS; ++i) store_be32(digest + 4 * i, hash.state[i]);
}

}  // namespace sorvane
