// SPDX-License-Identifier: MIT
// Byte sum, a machine word of bytes at a time: the portable C,
// sum_bytes_portable. It is sum_bytes on every target but the device, whose
// loop is the hand-written checksum_arm5te.S, and it stays the reference
// that loop is tested against.
//
// A 32-bit word w holds bytes b0..b3. w & 0x00FF00FF is b0 and b2 in two
// 16-bit lanes and (w >> 8) & 0x00FF00FF is b1 and b3, so adding both to a
// lane accumulator sums four bytes with two ANDs and two ADDs; on ARM the
// shift comes free with the AND and the mask, not encodable as an immediate,
// stays in a register. Each word adds at most 2 * 255 to a lane, so the lanes
// are folded into the 32-bit total every 128 words, before 65535 could be
// exceeded. Words are loaded two at a time with memcpy from an aligned
// pointer, which armv5te code turns into two post-incremented LDRs. A 64-bit
// host does the same with four lanes per word, at twice the speed.
//
// bench/README.md has the instruction counts under qemu-arm against the plain
// byte loop, and the 64-bit host's time.
#include "package/checksum.h"

#include <cstring>

#include "package/aligned.h"

namespace sorvane {
namespace {

using Word = uintptr_t;                                 // 32 bits on the device
constexpr Word kLaneMask = ~Word{0} / 0xFFFFu * 0xFFu;  // 0x00FF00FF, 0x00FF00FF00FF00FF
static_assert(sizeof(Word) != 4 || kLaneMask == 0x00FF00FFu, "two 16-bit lanes of low bytes");
constexpr size_t kStep = 2 * sizeof(Word);  // bytes per iteration
constexpr uint32_t kMaxLaneAdd = 4 * 255;   // per lane per step: two bytes of each word
constexpr size_t kStepsPerFold = 0xFFFFu / kMaxLaneAdd;
static_assert(kStepsPerFold * kMaxLaneAdd <= 0xFFFFu, "lanes must not overflow");
static_assert(kStepsPerFold == 64, "fold every 128 words");

inline Word lanes_of(Word w, Word mask) { return (w & mask) + ((w >> 8) & mask); }

// The sum of the 16-bit lanes of `lanes`.
inline uint32_t fold(Word lanes) {
    uint32_t sum = 0;
    for (unsigned shift = 0; shift < 8 * sizeof(Word); shift += 16) {
        sum += static_cast<uint32_t>(lanes >> shift & 0xFFFFu);
    }
    return sum;
}

}  // namespace

uint32_t sum_bytes_portable(const uint8_t* data, size_t n) {
    if (data == nullptr) {
        return 0;
    }
    uint32_t total = 0;

    // Bytewise up to an 8-byte boundary, so the loop below loads aligned words.
    while (n != 0 && (reinterpret_cast<uintptr_t>(data) & (kStep - 1)) != 0) {
        total += *data++;
        --n;
    }

    const Word mask = kLaneMask;
    size_t steps = n / kStep;
    n %= kStep;
    while (steps != 0) {
        const size_t batch = steps < kStepsPerFold ? steps : kStepsPerFold;
        steps -= batch;
        const uint8_t* const batch_end = data + batch * kStep;
        Word lanes = 0;
        do {
            Word pair[2];
            std::memcpy(pair, assume_aligned<kStep>(data), kStep);
            data += kStep;
            lanes += lanes_of(pair[0], mask) + lanes_of(pair[1], mask);
        } while (data != batch_end);
        total += fold(lanes);
    }

    while (n != 0) {
        total += *data++;
        --n;
    }
    return total;
}

}  // namespace sorvane
