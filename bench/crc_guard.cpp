// SPDX-License-Identifier: MIT
// Guard: crc32_accumulate must keep at least half of zlib's crc32()
// throughput on the host.
//
//   crc_guard [MIN_RATIO]     (default 0.5)
//
// Both run over the same 4 KiB buffer, chained call after call, in
// 2000 alternating rounds of 128 KiB; the fastest round of each counts, which
// discounts rounds disturbed by other load on the machine. Prints both
// throughputs and the ratio ours / zlib, and exits 1 if the ratio is below
// MIN_RATIO.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "package/crc32.h"

namespace {

constexpr size_t kBlock = 4096;
constexpr int kBlocksPerRound = 32;  // 128 KiB per round
constexpr int kRounds = 2000;

using Clock = std::chrono::steady_clock;

template <typename F>
double round_seconds(F&& f, uint32_t* sink) {
    const auto start = Clock::now();
    uint32_t crc = *sink;
    for (int i = 0; i < kBlocksPerRound; ++i) {
        crc = f(crc);
    }
    const auto stop = Clock::now();
    *sink = crc;
    return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double min_ratio = argc > 1 ? std::atof(argv[1]) : 0.5;
    if (argc > 2 || !(min_ratio > 0)) {
        std::fprintf(stderr, "usage: crc_guard [MIN_RATIO]\n");
        return 2;
    }

    std::vector<uint8_t> buf(kBlock);
    uint32_t x = 0x2545F491u;
    for (auto& b : buf) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    const uint8_t* const p = buf.data();

    // The two must agree before their speed means anything.
    const uint32_t ours_crc = sorvane::crc32_accumulate(0, p, kBlock);
    const uint32_t zlib_crc = static_cast<uint32_t>(crc32(0, p, kBlock));
    if (ours_crc != zlib_crc) {
        std::fprintf(stderr, "crc_guard: CRC mismatch: ours %08x, zlib %08x\n",
                     static_cast<unsigned>(ours_crc), static_cast<unsigned>(zlib_crc));
        return 1;
    }

    auto ours = [p](uint32_t crc) { return sorvane::crc32_accumulate(crc, p, kBlock); };
    auto zlib = [p](uint32_t crc) { return static_cast<uint32_t>(crc32(crc, p, kBlock)); };

    uint32_t sink_ours = 0;
    uint32_t sink_zlib = 0;
    double best_ours = 1e9;
    double best_zlib = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        best_ours = std::min(best_ours, round_seconds(ours, &sink_ours));
        best_zlib = std::min(best_zlib, round_seconds(zlib, &sink_zlib));
    }
    if (sink_ours != sink_zlib) {
        std::fprintf(stderr, "crc_guard: chained CRC mismatch\n");
        return 1;
    }

    const double mib = kBlock * kBlocksPerRound / (1024.0 * 1024.0);
    const double ratio = best_zlib / best_ours;
    std::printf("crc32_accumulate %8.0f MiB/s\n", mib / best_ours);
    std::printf("zlib crc32       %8.0f MiB/s\n", mib / best_zlib);
    std::printf("ratio ours/zlib  %8.2f (minimum %.2f): %s\n", ratio, min_ratio,
                ratio >= min_ratio ? "ok" : "TOO SLOW");
    return ratio >= min_ratio ? 0 : 1;
}
