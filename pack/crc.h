// SPDX-License-Identifier: MIT
// The package's CRC-32 and byte sum on the workstation. create, list and try
// compute every CRC-32, and the package writer and the lister every byte
// sum, through these two functions; the device tool keeps its own portable,
// dependency-free loops (package/crc32.cpp, package/checksum.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvane::pack {

// Returns the CRC-32 of the bytes seen so far followed by data[0..n): the
// CRC of package/crc32.h (0xCBF43926 for "123456789"), with the running
// value convention of crc32_accumulate: start from 0 and pass each result
// on, and the split points never change the result. n == 0 returns crc
// unchanged.
//
// Computed by libdeflate on builds with sorvane-pack. Builds without it
// (SORVANE_BUILD_PACK=OFF, device builds whose test suites use the package
// writer) have no libdeflate and compute it with the device's loop.
uint32_t host_crc32(uint32_t crc, const void* data, size_t n);

// Returns the sum of data[0..n), each byte taken as 0..255, modulo 2^32, as
// sum_bytes (package/checksum.h) does; sums of consecutive pieces add up.
// SSE2 on x86-64, where it runs at twice the speed of the device's loop; the
// device's loop elsewhere.
uint32_t host_byte_sum(const void* data, size_t n);

}  // namespace sorvane::pack
