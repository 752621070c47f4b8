// SPDX-License-Identifier: MIT
// Workload for counting guest instructions per byte under qemu-arm.
//
//   crc_insn VARIANT BYTES [CHUNK]
//
// Fills a fixed 16 MiB buffer (always all of it, so the fill costs the same
// whatever BYTES is), then runs VARIANT over the first BYTES bytes in calls
// of CHUNK bytes (default 4096, the block size the tool streams with; 0 means
// one call for everything) and prints the result. Run it twice under the
// insn_count plugin, with BYTES = 16777216 and BYTES = 0; the difference of
// the two counts divided by 16777216 is the cost per byte of the variant
// alone, call overhead included. bench/crc_insn.sh does exactly that.
//
// Variants:
//   crc32            sorvane::crc32_accumulate (on ARMv5TE the hand-written loop)
//   crc32-portable   sorvane::crc32_accumulate_portable, the portable C
//   crc32-bytewise   the one-table loop, one byte per step
//   crc32-slice8     slicing by eight indexed as uint32_t table[k][i]
//   sum              sorvane::sum_bytes (on ARMv5TE the hand-written loop)
//   sum-portable     sorvane::sum_bytes_portable, the portable C
//   sum-plain        the plain byte loop
//   sha256           sorvane::sha256_update (on ARMv5TE the hand-written block function)
//   sha256-unaligned the same from one byte past a word boundary
//   sha256-portable  sorvane::sha256_blocks_portable, the portable C, on whole blocks
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/checksum.h"
#include "package/crc32.h"
#include "package/sha256.h"

namespace {

constexpr size_t kCapacity = size_t{16} << 20;

struct WordTables {
    uint32_t t[8][256];
};

constexpr WordTables make_word_tables() {
    WordTables w{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        w.t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k) {
        for (int i = 0; i < 256; ++i) {
            w.t[k][i] = (w.t[k - 1][i] >> 8) ^ w.t[0][w.t[k - 1][i] & 0xFFu];
        }
    }
    return w;
}

constexpr WordTables kWordTables = make_word_tables();

// The reference implementations are kept out of line so that each is
// measured as a callable function, like the library ones.
__attribute__((noinline)) uint32_t crc32_bytewise(uint32_t crc, const uint8_t* p, size_t n) {
    uint32_t c = ~crc;
    for (size_t i = 0; i < n; ++i) {
        c = kWordTables.t[0][(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    }
    return ~c;
}

__attribute__((noinline)) uint32_t crc32_slice8(uint32_t crc, const uint8_t* p, size_t n) {
    const auto& t = kWordTables.t;
    uint32_t c = ~crc;
    while (n != 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
        c = t[0][(c ^ *p++) & 0xFFu] ^ (c >> 8);
        --n;
    }
    while (n >= 8) {
        uint32_t lo;
        uint32_t hi;
        std::memcpy(&lo, __builtin_assume_aligned(p, 4), 4);
        std::memcpy(&hi, __builtin_assume_aligned(p + 4, 4), 4);
        lo ^= c;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n != 0) {
        c = t[0][(c ^ *p++) & 0xFFu] ^ (c >> 8);
        --n;
    }
    return ~c;
}

sorvane::Sha256 sha256_state;

__attribute__((noinline)) uint32_t sum_plain(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) {
        s += p[i];
    }
    return s;
}

bool parse_size(const char* text, size_t* out) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') {
        return false;
    }
    *out = static_cast<size_t>(v);
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: crc_insn crc32|crc32-portable|crc32-bytewise|crc32-slice8|sum|"
                 "sum-portable|sum-plain|sha256|sha256-unaligned|sha256-portable BYTES [CHUNK]\n"
                 "  BYTES <= %zu; CHUNK bytes per call, default 4096, 0 = one call\n",
                 kCapacity);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        return usage();
    }
    const char* variant = argv[1];
    size_t bytes = 0;
    size_t chunk = 4096;
    if (!parse_size(argv[2], &bytes) || bytes > kCapacity ||
        (argc == 4 && !parse_size(argv[3], &chunk))) {
        return usage();
    }
    if (chunk == 0) {
        chunk = bytes == 0 ? 1 : bytes;
    }

    // Allocation and fill do not depend on BYTES.
    std::vector<uint8_t> buf(kCapacity + 1);
    uint32_t x = 0x12345678u;
    for (size_t i = 0; i < kCapacity + 1; ++i) {
        x = x * 1664525u + 1013904223u;
        buf[i] = static_cast<uint8_t>(x >> 24);
    }
    const uint8_t* const data = buf.data() + (std::strcmp(variant, "sha256-unaligned") == 0);
    sorvane::sha256_init(sha256_state);

    // The variant is chosen before the loop so that the loop costs the same
    // per call for every variant.
    using Fn = uint32_t (*)(uint32_t, const uint8_t*, size_t);
    Fn fn = nullptr;
    if (std::strcmp(variant, "crc32") == 0) {
        fn = sorvane::crc32_accumulate;
    } else if (std::strcmp(variant, "crc32-portable") == 0) {
        fn = sorvane::crc32_accumulate_portable;
    } else if (std::strcmp(variant, "crc32-bytewise") == 0) {
        fn = crc32_bytewise;
    } else if (std::strcmp(variant, "crc32-slice8") == 0) {
        fn = crc32_slice8;
    } else if (std::strcmp(variant, "sum") == 0) {
        fn = [](uint32_t acc, const uint8_t* p, size_t n) {
            return acc + sorvane::sum_bytes(p, n);
        };
    } else if (std::strcmp(variant, "sum-portable") == 0) {
        fn = [](uint32_t acc, const uint8_t* p, size_t n) {
            return acc + sorvane::sum_bytes_portable(p, n);
        };
    } else if (std::strcmp(variant, "sum-plain") == 0) {
        fn = [](uint32_t acc, const uint8_t* p, size_t n) { return acc + sum_plain(p, n); };
    } else if (std::strncmp(variant, "sha256", 6) == 0 &&
               (variant[6] == '\0' || std::strcmp(variant + 6, "-unaligned") == 0)) {
        fn = [](uint32_t, const uint8_t* p, size_t n) {
            sorvane::sha256_update(sha256_state, p, n);
            return sha256_state.state[0];
        };
    } else if (std::strcmp(variant, "sha256-portable") == 0) {
        // Whole blocks only (a 4 KiB chunk is 64 of them).
        fn = [](uint32_t, const uint8_t* p, size_t n) {
            sorvane::sha256_blocks_portable(sha256_state.state, p, n / sorvane::SHA256_BLOCK_SIZE);
            return sha256_state.state[0];
        };
    } else {
        return usage();
    }

    uint32_t result = 0;
    for (size_t off = 0; off < bytes; off += chunk) {
        const size_t len = bytes - off < chunk ? bytes - off : chunk;
        result = fn(result, data + off, len);
    }
    std::printf("%s %zu bytes: %08x\n", variant, bytes, static_cast<unsigned>(result));
    return 0;
}
