// SPDX-License-Identifier: MIT
// SHA-256 block function for the device's ARMv5TE core: the same steps as
// sha256_blocks_portable in sha256.cpp, written out by hand.
//
//   void sorvane_sha256_blocks_arm5te(uint32_t state[8], const uint8_t* data, size_t blocks)
//
// Same contract as sha256_blocks_portable (sha256.h): `blocks` whole
// 64-byte blocks at `data`, any alignment, compressed into `state`; 0 blocks
// returns at once. No heap; 120 bytes of stack: the saved registers (36),
// the frame (20) and the 16-word message schedule (64).
//
// What the C compiler does not do:
//
//   - Every rotate is folded into the instruction that uses it (ARM's
//     barrel shifter): Σ1(e) = ror(e ^ ror(e, 5) ^ ror(e, 19), 6) is two
//     EORs and the ADD that takes it into h with "ror #6"; Σ0 likewise with
//     "ror #2".
//   - All eight working variables stay in registers for the whole block:
//     instead of moving them, each round's names move one register on, and
//     8 rounds (0..15, run twice) or 16 (16..63, run three times) are
//     written out, which brings the names back to where they started.
//   - Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, and b ^ c is the previous
//     round's a ^ b: one EOR a round, kept in r0 or r1 in turn.
//   - The message schedule keeps W[t-1] and W[t-2] in registers, and
//     W[t-15], loaded for σ0, stays for the next round as its W[t-16]: two
//     loads a round (W[t-7], W[t-15]) where four are read.
//   - The block's words are loaded eight at a time (LDM) and byte-swapped
//     with the mask 0x00FF00FF in a register (ARMv5TE has no REV): three
//     instructions a word. A block that does not start on a word boundary
//     (the usual case in the tool: the signed bytes before a payload leave
//     its blocks at any offset) is read as aligned words, and each of its
//     words is put together from two of them with register-given shifts:
//     two more instructions a word.
//
// Register plan:
//
//   r4-r11    the working variables; a..h are r4..r11 in round 0, and in
//             round t role i is r(4 + (i - t) mod 8)
//   r0, r1    in turn: Maj's carried b ^ c, and the round's one temporary
//   r2, r3    rounds 0..15: the pointer to W[t] and its end; rounds
//             16..63: W[t-1] and W[t-2], in turn
//   lr        W[t-16], then W[t-15] (rounds 16..63)
//   r12       the next round constant (post-incremented)
//   sp        W[0..15] in rounds 0..15, then W[t] in word t % 16, below
//             the frame (state, end of data, this block, K, end of K)
//
// Counts (guest instructions; bench/README.md has the measured figures):
//
//   round 0..15     19: W and K into h (4), Σ1 (3), Ch (4), d += T1 (1),
//                       Σ0 (3), Maj (4); written out for 8 rounds, run twice
//   round 16..63    30: the schedule (12: σ1 3, σ0 3, two loads, three adds
//                       and the store) and the round (18, W already in a
//                       register); written out for 16 rounds, run three times
//   the block's words  57 (word-aligned), 96 (not): two halves of 8 words
//   the rest        46: the state in (4) and out with the feed-forward
//                       (14), the five loop tests (13), the next block (10),
//                       the pointer into W for rounds 0..15 and the
//                       schedule's registers for round 16 (5)
//
// So a block costs 19 * 16 + 30 * 48 + 57 + 46 = 1847 instructions (28.9 a
// byte), or 1886 (29.5) when it does not start on a word boundary, and a
// call 14 more. The tool's 28 KiB leave no room for more code: rounds 0..15
// written out in full would save 6 instructions a block and cost 608 bytes,
// the block's two halves of words written out 4 or 5 and 244 bytes.
#include "package/arm5te.h"

#if SORVANE_ARM5TE_LOOPS

    .syntax unified
    .arm

