// SPDX-License-Identifier: MIT
// crc32_accumulate and sum_bytes against their definitions: known values, a
// bit-at-a-time CRC and a plain byte loop, over tables of split points,
// lengths and start alignments; and against the portable C, which the
// device's hand-written loops must equal.
#include "package/crc32.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "package/checksum.h"

namespace sorvane {
namespace {

// CRC-32 straight from its definition, one bit at a time.
uint32_t crc32_bitwise(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
    }
    return ~c;
}

uint32_t sum_naive(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) {
        s += p[i];
    }
    return s;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

const uint8_t* bytes_of(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(Crc32, KnownValues) {
    struct Case {
        const char* text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crc32_accumulate(0, bytes_of(c.text), std::strlen(c.text)), c.crc) << c.text;
    }
}

TEST(Crc32, EmptyAndNull) {
    const uint8_t byte = 0x5A;
    EXPECT_EQ(crc32_accumulate(0, &byte, 0), 0u);
    EXPECT_EQ(crc32_accumulate(0xCBF43926u, &byte, 0), 0xCBF43926u);  // n == 0 keeps crc
    EXPECT_EQ(crc32_accumulate(0, nullptr, 0), 0u);
    EXPECT_EQ(crc32_accumulate(0xCBF43926u, nullptr, 0), 0u);
    EXPECT_EQ(crc32_accumulate(0xCBF43926u, nullptr, 100), 0u);
}

// Every length 0..80 at every start offset 0..7 (the loop takes 8-byte
// steps after aligning), and a few long ones, against the bitwise CRC.
TEST(Crc32, MatchesBitwiseForAllShortLengthsAndAlignments) {
    const std::vector<uint8_t> buf = random_bytes(70000, 1);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t n = 0; n <= 80; ++n) {
            EXPECT_EQ(crc32_accumulate(0, buf.data() + offset, n),
                      crc32_bitwise(buf.data() + offset, n))
                << "offset " << offset << " n " << n;
        }
        for (size_t n : {4095u, 4096u, 4097u, 65536u + 3}) {
            EXPECT_EQ(crc32_accumulate(0, buf.data() + offset, n),
                      crc32_bitwise(buf.data() + offset, n))
                << "offset " << offset << " n " << n;
        }
    }
}

// A stream checked block by block gives the CRC of the whole, wherever the
// blocks end.
TEST(Crc32, ChainingAcrossSplitsEqualsOneCall) {
    struct Case {
        size_t start;                // offset of the data in the buffer
        size_t total;                // bytes in the stream
        std::vector<size_t> splits;  // block lengths; the rest is the last block
    };
    const Case cases[] = {
        {0, 9, {1}},
        {0, 9, {7}},
        {0, 9, {8}},
        {1, 9, {4, 4}},
        {0, 64, {1, 7, 8, 9}},
        {3, 64, {9, 8, 7, 1}},
        {0, 8192, {4095}},
        {0, 8192, {4096}},
        {5, 8192, {4097}},
        {7, 12288, {4095, 1, 4096}},
        {2, 10000, {1, 1, 1, 1, 1, 1, 1, 1, 4088}},
        {6, 20000, {4096, 4096, 4096, 4096}},
        {1, 5000, {0, 4999, 0}},
    };
    const std::vector<uint8_t> buf = random_bytes(20008, 2);
    for (const Case& c : cases) {
        const uint8_t* const p = buf.data() + c.start;
        const uint32_t whole = crc32_accumulate(0, p, c.total);
        ASSERT_EQ(whole, crc32_bitwise(p, c.total));
        uint32_t crc = 0;
        size_t pos = 0;
        for (size_t len : c.splits) {
            crc = crc32_accumulate(crc, p + pos, len);
            pos += len;
        }
        crc = crc32_accumulate(crc, p + pos, c.total - pos);
        EXPECT_EQ(crc, whole) << "start " << c.start << " total " << c.total;
    }
}

TEST(SumBytes, EmptyAndNull) {
    const uint8_t byte = 0xFF;
    EXPECT_EQ(sum_bytes(&byte, 0), 0u);
    EXPECT_EQ(sum_bytes(nullptr, 0), 0u);
    EXPECT_EQ(sum_bytes(nullptr, 10), 0u);
    EXPECT_EQ(sum_bytes(&byte, 1), 0xFFu);
}

TEST(SumBytes, MatchesNaiveLoopForLengthsAndAlignments) {
    const std::vector<uint8_t> buf = random_bytes(5000, 3);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t n = 0; n <= 4096; n += (n < 80 ? 1 : 61)) {
            EXPECT_EQ(sum_bytes(buf.data() + offset, n), sum_naive(buf.data() + offset, n))
                << "offset " << offset << " n " << n;
        }
    }
}

