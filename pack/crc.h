// CRC-32 on the workstation: the package format's CRC (the one of
// package/crc32.h, whose value for "123456789" is 0xCBF43926), computed by
// libdeflate on builds with sorvane-pack. create, list and try compute every
// CRC-32 through this one function; the device tool keeps its own portable,
// dependency-free loop (package/crc32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvane::pack {

// Returns the CRC-32 of the bytes seen so far followed by data[0..n), with
// the running value convention of crc32_accumulate: start from 0 and pass
// each result on, and the split points never change the result. n == 0
// returns crc unchanged.
//
// Builds without sorvane-pack (SORVANE_BUILD_PACK=OFF, device builds whose
// test suites use the package writer) have no libdeflate and compute it
// with the device's loop.
uint32_t host_crc32(uint32_t crc, const void* data, size_t n);

}  // namespace sorvane::pack
