// SPDX-License-Identifier: MIT
// CRC-32, slicing by eight: the portable C, crc32_accumulate_portable. It is
// crc32_accumulate on every target but the device, whose loop is the
// hand-written crc32_arm5te.S (3.10 guest instructions per byte; its tables,
// the same rows in another layout, are built here), and it stays the
// reference that loop is tested against.
//
// Row k of the table holds the CRC register after byte i followed by k zero
// bytes, so eight bytes fold into the register with eight independent
// lookups. Row 0 is the ordinary bytewise table. All rows are computed by
// the compiler and live in read-only data (8 KiB).
//
// The inner loop is shaped for the device's ARMv5TE core, where the barrel
// shifter lets "(w >> s) & m" be a single AND when m sits in a register, and
// "ldr rd, [base, off]" takes a byte offset with no further scaling:
//
//   - the table is kept as bytes, one base pointer per row, and every index
//     is computed directly as a byte offset, (w >> (8j - 2)) & 0x3FC for
//     byte j of a word (w << 2 for j = 0);
//   - 0x3FC is read once through a volatile so that the compiler keeps it in
//     a register instead of splitting each AND into shift + AND-immediate;
//   - data and table words are loaded with memcpy from pointers the compiler
//     is told are aligned, which armv5te code turns into a plain LDR (without
//     that knowledge it assembles each word from four LDRBs).
//
// Per eight bytes that is two data loads, eight offset ANDs and eight table
// loads, eight XORs (seven to combine the lookups, one to bring in the CRC)
// and the compare and branch: 28, plus one reload of a row pointer for which
// the 14 usable registers do not stretch. Counted under qemu-arm with
// bench/insn_count.c: 3.63 guest instructions per byte (3.64 in 4 KiB calls),
// against 4.88 for the same algorithm indexed as uint32_t table[k][i] and
// 7.0 for the bytewise table loop. The build must optimise this file with -O2
// or -O3; at -Os GCC 12 spills more row pointers and the count is 4.14.
#include "package/crc32.h"

#include <cstring>

#include "package/aligned.h"

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "crc32_accumulate reads the input as little-endian words and keeps its tables as "
              "little-endian bytes; a big-endian target needs byte-swapped tables and loads");
#else
#error "cannot tell the byte order of this target; crc32_accumulate needs little-endian"
#endif

namespace sorvane {

#if SORVANE_ARM5TE_LOOPS
// The tables of crc32_arm5te.S: four pairs of rows, 8 KiB.
struct Crc32PairedRows {
    uint32_t word[4][512];
};
#endif

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;  // x^32 + x^26 + ... + 1, bit-reversed
constexpr size_t kRows = 8;
constexpr size_t kRowBytes = 256 * sizeof(uint32_t);
constexpr size_t kStep = 8;  // bytes folded per iteration, one per row

struct Tables {
    alignas(sizeof(uint32_t)) uint8_t row[kRows][kRowBytes];
};

constexpr Tables make_tables() {
    uint32_t words[kRows][256] = {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
        }
        words[0][i] = c;
    }
    for (size_t k = 1; k < kRows; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            const uint32_t prev = words[k - 1][i];
            words[k][i] = (prev >> 8) ^ words[0][prev & 0xFFu];
        }
    }
    Tables t{};
    for (size_t k = 0; k < kRows; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            for (size_t b = 0; b < 4; ++b) {
                t.row[k][4 * i + b] = static_cast<uint8_t>(words[k][i] >> (8 * b));
            }
        }
    }
    return t;
}

static constexpr Tables kTables = make_tables();
static_assert(sizeof(kTables) == 8 * 1024, "tables are limited to 8 KiB");

// Entry i of row k, read back from the little-endian bytes.
constexpr uint32_t entry(size_t k, size_t i) {
    return static_cast<uint32_t>(kTables.row[k][4 * i]) |
           static_cast<uint32_t>(kTables.row[k][4 * i + 1]) << 8 |
           static_cast<uint32_t>(kTables.row[k][4 * i + 2]) << 16 |
           static_cast<uint32_t>(kTables.row[k][4 * i + 3]) << 24;
}

// The register after byte i and then `zeros` zero bytes, one bit at a time:
// an independent derivation of entry(zeros, i).
constexpr uint32_t bitwise_register(uint32_t i, int zeros) {
    uint32_t c = i;
    for (int bit = 0; bit < 8 * (zeros + 1); ++bit) {
        c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    }
    return c;
}

static_assert(entry(0, 0) == 0x00000000u, "row 0 is the bytewise table");
static_assert(entry(0, 1) == 0x77073096u, "row 0 is the bytewise table");
static_assert(entry(0, 128) == 0xEDB88320u, "row 0 is the bytewise table");
static_assert(entry(0, 255) == 0x2D02EF8Du, "row 0 is the bytewise table");
static_assert(entry(1, 1) == 0x191B3141u, "row 1 is one zero byte further");
static_assert(entry(1, 200) == bitwise_register(200, 1), "row 1 is one zero byte further");
static_assert(entry(4, 77) == bitwise_register(77, 4), "row 4 is four zero bytes further");
static_assert(entry(7, 1) == bitwise_register(1, 7), "row 7 is seven zero bytes further");
static_assert(entry(7, 255) == bitwise_register(255, 7), "row 7 is seven zero bytes further");

