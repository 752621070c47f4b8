// SPDX-License-Identifier: MIT
// The CRC-32 and byte sum of a payload read chunk by chunk, for the package
// writer and the lister.
//
// On the workstation a CRC-32 and a byte sum of a chunk together cost about
// as much as reading it, so a large payload is digested on a second thread
// while the caller reads (and writes) the next chunks: listing or writing a
// payload then takes about as long as reading it. The first INLINE_BYTES of
// every payload are digested on the caller's thread, so small payloads, and
// length fields that promise more than the input holds, never start one.
//
// The caller fills the buffers that buffer() hands out and passes each back
// with add():
//
//     PayloadDigest digest;
//     for (;;) {
//         uint8_t* chunk = digest.buffer();
//         size_t n = read(chunk, PayloadDigest::CHUNK);
//         digest.add(n);
//         write(chunk, n);              // still readable until buffer()
//         if (n < PayloadDigest::CHUNK) break;
//     }
//     uint32_t crc = digest.crc(), sum = digest.sum();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace sorvane::pack {

class PayloadDigest {
  public:
    // The largest chunk: a whole number of the device's 4 KiB blocks.
    static constexpr size_t CHUNK = 512 * 1024;
    // Bytes digested on the caller's thread before the second one starts.
    static constexpr uint64_t INLINE_BYTES = 4u << 20;
    // Buffers in flight with the second thread.
    static constexpr size_t RING = 8;
    // The second thread, once it has caught up, sleeps until this many
    // chunks wait (or a result is asked for): waking it for every chunk
    // costs the two threads more than the digest of a chunk.
    static constexpr size_t WAKE = RING / 2;

    // Continues the running CRC-32 `crc` (0: the CRC of no bytes) and
    // starts the byte sum at 0.
    explicit PayloadDigest(uint32_t crc = 0);
    // Stops the second thread, finished or not.
    ~PayloadDigest();
    PayloadDigest(const PayloadDigest&) = delete;
    PayloadDigest& operator=(const PayloadDigest&) = delete;

    // Where the next chunk goes: CHUNK bytes at a page boundary. Waits
    // until the second thread is done with the buffer.
    uint8_t* buffer();
    // The first n (at most CHUNK) bytes of the last buffer() follow the
    // bytes added before. The caller may go on reading them, but not change
    // them, until its next buffer().
    void add(size_t n);

    // The CRC-32 and the byte sum (mod 2^32) of every byte added; they wait
    // until the second thread has digested them all.
    uint32_t crc();
    uint32_t sum();
    uint64_t size() const { return size_; }
    // Whether the second thread digests (after INLINE_BYTES, where threads
    // can be had).
    bool threaded() const { return thread_.joinable(); }

  private:
    struct Free {
        void operator()(uint8_t* p) const;
    };

    void digest(const uint8_t* data, size_t n);
    void start_thread();
    void work();
    void wait_all();

    std::unique_ptr<uint8_t, Free> buffers_[RING];
    size_t lengths_[RING] = {};
    uint32_t crc_;
    uint32_t sum_ = 0;
    uint64_t size_ = 0;

    // With the second thread: chunk i lives in buffers_[i % RING]; chunks
    // [digested_, added_) wait for it. crc_ and sum_ are its own until it
    // has caught up with added_.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable added_cv_;
    std::condition_variable digested_cv_;
    uint64_t added_ = 0;
    uint64_t digested_ = 0;
    bool stop_ = false;
};

}  // namespace sorvane::pack
