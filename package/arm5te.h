// SPDX-License-Identifier: MIT
// Whether this build runs the hand-written ARMv5TE loops of the CRC-32
// (crc32_arm5te.S) and the byte sum (checksum_arm5te.S). They are written for
// little-endian ARMv5TE code, the device's; every other target, the host
// included, runs the portable C of crc32.cpp and checksum.cpp, which stays
// the reference the loops are tested against. Read by C++ and by the
// assembler alike. The build states the choice (cmake/arm5te.cmake decides it
// once, for both); without it, the compiler's predefined macros decide.
#pragma once

#ifndef SORVANE_ARM5TE_LOOPS
#if defined(__ARM_ARCH_5TE__) && defined(__ARMEL__)
#define SORVANE_ARM5TE_LOOPS 1
#else
#define SORVANE_ARM5TE_LOOPS 0
#endif
#endif
