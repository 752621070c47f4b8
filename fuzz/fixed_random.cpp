// SPDX-License-Identifier: MIT
// getrandom(2) for the differential fuzz target: the same bytes on every
// run, from a fixed start. extract names its temporary files from
// getrandom, and the walks of the maps and sets that hold those names
// follow their order; with the system's random bytes, two runs of the same
// count from the same seed would cover differently and explore apart.
// Defined in the target's own executable, this one serves every call in
// it; nothing in the target needs the bytes to be secret.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int /*flags*/) {
    // splitmix64
    static uint64_t state = 0x5eed;
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < length; ++i) {
        if (i % 8 == 0) state += 0x9e3779b97f4a7c15u;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        z ^= z >> 31;
        out[i] = static_cast<unsigned char>(z >> (i % 8 * 8));
    }
    return static_cast<ssize_t>(length);
}
