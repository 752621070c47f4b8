// SPDX-License-Identifier: MIT
// The device's CRC-32 (package/crc32.h) against libdeflate's and zlib's, and
// the workstation's host_crc32 (pack/crc.h) against all three: the package
// writer and the lister compute with libdeflate what the device checks with
// its own loop, so the two must agree on every input. Random data of every
// length 0 to 300 at every start alignment 0 to 7, buffers of a few MiB, and
// streams fed in random pieces. Then the host byte sum against the device's
// and a plain loop, and the payload digest (pack/payload_digest.h), on its
// caller's thread and on its second one, against zlib and the plain loop.
// Host-only: libdeflate and zlib are workstation libraries.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pack/crc.h"
#include "pack/payload_digest.h"
#include "package/checksum.h"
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

// ------------------------------------------------------------ byte sum

uint32_t sum_loop(const uint8_t* data, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += data[i];
    return sum;
}

TEST(HostByteSum, EveryLengthTo300AtEveryAlignmentAndLargeBuffers) {
    // All 0xFF bytes as well as random ones: the largest sum per lane.
    std::vector<uint8_t> buffer = random_bytes((3u << 20) + 8, 4);
    std::vector<uint8_t> ones((3u << 20) + 8, 0xFF);
    for (const std::vector<uint8_t>* bytes : {&buffer, &ones}) {
        for (size_t offset = 0; offset < 8; ++offset) {
            for (size_t n = 0; n <= 300; ++n) {
                const uint8_t* p = bytes->data() + offset;
                EXPECT_EQ(pack::host_byte_sum(p, n), sum_loop(p, n))
                    << "offset " << offset << ", " << n << " bytes";
                EXPECT_EQ(pack::host_byte_sum(p, n), sum_bytes(p, n))
                    << "offset " << offset << ", " << n << " bytes";
            }
            const uint8_t* p = bytes->data() + offset;
            EXPECT_EQ(pack::host_byte_sum(p, 3u << 20), sum_loop(p, 3u << 20))
                << "offset " << offset << ", 3 MiB";
        }
    }
}

// ------------------------------------------------------------ payload digest

using pack::PayloadDigest;

// Feeds data[0..total) to `digest` as a reader does, each piece read into
// buffer() and handed back with add(); pieces come from `lengths`, cycled,
// each cut to CHUNK and to what is left. Checks each buffer's page
// alignment, and that add() leaves the piece's bytes as they were, since
// the writer sends them on after it.
void feed(PayloadDigest& digest, const uint8_t* data, size_t total,
          const std::vector<size_t>& lengths) {
    size_t at = 0;
    for (size_t i = 0; at < total; ++i) {
        const size_t n = std::min({lengths[i % lengths.size()], PayloadDigest::CHUNK, total - at});
        uint8_t* const buffer = digest.buffer();
        ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u) << "piece " << i;
        std::memcpy(buffer, data + at, n);
        digest.add(n);
        ASSERT_EQ(std::memcmp(buffer, data + at, n), 0) << "piece " << i << " changed by add()";
        at += n;
    }
}

TEST(PayloadDigest, MatchesOneCallOnEitherThread) {
    struct Case {
        const char* name;
        size_t total;
        std::vector<size_t> lengths;  // piece lengths, cycled
        uint32_t start;               // the running CRC continued
        bool threaded;                // a second thread takes over
    };
    const size_t inline_bytes = PayloadDigest::INLINE_BYTES;
    const size_t chunk = PayloadDigest::CHUNK;
    const Case cases[] = {
        {"nothing", 0, {1}, 0, false},
        {"nothing, continued", 0, {1}, 0xCBF43926u, false},
        {"one short piece", 1000, {1000}, 0, false},
        {"odd pieces below the thread", inline_bytes - 1, {4095, 1, 70001}, 0, false},
        {"the thread starts at the last piece", inline_bytes, {chunk}, 0, true},
        {"the thread starts one byte later", inline_bytes + 1, {chunk}, 0, true},
        {"odd and empty pieces on the thread",
         5 * inline_bytes + 5,
         {0, 1, 4096, chunk, 777, chunk - 1},
         0,
         true},
        {"whole chunks on the thread, continued", 4 * inline_bytes, {chunk}, 0x12345678u, true},
    };
    const std::vector<uint8_t> data = random_bytes(5 * inline_bytes + 5, 5);
    for (const Case& c : cases) {
        PayloadDigest digest(c.start);
        feed(digest, data.data(), c.total, c.lengths);
        EXPECT_EQ(digest.threaded(), c.threaded) << c.name;
        EXPECT_EQ(digest.size(), c.total) << c.name;
        EXPECT_EQ(digest.crc(),
                  static_cast<uint32_t>(::crc32(c.start, data.data(), static_cast<uInt>(c.total))))
            << c.name;
        EXPECT_EQ(digest.sum(), sum_loop(data.data(), c.total)) << c.name;
    }
}

