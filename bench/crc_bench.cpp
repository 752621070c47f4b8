// SPDX-License-Identifier: MIT
// Host throughput of the package checks, side by side with their yardsticks
// on the same buffers in the same run:
//
//   crc32_accumulate  vs  zlib's crc32()   (zlib is linked here only)
//   sum_bytes         vs  a plain byte loop
//
// Every benchmark chains its result into the next call, as the tool does
// block by block, and reports bytes per second.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "package/checksum.h"
#include "package/crc32.h"

namespace {

// A buffer of n pseudo-random bytes starting `misalign` bytes past an
// 8-byte boundary.
class Buffer {
  public:
    Buffer(size_t n, size_t misalign) : storage_(n + 16), data_(nullptr) {
        uint32_t x = 0x9E3779B9u;
        for (auto& b : storage_) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        size_t skip = 0;
        while ((reinterpret_cast<uintptr_t>(storage_.data() + skip) & 7) != misalign) {
            ++skip;
        }
        data_ = storage_.data() + skip;
    }
    const uint8_t* data() const { return data_; }

  private:
    std::vector<uint8_t> storage_;
    const uint8_t* data_;
};

__attribute__((noinline)) uint32_t sum_plain(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) {
        s += p[i];
    }
    return s;
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_crc32_accumulate(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const Buffer buf(n, static_cast<size_t>(state.range(1)));
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = sorvane::crc32_accumulate(crc, buf.data(), n);
        benchmark::DoNotOptimize(crc);
    }
    set_bytes(state);
}

void BM_crc32_zlib(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const Buffer buf(n, static_cast<size_t>(state.range(1)));
    uLong crc = 0;
    for (auto _ : state) {
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        benchmark::DoNotOptimize(crc);
    }
    set_bytes(state);
}

void BM_sum_bytes(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const Buffer buf(n, static_cast<size_t>(state.range(1)));
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += sorvane::sum_bytes(buf.data(), n);
        benchmark::DoNotOptimize(sum);
    }
    set_bytes(state);
}

void BM_sum_plain(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const Buffer buf(n, static_cast<size_t>(state.range(1)));
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += sum_plain(buf.data(), n);
        benchmark::DoNotOptimize(sum);
    }
    set_bytes(state);
}

// {bytes per call, start misalignment}: the 4 KiB block the tool streams
// with, aligned and not, plus a short and a long call.
void cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bytes", "misalign"});
    b->Args({4096, 0})->Args({4096, 3})->Args({64, 0})->Args({1 << 20, 0});
}

BENCHMARK(BM_crc32_accumulate)->Apply(cases);
BENCHMARK(BM_crc32_zlib)->Apply(cases);
BENCHMARK(BM_sum_bytes)->Apply(cases);
BENCHMARK(BM_sum_plain)->Apply(cases);

}  // namespace

BENCHMARK_MAIN();