// The frame below the saved registers; in rounds 0..63 it lies 64 bytes
// higher above sp, with W[0..15] under it.
    .equ    STATE, 0        // the state pointer
    .equ    END, 4          // the end of the data
    .equ    BLOCK, 8        // this block
    .equ    KBASE, 12       // K[0]
    .equ    KEND, 16        // K[64]
    .equ    FRAME, 20
    .equ    W, 64           // the schedule's size, and the frame's offset under it

// Byte swap of \x with the mask 0x00FF00FF in r12; r0 is spent.
// x = (b3 b2 b1 b0), b0 its first byte in memory; out (b0 b1 b2 b3).
.macro bswap x
    and     r0, \x, r12                 // 0 b2 0 b0
    and     \x, r12, \x, ror #24        // 0 b1 0 b3
    orr     \x, \x, r0, ror #8          // b0 b1 b2 b3
.endm

// The word at byte offset s/8 of the aligned words \lo, \next: shifts in r2
// (s) and r3 (32 - s).
.macro funnel lo, next
    mov     \lo, \lo, lsr r2
    orr     \lo, \lo, \next, lsl r3
.endm

// The second half of a round, shared by both kinds: h += W[t] is done;
// here h += K[t] + Σ1(e) + Ch(e,f,g), d += h, h += Σ0(a) + Maj(a,b,c).
// \x is free on entry, \y holds b ^ c; on exit \x holds a ^ b (the next
// round's b ^ c) and \y is free. 15 instructions.
.macro round_rest a, b, c, d, e, f, g, h, x, y
    ldr     \x, [r12], #4               // K[t]
    add     \h, \h, \x                  // h += K[t]
    eor     \x, \e, \e, ror #5
    eor     \x, \x, \e, ror #19
    add     \h, \h, \x, ror #6          // h += Σ1(e) = ror(e ^ ror(e,5) ^ ror(e,19), 6)
    eor     \x, \f, \g
    and     \x, \x, \e
    eor     \x, \x, \g
    add     \h, \h, \x                  // h += Ch(e,f,g) = ((f ^ g) & e) ^ g: h is T1
    add     \d, \d, \h                  // d += T1: the next round's e
    eor     \x, \a, \a, ror #11
    eor     \x, \x, \a, ror #20
    add     \h, \h, \x, ror #2          // h += Σ0(a) = ror(a ^ ror(a,11) ^ ror(a,20), 2)
    eor     \x, \a, \b                  // a ^ b
    and     \y, \y, \x
    eor     \y, \y, \b
    add     \h, \h, \y                  // h += Maj(a,b,c) = ((a ^ b) & (b ^ c)) ^ b: the next a
.endm

// Round t of 0..15: W[t] from the schedule on the stack, at r2. 19
// instructions.
.macro round_w a, b, c, d, e, f, g, h, x, y
    ldr     \x, [r2], #4                // W[t]
    add     \h, \h, \x                  // h += W[t]
    round_rest \a, \b, \c, \d, \e, \f, \g, \h, \x, \y
.endm