// All-0xFF input is the worst case for the 16-bit lanes; 17 MiB of it also
// takes the 32-bit total past 2^32.
TEST(SumBytes, SaturatedLanesAndWrap) {
    struct Case {
        size_t offset;
        size_t n;
    };
    const Case cases[] = {
        {0, 255},
        {0, 256},
        {1, 257},
        {0, 511},
        {0, 512},
        {3, 513},
        {7, 4096},
        {0, size_t{1} << 20},
        {5, (size_t{1} << 20) + 3},
        {0, size_t{17} << 20},
        {6, (size_t{17} << 20) - 1},
    };
    const std::vector<uint8_t> ones((size_t{17} << 20) + 8, 0xFF);
    for (const Case& c : cases) {
        const uint32_t expected = static_cast<uint32_t>(uint64_t{0xFF} * c.n);  // mod 2^32
        EXPECT_EQ(sum_bytes(ones.data() + c.offset, c.n), expected)
            << "offset " << c.offset << " n " << c.n;
    }
    EXPECT_EQ(sum_bytes(ones.data(), size_t{17} << 20), 0x0EF00000u);  // 0x10EF00000 wrapped
}

TEST(SumBytes, RandomBuffersWithHighBytes) {
    // Bytes 0x80..0xFF only, lengths around the lane flush interval.
    std::vector<uint8_t> buf = random_bytes(3 << 20, 4);
    for (auto& b : buf) {
        b |= 0x80;
    }
    for (size_t n : {size_t{1023}, size_t{1024}, size_t{1025}, size_t{65537}, buf.size() - 9}) {
        for (size_t offset : {0u, 1u, 4u, 7u}) {
            EXPECT_EQ(sum_bytes(buf.data() + offset, n), sum_naive(buf.data() + offset, n))
                << "offset " << offset << " n " << n;
        }
    }
}

// crc32_accumulate and sum_bytes against the portable C they must equal. On
// the device build they are the hand-written ARMv5TE loops, so this compares
// the two on every path through them: every length 0..300 (bytes before the
// first word boundary, whole 64-byte turns, 8-byte steps and words after
// them, the last bytes) at every start offset 0..7, from a running value
// that is not the initial one; then streams cut into blocks of several
// sizes, the running value chained from call to call and compared after
// every call. Elsewhere the public functions are the portable ones.
struct StreamCase {
    size_t start;  // offset of the stream in the buffer
    size_t block;  // bytes per call; the last call takes the rest
};

const StreamCase STREAM_CASES[] = {
    {0, 1},    {1, 3},    {2, 7},    {3, 8},    {4, 63},    {5, 64},
    {6, 65},   {7, 300},  {0, 1023}, {1, 1024}, {4, 1025},  {0, 4096},
    {4, 4096}, {3, 4097}, {0, 8192}, {6, 5000}, {0, 20000},
};

TEST(Crc32, MatchesPortableForLengthsAlignmentsAndBlocks) {
    const std::vector<uint8_t> buf = random_bytes(20008, 5);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t n = 0; n <= 300; ++n) {
            const uint8_t* p = buf.data() + offset;
            const uint32_t before = static_cast<uint32_t>(n * 0x9E3779B9u);
            ASSERT_EQ(crc32_accumulate(before, p, n), crc32_accumulate_portable(before, p, n))
                << "offset " << offset << " n " << n;
            ASSERT_EQ(crc32_accumulate(0, p, n), crc32_accumulate_portable(0, p, n))
                << "offset " << offset << " n " << n;
        }
    }
    for (const StreamCase& c : STREAM_CASES) {
        const uint8_t* const p = buf.data() + c.start;
        const size_t total = buf.size() - 8;
        uint32_t crc = 0;
        uint32_t reference = 0;
        for (size_t pos = 0; pos < total; pos += c.block) {
            const size_t len = total - pos < c.block ? total - pos : c.block;
            crc = crc32_accumulate(crc, p + pos, len);
            reference = crc32_accumulate_portable(reference, p + pos, len);
            ASSERT_EQ(crc, reference)
                << "start " << c.start << " block " << c.block << " at " << pos;
        }
        EXPECT_EQ(crc, crc32_bitwise(p, total)) << "start " << c.start << " block " << c.block;
    }
}

TEST(SumBytes, MatchesPortableForLengthsAlignmentsAndBlocks) {
    // Random bytes, then the same with every byte 0x80..0xFF, which fills
    // the lanes fastest.
    std::vector<uint8_t> buf = random_bytes(20008, 6);
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t offset = 0; offset < 8; ++offset) {
            for (size_t n = 0; n <= 300; ++n) {
                const uint8_t* p = buf.data() + offset;
                ASSERT_EQ(sum_bytes(p, n), sum_bytes_portable(p, n))
                    << "pass " << pass << " offset " << offset << " n " << n;
            }
        }
        for (const StreamCase& c : STREAM_CASES) {
            const uint8_t* const p = buf.data() + c.start;
            const size_t total = buf.size() - 8;
            uint32_t sum = 0;
            uint32_t reference = 0;
            for (size_t pos = 0; pos < total; pos += c.block) {
                const size_t len = total - pos < c.block ? total - pos : c.block;
                sum += sum_bytes(p + pos, len);
                reference += sum_bytes_portable(p + pos, len);
                ASSERT_EQ(sum, reference) << "pass " << pass << " start " << c.start << " block "
                                          << c.block << " at " << pos;
            }
            EXPECT_EQ(sum, sum_naive(p, total)) << "start " << c.start << " block " << c.block;
        }
        for (auto& b : buf) {
            b |= 0x80;
        }
    }
}

}  // namespace
}  // namespace sorvane
