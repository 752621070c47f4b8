// SPDX-License-Identifier: MIT
// The workstation's CRC-32 (libdeflate's where the build has it, the device's
// portable loop otherwise) and byte sum.
#include "pack/crc.h"

#if SORVANE_HOST_CRC_LIBDEFLATE
#include <libdeflate.h>
#else
#include "package/crc32.h"
#endif

#ifdef __SSE2__
#include <emmintrin.h>
#else
#include "package/checksum.h"
#endif

namespace sorvane::pack {

uint32_t host_crc32(uint32_t crc, const void* data, size_t n) {
    if (n == 0) return crc;
#if SORVANE_HOST_CRC_LIBDEFLATE
    return libdeflate_crc32(crc, data, n);
#else
    return crc32_accumulate(crc, static_cast<const uint8_t*>(data), n);
#endif
}

uint32_t host_byte_sum(const void* data, size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(data);
#ifdef __SSE2__
    // psadbw adds each 8 bytes of a 16-byte load into a 64-bit lane, which
    // no payload under 2^53 bytes overflows; the result is taken mod 2^32.
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = zero;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(block, zero));
    }
    uint64_t lane[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), lanes);
    uint64_t sum = lane[0] + lane[1];
    for (; i < n; ++i) sum += bytes[i];
    return static_cast<uint32_t>(sum);
#else
    return sum_bytes(bytes, n);
#endif
}

}  // namespace sorvane::pack