#if SORVANE_ARM5TE_LOOPS
// The rows as crc32_arm5te.S reads them: pair k holds row 2k upwards and row
// 2k + 1 downwards from its word 256, where both rows have their entry 0;
// word 0 of each pair is unused, so the pairs lie 2048 bytes apart.
constexpr Crc32PairedRows make_paired_rows() {
    Crc32PairedRows p{};
    for (size_t k = 0; k < 4; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            p.word[k][256 + i] = entry(2 * k, i);
            p.word[k][256 - i] = entry(2 * k + 1, i);
        }
    }
    return p;
}
#endif

// Byte offset of a table entry within its row: entry index times four.
constexpr uint32_t kOffsetMask = 0xFFu << 2;
// Read once per call so the mask ends up in a register (see the top).
const volatile uint32_t kOffsetMaskOpaque = kOffsetMask;

inline uint32_t load_aligned_word(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, assume_aligned<sizeof(uint32_t)>(p), sizeof(w));
    return w;
}

}  // namespace

#if SORVANE_ARM5TE_LOOPS
extern "C" constexpr Crc32PairedRows sorvane_crc32_paired_rows = make_paired_rows();
static_assert(sorvane_crc32_paired_rows.word[0][256] == 0 &&
                  sorvane_crc32_paired_rows.word[3][256] == 0,
              "the rows of a pair meet in their common entry 0");
static_assert(sorvane_crc32_paired_rows.word[0][256 + 1] == 0x77073096u, "row 0 runs upwards");
static_assert(sorvane_crc32_paired_rows.word[0][256 - 1] == 0x191B3141u, "row 1 runs downwards");
static_assert(sorvane_crc32_paired_rows.word[3][256 - 255] == entry(7, 255),
              "row 7 runs downwards");
#endif

uint32_t crc32_accumulate_portable(uint32_t crc, const uint8_t* data, size_t n) {
    if (data == nullptr) {
        return 0;
    }
    const uint8_t* const t0 = kTables.row[0];
    const uint8_t* const t1 = kTables.row[1];
    const uint8_t* const t2 = kTables.row[2];
    const uint8_t* const t3 = kTables.row[3];
    const uint8_t* const t4 = kTables.row[4];
    const uint8_t* const t5 = kTables.row[5];
    const uint8_t* const t6 = kTables.row[6];
    const uint8_t* const t7 = kTables.row[7];
    const uint32_t mask = kOffsetMaskOpaque;

    uint32_t c = ~crc;

    // Bytewise up to an 8-byte boundary, so the loop below loads aligned words.
    while (n != 0 && (reinterpret_cast<uintptr_t>(data) & (kStep - 1)) != 0) {
        c = (c >> 8) ^ load_aligned_word(t0 + (((c ^ *data) << 2) & mask));
        ++data;
        --n;
    }

    // What eight bytes contribute to the CRC after them: the low word, with
    // the CRC before it folded in, through rows 7..4, and the high word
    // through rows 3..0. Grouped as trees rather than chains of XORs.
    auto from_lo = [=](uint32_t lo) {
        return (load_aligned_word(t7 + ((lo << 2) & mask)) ^
                load_aligned_word(t6 + ((lo >> 6) & mask))) ^
               (load_aligned_word(t5 + ((lo >> 14) & mask)) ^
                load_aligned_word(t4 + ((lo >> 22) & mask)));
    };
    auto from_hi = [=](uint32_t hi) {
        return (load_aligned_word(t3 + ((hi << 2) & mask)) ^
                load_aligned_word(t2 + ((hi >> 6) & mask))) ^
               (load_aligned_word(t1 + ((hi >> 14) & mask)) ^
                load_aligned_word(t0 + ((hi >> 22) & mask)));
    };

    // Eight bytes per step. The CRC after a step is from_lo(x) ^ from_hi(hi),
    // and the next step needs it only XORed into its low word; the loop
    // XORs the next low word with from_hi(hi) first, as neither depends on
    // the CRC, so the chain from step to step is one offset, one table
    // load and three XORs. That changes nothing on ARM, where the count of
    // instructions is what matters, and on the x86-64 host, where the loop
    // is bound by the latency of that chain, it takes the speed from 0.46
    // of zlib's crc32() (one chain of eight XORs) to 0.56.
    const uint8_t* const words_end = data + (n & ~(kStep - 1));
    n &= kStep - 1;
    if (data != words_end) {
        uint32_t pair[2];
        std::memcpy(pair, assume_aligned<kStep>(data), kStep);
        uint32_t x = pair[0] ^ c;
        uint32_t hi = pair[1];
        for (;;) {
            const uint32_t h = from_hi(hi);
            const uint32_t f = from_lo(x);
            data += kStep;
            if (data == words_end) {
                c = f ^ h;
                break;
            }
            std::memcpy(pair, assume_aligned<kStep>(data), kStep);
            x = f ^ (pair[0] ^ h);
            hi = pair[1];
        }
    }

    // The last n < 8 bytes, one at a time.
    while (n != 0) {
        c = (c >> 8) ^ load_aligned_word(t0 + (((c ^ *data) << 2) & mask));
        ++data;
        --n;
    }
    return ~c;
}

}  // namespace sorvane
