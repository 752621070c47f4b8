// SPDX-License-Identifier: MIT
// The SHA-256 of the signed bytes that `verify` and `list --key` compute as
// the lister reads a package, on a thread of its own past the first
// INLINE_BYTES: the reads, the walk and the payload digest's CRC-32 and
// byte sum then go on beside the hash, and checking a large signed package
// takes about as long as hashing it (bench/README.md, "the signing commands
// against the hash alone"). Past INLINE_BYTES the bytes are copied into a
// ring of chunks that the hash thread takes in order: the lister's own
// buffers are handed on to the payload digest and reused at its pace.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "pack/verification.h"

namespace sorvane::pack {

class BackgroundSha256 {
  public:
    static constexpr size_t CHUNK = 512 * 1024;
    static constexpr size_t RING = 4;
    // Hashed on the caller's thread before the second one starts, so a
    // small package never starts one.
    static constexpr uint64_t INLINE_BYTES = 4u << 20;

    BackgroundSha256() = default;
    // Stops the thread, finished or not.
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    void add(const void* data, size_t n);
    // The digest of everything added; the hash starts again empty, on the
    // caller's thread.
    Sha256Digest finish();

  private:
    void hand_over();  // the filling chunk to the thread
    void work();
    void stop();

    Sha256 hash_;  // the thread's while it runs
    uint64_t size_ = 0;
    std::unique_ptr<uint8_t[]> chunks_[RING];
    size_t lengths_[RING] = {};
    size_t filling_ = 0;  // bytes in chunk handed_ % RING

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable handed_cv_;
    std::condition_variable hashed_cv_;
    uint64_t handed_ = 0;  // chunks given to the thread
    uint64_t hashed_ = 0;  // chunks it has hashed
    bool stop_ = false;
};

}  // namespace sorvane::pack
