// SPDX-License-Identifier: MIT
// Additive checksum of the update package: the sum of all bytes, each taken
// as 0..255, in a 32-bit accumulator that wraps modulo 2^32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/arm5te.h"

namespace sorvane {

// The portable C (checksum.cpp): what sum_bytes is on every target but the
// device, and the reference the device's loop is tested against.
uint32_t sum_bytes_portable(const uint8_t* data, size_t n);

#if SORVANE_ARM5TE_LOOPS
// The device's loop (checksum_arm5te.S), with the same contract.
extern "C" uint32_t sorvane_sum_bytes_arm5te(const uint8_t* data, size_t n);
#endif

// Returns the sum of data[0..n) modulo 2^32; 0 for n == 0 or a null data
// pointer. Sums of consecutive blocks add up (with wrapping uint32_t
// addition) to the sum of the whole, so a stream is summed block by block
// as `total += sum_bytes(block, block_len)`.
inline uint32_t sum_bytes(const uint8_t* data, size_t n) {
#if SORVANE_ARM5TE_LOOPS
    return sorvane_sum_bytes_arm5te(data, n);
#else
    return sum_bytes_portable(data, n);
#endif
}

}  // namespace sorvane
