// The device's CRC-32 (package/crc32.h) against libdeflate's and zlib's, and
// the workstation's host_crc32 (pack/crc.h) against all three: the package
// writer and the lister compute with libdeflate what the device checks with
// its own loop, so the two must agree on every input. Random data of every
// length 0 to 300 at every start alignment 0 to 7, buffers of a few MiB, and
// streams fed in random pieces. Host-only: libdeflate and zlib are
// workstation libraries.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pack/crc.h"
#include "package/crc32.h"

namespace sorvane {
namespace {

struct Implementation {
    const char* name;
    uint32_t (*crc)(uint32_t crc, const uint8_t* data, size_t n);
};

const Implementation IMPLEMENTATIONS[] = {
    {"device crc32_accumulate", crc32_accumulate},
    {"libdeflate_crc32",
     [](uint32_t crc, const uint8_t* data, size_t n) { return libdeflate_crc32(crc, data, n); }},
    {"zlib crc32",
     [](uint32_t crc, const uint8_t* data, size_t n) {
         // zlib takes lengths as uInt; the callers here stay far below 4 GiB.
         return static_cast<uint32_t>(::crc32(crc, data, static_cast<uInt>(n)));
     }},
    {"host_crc32",
     [](uint32_t crc, const uint8_t* data, size_t n) { return pack::host_crc32(crc, data, n); }},
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// Every implementation on data[0..n), continuing from `start`, must give
// what zlib gives.
void expect_all_agree(uint32_t start, const uint8_t* data, size_t n, const std::string& what) {
    const uint32_t expected = static_cast<uint32_t>(::crc32(start, data, static_cast<uInt>(n)));
    for (const Implementation& impl : IMPLEMENTATIONS) {
        EXPECT_EQ(impl.crc(start, data, n), expected) << impl.name << ", " << what;
    }
}

TEST(HostCrc, KnownValueAndEmptyInput) {
    const char* check = "123456789";
    const auto* bytes = reinterpret_cast<const uint8_t*>(check);
    for (const Implementation& impl : IMPLEMENTATIONS) {
        EXPECT_EQ(impl.crc(0, bytes, 9), 0xCBF43926u) << impl.name;
        EXPECT_EQ(impl.crc(0xCBF43926u, bytes, 0), 0xCBF43926u) << impl.name;
        EXPECT_EQ(impl.crc(0, bytes, 0), 0u) << impl.name;
    }
}

// Short lengths reach every head, tail and vector-width path of the three
// libraries' loops; the start offset moves the data across 8- and 16-byte
// boundaries. Each case runs from the empty CRC and continues from another
// value, as a stream's later blocks do.
TEST(HostCrc, EveryLengthTo300AtEveryAlignment) {
    const std::vector<uint8_t> buffer = random_bytes(300 + 8, 1);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t n = 0; n <= 300; ++n) {
            const std::string what =
                "offset " + std::to_string(offset) + ", " + std::to_string(n) + " bytes";
            expect_all_agree(0, buffer.data() + offset, n, what);
            expect_all_agree(0x9E3779B9u, buffer.data() + offset, n, what + ", continued");
        }
    }
}

TEST(HostCrc, LargeBuffers) {
    const std::vector<uint8_t> buffer = random_bytes((8u << 20) + 8, 2);
    for (size_t n : {size_t{1} << 20, (size_t{3} << 20) + 5, (size_t{8} << 20) - 1}) {
        for (size_t offset : {0, 3, 8}) {
            expect_all_agree(
                0, buffer.data() + offset, n,
                "offset " + std::to_string(offset) + ", " + std::to_string(n) + " bytes");
        }
    }
}

// A stream fed in pieces of random length, empty ones included, gives the
// CRC of the whole in one call, whatever implementation computes it.
TEST(HostCrc, ChunkedStreamsEqualOneCall) {
    const size_t total = (5u << 20) + 77;
    const std::vector<uint8_t> buffer = random_bytes(total, 3);
    const uint32_t whole = static_cast<uint32_t>(::crc32(0, buffer.data(), total));
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        // Pieces up to 70000 bytes: across the 4 KiB device blocks and the
        // 64 KiB chunks the writer reads.
        std::mt19937 random(seed);
        std::uniform_int_distribution<size_t> length(0, 70000);
        std::vector<size_t> pieces;
        for (size_t at = 0; at < total;) {
            const size_t n = std::min(length(random), total - at);
            pieces.push_back(n);
            at += n;
        }
        for (const Implementation& impl : IMPLEMENTATIONS) {
            uint32_t crc = 0;
            size_t at = 0;
            for (size_t n : pieces) {
                crc = impl.crc(crc, buffer.data() + at, n);
                at += n;
            }
            EXPECT_EQ(crc, whole) << impl.name << ", pieces of seed " << seed;
        }
    }
}

}  // namespace
}  // namespace sorvane
