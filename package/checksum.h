// Additive checksum of the update package: the sum of all bytes, each taken
// as 0..255, in a 32-bit accumulator that wraps modulo 2^32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvane {

// Returns the sum of data[0..n) modulo 2^32; 0 for n == 0 or a null data
// pointer. Sums of consecutive blocks add up (with wrapping uint32_t
// addition) to the sum of the whole, so a stream is summed block by block
// as `total += sum_bytes(block, block_len)`.
uint32_t sum_bytes(const uint8_t* data, size_t n);

}  // namespace sorvane
