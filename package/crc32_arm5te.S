// SPDX-License-Identifier: MIT
// CRC-32 for the device's ARMv5TE core: the same slicing by eight as
// crc32_accumulate_portable in crc32.cpp, written out by hand.
//
//   uint32_t sorvane_crc32_accumulate_arm5te(uint32_t crc, const uint8_t* data, size_t n)
//
// Same contract as crc32_accumulate (crc32.h): the finished CRC of the bytes
// before in, the finished CRC including data[0..n) out; n == 0 returns crc,
// a null data pointer returns 0.
//
// What the C compiler cannot be made to do:
//
//   - The byte mask goes into the address. Byte j of a word w is looked up
//     with "and t, w, #(0xFF << 8j)" and "ldr t, [row, t, lsr #(8j - 2)]"
//     (lsl #2 for j = 0; "mov t, w, lsr #24" and lsl #2 for j = 3): every
//     mask is an immediate, so no register holds one.
//   - Two rows share one base register. Entry 0 of every row is 0, so row
//     2k is laid out upwards from the base (entry i at base + 4i) and row
//     2k + 1 downwards from it (entry i at base - 4i, "[row, -t, ...]"),
//     both meeting in the same zero. sorvane_crc32_paired_rows in crc32.cpp
//     holds the four pairs, 512 words each (word 0 unused), 8 KiB in all,
//     so the bases lie 2048 bytes apart.
//   - That leaves registers for four data words at once, loaded with one
//     LDM, and 64 bytes a turn.
//
// Register plan of the main loop:
//
//   r0        the CRC register c (inverted on entry and exit)
//   r1        data pointer, word aligned
//   r2        end of the 64-byte turns
//   r3        rows 0 (up) and 1 (down)     r4   rows 2 and 3
//   r5        rows 4 and 5                 r6   rows 6 and 7
//   r7-r10    four data words from one LDM
//   r11, r12  lookup temporaries (the data words, once used, serve as well)
//   lr        bytes left after the turns (0..63)
//
// Per eight bytes (two words lo, hi): one EOR brings c into lo, eight
// extractions (six ANDs, two MOVs), eight table loads and seven EORs to
// combine them into the next c: 24 instructions, 3 per byte, 12 per word.
// A turn of 64 bytes is four LDMs, eight such steps and the compare and
// branch: 198 instructions, 3.094 per byte. A 4 KiB call adds about 26 for
// the entry, the exit and the checks, so the tool's 4 KiB blocks cost 3.100
// guest instructions per byte under qemu-arm (bench/insn_count.c), against
// 3.636 for the portable C built by GCC 12 at -O2.
//
// Before the words, bytes one at a time up to a word boundary (LDM needs
// one); after the turns, 8-byte steps with a two-word LDM, then single
// bytes through row 0, as the portable code does.
#include "package/arm5te.h"

#if SORVANE_ARM5TE_LOOPS

    .syntax unified
    .arm

// One 8-byte step: \lo is the word at the lower address. Leaves the next c
// in r0; \lo, \hi, r11 and r12 are used up.
.macro crc_step lo, hi
    eor     \lo, \lo, r0                // x = lo ^ c
    and     r11, \lo, #0xFF
    and     r12, \lo, #0xFF00
    ldr     r0, [r6, -r11, lsl #2]      // row 7 [x byte 0]
    ldr     r12, [r6, r12, lsr #6]      // row 6 [x byte 1]
    and     r11, \lo, #0xFF0000
    ldr     r11, [r5, -r11, lsr #14]    // row 5 [x byte 2]
    eor     r0, r0, r12
    mov     \lo, \lo, lsr #24
    ldr     \lo, [r5, \lo, lsl #2]      // row 4 [x byte 3]
    eor     r0, r0, r11
    and     r11, \hi, #0xFF
    ldr     r11, [r4, -r11, lsl #2]     // row 3 [hi byte 0]
    eor     r0, r0, \lo
    and     r12, \hi, #0xFF00
    ldr     r12, [r4, r12, lsr #6]      // row 2 [hi byte 1]
    eor     r0, r0, r11
    and     r11, \hi, #0xFF0000
    ldr     r11, [r3, -r11, lsr #14]    // row 1 [hi byte 2]
    eor     r0, r0, r12
    mov     \hi, \hi, lsr #24
    ldr     \hi, [r3, \hi, lsl #2]      // row 0 [hi byte 3]
    eor     r0, r0, r11
    eor     r0, r0, \hi
.endm

// One byte from [r1], through row 0: c = (c >> 8) ^ row0[(c ^ byte) & 0xFF].
.macro crc_byte
    ldrb    r11, [r1], #1
    eor     r11, r11, r0
    and     r11, r11, #0xFF
    ldr     r11, [r3, r11, lsl #2]
    eor     r0, r11, r0, lsr #8
.endm

    .section .text.sorvane_crc32_accumulate_arm5te, "ax", %progbits
    .global sorvane_crc32_accumulate_arm5te
    .type   sorvane_crc32_accumulate_arm5te, %function
    .p2align 2
sorvane_crc32_accumulate_arm5te:
    cmp     r1, #0
    moveq   r0, #0                      // null data: 0
    bxeq    lr
    cmp     r2, #0
    bxeq    lr                          // no bytes: crc unchanged
    push    {r4-r11, lr}
    ldr     r3, .Lrows_offset
.Lrows_pc:
    add     r3, pc, r3                  // position independent: pc is .Lrows_pc + 8
    add     r4, r3, #2048
    add     r5, r4, #2048
    add     r6, r5, #2048
    mvn     r0, r0

.Lhead:                                 // bytes up to a word boundary
    tst     r1, #3
    beq     .Laligned
    crc_byte
    subs    r2, r2, #1
    bne     .Lhead
    b       .Ldone

.Laligned:
    and     lr, r2, #63
    bics    r2, r2, #63
    beq     .Lsteps
    add     r2, r1, r2
.Lturn:
    ldmia   r1!, {r7-r10}
    crc_step r7, r8
    crc_step r9, r10
    ldmia   r1!, {r7-r10}
    crc_step r7, r8
    crc_step r9, r10
    ldmia   r1!, {r7-r10}
    crc_step r7, r8
    crc_step r9, r10
    ldmia   r1!, {r7-r10}
    crc_step r7, r8
    crc_step r9, r10
    cmp     r1, r2
    bne     .Lturn

.Lsteps:                                // up to seven 8-byte steps
    movs    r2, lr, lsr #3
    beq     .Lbytes
.Lstep:
    ldmia   r1!, {r7, r8}
    crc_step r7, r8
    subs    r2, r2, #1
    bne     .Lstep

.Lbytes:                                // up to seven bytes
    ands    lr, lr, #7
    beq     .Ldone
.Lbyte:
    crc_byte
    subs    lr, lr, #1
    bne     .Lbyte

.Ldone:
    mvn     r0, r0
    pop     {r4-r11, pc}

    .p2align 2
.Lrows_offset:
    .word   sorvane_crc32_paired_rows + 1024 - (.Lrows_pc + 8)
    .size   sorvane_crc32_accumulate_arm5te, . - sorvane_crc32_accumulate_arm5te

#endif

    .section .note.GNU-stack, "", %progbits
