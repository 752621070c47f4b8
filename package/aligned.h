// SPDX-License-Identifier: MIT
// Word loads from byte pointers the caller has already aligned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvane {

// `p`, with the promise that it is a multiple of Alignment: the compiler then
// turns a memcpy from it into plain word loads (LDR or LDM on ARM) instead of
// byte loads.
template <size_t Alignment>
inline const uint8_t* assume_aligned(const uint8_t* p) {
#if defined(__GNUC__)
    return static_cast<const uint8_t*>(__builtin_assume_aligned(p, Alignment));
#else
    return p;
#endif
}

}  // namespace sorvane
