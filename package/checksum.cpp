// Byte sum, four bytes per 32-bit word.
//
// A word w holds bytes b0..b3. w & 0x00FF00FF is b0 and b2 in two 16-bit
// lanes and (w >> 8) & 0x00FF00FF is b1 and b3, so adding both to a lane
// accumulator sums four bytes with two ANDs and two ADDs; on ARM the shift
// comes free with the AND and the mask, not encodable as an immediate, stays
// in a register. Each word adds at most 2 * 255 to a lane, so the lanes are
// folded into the 32-bit total every 128 words, before 65535 could be
// exceeded. Words are loaded two at a time with memcpy from an 8-byte
// aligned pointer, which armv5te code turns into two post-incremented LDRs.
//
// Counted under qemu-arm with bench/insn_count.c: 1.52 guest instructions per
// byte against 4.0 for the plain byte loop.
#include "package/checksum.h"

#include <cstring>

#if defined(__GNUC__)
#define SORVANE_ASSUME_ALIGNED(p, a) __builtin_assume_aligned((p), (a))
#else
#define SORVANE_ASSUME_ALIGNED(p, a) (p)
#endif

namespace sorvane {
namespace {

constexpr uint32_t kLaneMask = 0x00FF00FFu;
constexpr size_t kStep = 2 * sizeof(uint32_t);  // bytes per iteration
constexpr uint32_t kMaxLaneAdd = 4 * 255;       // per lane per step: two bytes of each word
constexpr size_t kStepsPerFold = 0xFFFFu / kMaxLaneAdd;
static_assert(kStepsPerFold * kMaxLaneAdd <= 0xFFFFu, "lanes must not overflow");
static_assert(kStepsPerFold == 64, "fold every 128 words");

inline uint32_t lanes_of(uint32_t w, uint32_t mask) { return (w & mask) + ((w >> 8) & mask); }

}  // namespace

uint32_t sum_bytes(const uint8_t* data, size_t n) {
    if (data == nullptr) {
        return 0;
    }
    uint32_t total = 0;

    // Bytewise up to an 8-byte boundary, so the loop below loads aligned words.
    while (n != 0 && (reinterpret_cast<uintptr_t>(data) & (kStep - 1)) != 0) {
        total += *data++;
        --n;
    }

    const uint32_t mask = kLaneMask;
    size_t steps = n / kStep;
    n %= kStep;
    while (steps != 0) {
        const size_t batch = steps < kStepsPerFold ? steps : kStepsPerFold;
        steps -= batch;
        const uint8_t* const batch_end = data + batch * kStep;
        uint32_t lanes = 0;
        do {
            uint32_t pair[2];
            std::memcpy(pair, SORVANE_ASSUME_ALIGNED(data, kStep), kStep);
            data += kStep;
            lanes += lanes_of(pair[0], mask) + lanes_of(pair[1], mask);
        } while (data != batch_end);
        total += (lanes & 0xFFFFu) + (lanes >> 16);
    }

    while (n != 0) {
        total += *data++;
        --n;
    }
    return total;
}

}  // namespace sorvane
