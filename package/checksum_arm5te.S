// SPDX-License-Identifier: MIT
// Byte sum for the device's ARMv5TE core, eight words per LDM.
//
//   uint32_t sorvane_sum_bytes_arm5te(const uint8_t* data, size_t n)
//
// Same contract as sum_bytes (checksum.h): the sum of data[0..n) modulo
// 2^32, 0 for n == 0 or a null data pointer.
//
// A word w holds bytes b0..b3. Two accumulators take every word:
//
//   D += w >> 8           b1 + 2^8 b2 + 2^16 b3     one ADD with a shifted operand
//   E += w & 0x00FF00FF   b0 + 2^16 b2              AND with the mask register, ADD
//
// Over at most 256 words neither wraps (D stays below 256 * 2^24, E below
// 256 * 0x00FF00FF), every sum of one byte position stays below 2^16, and
// the four sums come apart again: E's halves are the sums of b0 and b2, and
// D - 2^8 (sum of b2) has the sums of b1 and b3 in its halves. So every
// 1 KiB (256 words) eight instructions fold D and E into the total.
//
// Register plan of the main loop:
//
//   r0        data pointer, word aligned
//   r1        end of the 64-byte turns
//   r2        D                     r3   E
//   r4-r11    eight data words from one LDM
//   r12       0x00FF00FF (not an immediate)
//   lr        end of the current 1 KiB batch
//   [sp]      the total, [sp + 4] the bytes left after the turns (0..63)
//
// Per word three instructions (ADD, AND, ADD; the AND writes the data
// register itself, so no temporary is needed); a turn of 64 bytes is two
// LDMs, 48 such instructions and the compare and branch: 52, 0.8125 per
// byte. Each 1 KiB batch adds 18 (its bounds, the fold with the total's
// load and store), a 4 KiB call about 25 for its entry and exit: 3423
// instructions per 4 KiB block, 0.836 guest instructions per byte under
// qemu-arm (bench/insn_count.c), against 1.657 for the portable C built by
// GCC 12 at -O2 (which neither uses LDM here nor keeps the one-instruction
// D lane).
//
// Bytes one at a time up to a word boundary (LDM needs one) and after the
// last word; the up to 15 words after the turns one at a time into fresh
// lanes and a last fold.
#include "package/arm5te.h"

#if SORVANE_ARM5TE_LOOPS

    .syntax unified
    .arm

// Adds word \w to the lanes D (r2) and E (r3); \w is used up.
.macro sum_word w, d=r2, e=r3
    add     \d, \d, \w, lsr #8
    and     \w, \w, r12
    add     \e, \e, \w
.endm

// total += the four byte sums held in lanes \d and \e (up to 256 words);
// \d, \e and \t are used up.
.macro sum_fold total, d, e, t
    mov     \t, \e, lsr #16             // sum of b2
    add     \total, \total, \t
    sub     \d, \d, \t, lsl #8          // sum of b1 + 2^16 sum of b3
    add     \total, \total, \d, lsr #16
    mov     \d, \d, lsl #16
    add     \total, \total, \d, lsr #16
    mov     \e, \e, lsl #16
    add     \total, \total, \e, lsr #16
.endm

    .section .text.sorvane_sum_bytes_arm5te, "ax", %progbits
    .global sorvane_sum_bytes_arm5te
    .type   sorvane_sum_bytes_arm5te, %function
    .p2align 2
sorvane_sum_bytes_arm5te:
    cmp     r0, #0
    bxeq    lr                          // null data: r0 is already 0
    push    {r4-r11, lr}
    mov     r2, #0                      // the total, until the turns

.Lhead:                                 // bytes up to a word boundary
    cmp     r1, #0
    beq     .Ldone
    tst     r0, #3
    beq     .Laligned
    ldrb    r3, [r0], #1
    sub     r1, r1, #1
    add     r2, r2, r3
    b       .Lhead

.Laligned:
    and     r3, r1, #63
    bic     r1, r1, #63
    add     r1, r0, r1
    push    {r2, r3}                    // [sp] total, [sp + 4] bytes after the turns
    mov     r12, #0xFF
    orr     r12, r12, #0xFF0000
.Lbatch:
    cmp     r0, r1
    beq     .Ltail
    add     lr, r0, #1024
    cmp     lr, r1
    movhi   lr, r1
    mov     r2, #0
    mov     r3, #0
.Lturn:
    ldmia   r0!, {r4-r11}
    sum_word r4
    sum_word r5
    sum_word r6
    sum_word r7
    sum_word r8
    sum_word r9
    sum_word r10
    sum_word r11
    ldmia   r0!, {r4-r11}
    sum_word r4
    sum_word r5
    sum_word r6
    sum_word r7
    sum_word r8
    sum_word r9
    sum_word r10
    sum_word r11
    cmp     r0, lr
    bne     .Lturn
    ldr     r4, [sp]
    sum_fold r4, r2, r3, r5
    str     r4, [sp]
    b       .Lbatch

.Ltail:
    pop     {r2, r3}                    // the total, the bytes left
    and     lr, r3, #3
    movs    r1, r3, lsr #2
    beq     .Lbytes
    mov     r4, #0
    mov     r5, #0
.Lword:
    ldr     r6, [r0], #4
    sum_word r6, r4, r5
    subs    r1, r1, #1
    bne     .Lword
    sum_fold r2, r4, r5, r6

.Lbytes:
    cmp     lr, #0
    beq     .Ldone
.Lbyte:
    ldrb    r3, [r0], #1
    add     r2, r2, r3
    subs    lr, lr, #1
    bne     .Lbyte

.Ldone:
    mov     r0, r2
    pop     {r4-r11, pc}
    .size   sorvane_sum_bytes_arm5te, . - sorvane_sum_bytes_arm5te

#endif

    .section .note.GNU-stack, "", %progbits
