// SPDX-License-Identifier: MIT
// CRC-32 of the update package: reflected polynomial 0xEDB88320, register
// preset to all ones, result inverted (the CRC of "123456789" is 0xCBF43926).
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/arm5te.h"

namespace sorvane {

// The portable C (crc32.cpp): what crc32_accumulate is on every target but
// the device, and the reference the device's loop is tested against.
uint32_t crc32_accumulate_portable(uint32_t crc, const uint8_t* data, size_t n);

#if SORVANE_ARM5TE_LOOPS
// The device's loop (crc32_arm5te.S), with the same contract.
extern "C" uint32_t sorvane_crc32_accumulate_arm5te(uint32_t crc, const uint8_t* data, size_t n);
#endif

// Returns the CRC-32 of the bytes seen so far followed by data[0..n).
//
// The running value is the finished CRC of everything before: the register
// is inverted on entry and the result on exit, so a stream is checked block
// by block with
//
//     uint32_t crc = 0;                 // CRC of no bytes
//     crc = crc32_accumulate(crc, block, block_len);  // for every block
//
// and the split points never change the result. n == 0 returns crc
// unchanged; a null data pointer returns 0 whatever crc and n are.
//
// Runs in constant stack, without heap, and reads each byte once. Eight
// bytes per step from 8 KiB of tables in read-only data.
inline uint32_t crc32_accumulate(uint32_t crc, const uint8_t* data, size_t n) {
#if SORVANE_ARM5TE_LOOPS
    return sorvane_crc32_accumulate_arm5te(crc, data, n);
#else
    return crc32_accumulate_portable(crc, data, n);
#endif
}

}  // namespace sorvane