// The lister takes a file's CRC where a cut payload stops, and writers may
// ask before the end: a result in the middle leaves the digest going on.
TEST(PayloadDigest, GoesOnAfterAResult) {
    const size_t half = 3 * PayloadDigest::INLINE_BYTES;
    const std::vector<uint8_t> data = random_bytes(2 * half, 6);
    PayloadDigest digest;
    feed(digest, data.data(), half, {PayloadDigest::CHUNK - 3});
    EXPECT_EQ(digest.crc(), static_cast<uint32_t>(::crc32(0, data.data(), half)));
    EXPECT_EQ(digest.sum(), sum_loop(data.data(), half));
    feed(digest, data.data() + half, half, {PayloadDigest::CHUNK});
    EXPECT_TRUE(digest.threaded());
    EXPECT_EQ(digest.crc(), static_cast<uint32_t>(::crc32(0, data.data(), 2 * half)));
    EXPECT_EQ(digest.sum(), sum_loop(data.data(), 2 * half));
}

// A reader faster than the digest: chunks handed back as fast as buffer()
// gives them out, so the queue stays full, buffer() must wait for the
// thread to free one, and the results for its last chunks. Each buffer is
// filled once, when first given out; afterwards only its first 8 bytes
// change, to the chunk's number, so that a buffer given out while its last
// chunk still waits would change what the thread digests.
TEST(PayloadDigest, WaitsForAFullQueue) {
    std::vector<std::pair<const uint8_t*, std::vector<uint8_t>>> buffers;
    std::vector<size_t> stream;  // which buffer each chunk was
    PayloadDigest digest;
    const uint64_t chunks = 2 * PayloadDigest::INLINE_BYTES / PayloadDigest::CHUNK + 40;
    for (uint64_t i = 0; i < chunks; ++i) {
        uint8_t* const buffer = digest.buffer();
        size_t which = 0;
        while (which < buffers.size() && buffers[which].first != buffer) ++which;
        if (which == buffers.size()) {
            buffers.emplace_back(
                buffer, random_bytes(PayloadDigest::CHUNK, static_cast<uint32_t>(100 + which)));
            std::memcpy(buffer, buffers.back().second.data(), PayloadDigest::CHUNK);
        }
        std::memcpy(buffer, &i, sizeof i);
        stream.push_back(which);
        digest.add(PayloadDigest::CHUNK);
    }
    EXPECT_TRUE(digest.threaded());
    const uint32_t crc = digest.crc();
    const uint32_t sum = digest.sum();
    uint32_t expected_crc = 0;
    uint32_t expected_sum = 0;
    for (uint64_t i = 0; i < chunks; ++i) {
        std::vector<uint8_t> bytes = buffers[stream[i]].second;
        std::memcpy(bytes.data(), &i, sizeof i);
        expected_crc = static_cast<uint32_t>(
            ::crc32(expected_crc, bytes.data(), static_cast<uInt>(bytes.size())));
        expected_sum += sum_loop(bytes.data(), bytes.size());
    }
    EXPECT_EQ(crc, expected_crc);
    EXPECT_EQ(sum, expected_sum);
}

// The thread, once it has caught up, sleeps until WAKE chunks wait: a
// result asked for with fewer waiting must wake it. The pause lets the
// thread fall asleep with nothing to do; a result that never comes ends the
// suite, as neither the digest nor its thread can be ended then.
TEST(PayloadDigest, AResultWakesTheSleepingThread) {
    const size_t start = PayloadDigest::INLINE_BYTES;
    const std::vector<uint8_t> data =
        random_bytes(start + PayloadDigest::WAKE * PayloadDigest::CHUNK, 8);
    for (size_t waiting = 1; waiting < PayloadDigest::WAKE; ++waiting) {
        PayloadDigest digest;
        feed(digest, data.data(), start, {PayloadDigest::CHUNK});
        ASSERT_TRUE(digest.threaded());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t total = start + waiting * PayloadDigest::CHUNK;
        feed(digest, data.data() + start, total - start, {PayloadDigest::CHUNK});
        std::future<uint32_t> crc = std::async(std::launch::async, [&] { return digest.crc(); });
        if (crc.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "crc() still waits, " << waiting << " chunks for a sleeping thread";
            std::_Exit(1);
        }
        EXPECT_EQ(crc.get(), static_cast<uint32_t>(::crc32(0, data.data(), total)))
            << waiting << " chunks waiting";
    }
}

// A digest dropped with chunks still queued for its thread, as when the
// lister stops at a fault or a write fails, ends at once and cleanly.
TEST(PayloadDigest, EndsWithChunksStillQueued) {
    const std::vector<uint8_t> data = random_bytes(8 * PayloadDigest::INLINE_BYTES, 7);
    for (int round = 0; round < 20; ++round) {
        auto digest = std::make_unique<PayloadDigest>();
        feed(*digest, data.data(), data.size(), {PayloadDigest::CHUNK});
        EXPECT_TRUE(digest->threaded());
        digest.reset();
    }
}

}  // namespace
}  // namespace sorvane