// Round 16 + 16j + t: W[t] = σ1(W[t-2]) + W[t-16] + W[t-7] + σ0(W[t-15])
// into \w2, stored in word t % 16; lr holds W[t-16] on entry and W[t-15]
// (the next round's W[t-16]) on exit. 30 instructions.
.macro round_s t, a, b, c, d, e, f, g, h, x, y, w2
    mov     \x, \w2, lsr #10
    eor     \x, \x, \w2, ror #17
    eor     \x, \x, \w2, ror #19        // σ1(W[t-2]) = ror 17 ^ ror 19 ^ shr 10
    add     \w2, \x, lr                 // + W[t-16]
    ldr     \x, [sp, #4 * ((\t - 7) & 15)]
    add     \w2, \w2, \x                // + W[t-7]
    ldr     lr, [sp, #4 * ((\t - 15) & 15)]
    mov     \x, lr, lsr #3
    eor     \x, \x, lr, ror #7
    eor     \x, \x, lr, ror #18         // σ0(W[t-15]) = ror 7 ^ ror 18 ^ shr 3
    add     \w2, \w2, \x                // W[t]
    str     \w2, [sp, #4 * \t]
    add     \h, \h, \w2                 // h += W[t]
    round_rest \a, \b, \c, \d, \e, \f, \g, \h, \x, \y
.endm

    .section .text.sorvane_sha256_blocks_arm5te, "ax", %progbits
    .p2align 2
.Lk_offset:
    .word   sorvane_sha256_round_constants - (.Lk_pc + 8)

    .global sorvane_sha256_blocks_arm5te
    .type   sorvane_sha256_blocks_arm5te, %function
sorvane_sha256_blocks_arm5te:
    cmp     r2, #0
    bxeq    lr                          // no blocks: nothing to do
    push    {r4-r11, lr}
    sub     sp, sp, #FRAME
    str     r0, [sp, #STATE]
    add     r2, r1, r2, lsl #6
    str     r2, [sp, #END]
    ldr     r3, .Lk_offset
.Lk_pc:
    add     r3, pc, r3                  // position independent: pc is .Lk_pc + 8
    str     r3, [sp, #KBASE]
    add     r3, r3, #4 * 64
    str     r3, [sp, #KEND]

.Lblock:                                // r1: the block
    str     r1, [sp, #BLOCK]
    mov     r12, #0xFF
    orr     r12, r12, #0xFF0000         // the byte swap's mask
    tst     r1, #3
    bne     .Lunaligned
    // W[8..15] pushed first, then W[0..7] under them: the schedule is
    // written below sp only as sp moves over it. The flags tell the two
    // halves apart: eq (from the test above) for the first, ne after it.
    add     r1, r1, #64
.Laligned_half:
    ldmdb   r1!, {r4-r11}
    bswap   r4
    bswap   r5
    bswap   r6
    bswap   r7
    bswap   r8
    bswap   r9
    bswap   r10
    bswap   r11
    stmdb   sp!, {r4-r11}
    beq     .Laligned_second            // after the first half
.Lrounds:
    ldr     r0, [sp, #W + STATE]
    ldmia   r0, {r4-r11}                // a..h
    eor     r1, r5, r6                  // b ^ c for round 0's Maj
    ldr     r12, [sp, #W + KBASE]
    mov     r2, sp                      // W[0]
    add     r3, sp, #W                  // W[16]
.Lfirst:                                // rounds 0..7, 8..15
    round_w r4, r5, r6, r7, r8, r9, r10, r11, r0, r1
    round_w r11, r4, r5, r6, r7, r8, r9, r10, r1, r0
    round_w r10, r11, r4, r5, r6, r7, r8, r9, r0, r1
    round_w r9, r10, r11, r4, r5, r6, r7, r8, r1, r0
    round_w r8, r9, r10, r11, r4, r5, r6, r7, r0, r1
    round_w r7, r8, r9, r10, r11, r4, r5, r6, r1, r0
    round_w r6, r7, r8, r9, r10, r11, r4, r5, r0, r1
    round_w r5, r6, r7, r8, r9, r10, r11, r4, r1, r0
    cmp     r2, r3
    bne     .Lfirst
    ldr     r2, [sp, #4 * 15]           // W[t-1] of round 16
    ldr     r3, [sp, #4 * 14]           // W[t-2]
    ldr     lr, [sp, #4 * 0]            // W[t-16]

.Lschedule:                             // rounds 16..31, 32..47, 48..63
    round_s  0, r4, r5, r6, r7, r8, r9, r10, r11, r0, r1, r3
    round_s  1, r11, r4, r5, r6, r7, r8, r9, r10, r1, r0, r2
    round_s  2, r10, r11, r4, r5, r6, r7, r8, r9, r0, r1, r3
    round_s  3, r9, r10, r11, r4, r5, r6, r7, r8, r1, r0, r2
    round_s  4, r8, r9, r10, r11, r4, r5, r6, r7, r0, r1, r3
    round_s  5, r7, r8, r9, r10, r11, r4, r5, r6, r1, r0, r2
    round_s  6, r6, r7, r8, r9, r10, r11, r4, r5, r0, r1, r3
    round_s  7, r5, r6, r7, r8, r9, r10, r11, r4, r1, r0, r2
    round_s  8, r4, r5, r6, r7, r8, r9, r10, r11, r0, r1, r3
    round_s  9, r11, r4, r5, r6, r7, r8, r9, r10, r1, r0, r2
    round_s 10, r10, r11, r4, r5, r6, r7, r8, r9, r0, r1, r3
    round_s 11, r9, r10, r11, r4, r5, r6, r7, r8, r1, r0, r2
    round_s 12, r8, r9, r10, r11, r4, r5, r6, r7, r0, r1, r3
    round_s 13, r7, r8, r9, r10, r11, r4, r5, r6, r1, r0, r2
    round_s 14, r6, r7, r8, r9, r10, r11, r4, r5, r0, r1, r3
    round_s 15, r5, r6, r7, r8, r9, r10, r11, r4, r1, r0, r2
    ldr     r0, [sp, #W + KEND]
    cmp     r12, r0
    bne     .Lschedule

    add     sp, sp, #W                  // the schedule is done with
    ldr     lr, [sp, #STATE]            // state += a..h
    ldmia   lr!, {r0-r3, r12}
    add     r4, r4, r0
    add     r5, r5, r1
    add     r6, r6, r2
    add     r7, r7, r3
    add     r8, r8, r12
    ldmia   lr, {r0-r2}
    add     r9, r9, r0
    add     r10, r10, r1
    add     r11, r11, r2
    sub     lr, lr, #4 * 5
    stmia   lr, {r4-r11}
    ldr     r1, [sp, #BLOCK]
    ldr     r0, [sp, #END]
    add     r1, r1, #64
    cmp     r1, r0
    bne     .Lblock
    add     sp, sp, #FRAME
    pop     {r4-r11, pc}

// The second half of a word-aligned block's words: the flags say ne from
// here on.
.Laligned_second:
    tst     r12, r12                    // ne: the mask is not 0
    b       .Laligned_half

// A block at byte offset k (1..3) past a word boundary: its word j is made
// of the aligned words L[j] and L[j+1], (L[j] >> 8k | L[j+1] << (32 - 8k)),
// then swapped. L[16] holds the block's last bytes, so no word read lies
// past the block's last byte's word. W[8..15] (from L[8..16]) first, then
// W[0..7] (from L[0..8]); the flags tell the halves apart: ne (from the
// test that came here) for the first, eq after it.
.Lunaligned:
    and     r2, r1, #3
    bic     r1, r1, #3
    mov     r2, r2, lsl #3              // s = 8k
    rsb     r3, r2, #32                 // 32 - s
    add     r1, r1, #4 * 17
.Lunaligned_half:
    ldmdb   r1, {r4-r11, lr}            // L[8..16], then L[0..8]
    funnel  r4, r5
    funnel  r5, r6
    funnel  r6, r7
    funnel  r7, r8
    funnel  r8, r9
    funnel  r9, r10
    funnel  r10, r11
    funnel  r11, lr
    bswap   r4
    bswap   r5
    bswap   r6
    bswap   r7
    bswap   r8
    bswap   r9
    bswap   r10
    bswap   r11
    stmdb   sp!, {r4-r11}
    sub     r1, r1, #4 * 8
    bne     .Lunaligned_second          // after the first half
    b       .Lrounds
.Lunaligned_second:
    cmp     r1, r1                      // eq
    b       .Lunaligned_half
    .size   sorvane_sha256_blocks_arm5te, . - sorvane_sha256_blocks_arm5te

#endif

    .section .note.GNU-stack, "", %progbits
