// SPDX-License-Identifier: MIT
// The payload digest: CRC-32 and byte sum on the caller's thread for small
// payloads, on a second thread beside the reads and writes for large ones.
#include "pack/payload_digest.h"

#include <cstdlib>
#include <new>
#include <system_error>

#include "pack/crc.h"

namespace sorvane::pack {

namespace {

// Reads land at a page boundary: the kernel's copy into a buffer that
// starts a few bytes past one can take several times as long.
constexpr size_t PAGE = 4096;

}  // namespace

void PayloadDigest::Free::operator()(uint8_t* p) const { std::free(p); }

PayloadDigest::PayloadDigest(uint32_t crc) : crc_(crc) {}

PayloadDigest::~PayloadDigest() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    added_cv_.notify_one();
    thread_.join();
}

uint8_t* PayloadDigest::buffer() {
    size_t slot = 0;
    if (thread_.joinable()) {
        std::unique_lock<std::mutex> lock(mutex_);
        digested_cv_.wait(lock, [this] { return added_ - digested_ < RING; });
        slot = added_ % RING;
    }
    if (!buffers_[slot]) {
        void* p = std::aligned_alloc(PAGE, CHUNK);
        if (p == nullptr) throw std::bad_alloc();
        buffers_[slot].reset(static_cast<uint8_t*>(p));
    }
    return buffers_[slot].get();
}

void PayloadDigest::add(size_t n) {
    if (n == 0) return;
    size_ += n;
    if (!thread_.joinable()) {
        digest(buffers_[0].get(), n);
        if (size_ >= INLINE_BYTES) start_thread();
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lengths_[added_ % RING] = n;
        ++added_;
        wake = added_ - digested_ >= WAKE;
    }
    if (wake) added_cv_.notify_one();
}

uint32_t PayloadDigest::crc() {
    wait_all();
    return crc_;
}

uint32_t PayloadDigest::sum() {
    wait_all();
    return sum_;
}

void PayloadDigest::digest(const uint8_t* data, size_t n) {
    crc_ = host_crc32(crc_, data, n);
    sum_ += host_byte_sum(data, n);
}

void PayloadDigest::start_thread() {
    try {
        thread_ = std::thread(&PayloadDigest::work, this);
    } catch (const std::system_error&) {
        // No thread to be had: the caller's own thread goes on digesting.
    }
}

void PayloadDigest::work() {
    for (;;) {
        uint64_t chunk = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            added_cv_.wait(lock, [this] { return stop_ || digested_ < added_; });
            if (stop_) return;
            chunk = digested_;
        }
        digest(buffers_[chunk % RING].get(), lengths_[chunk % RING]);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            digested_ = chunk + 1;
        }
        digested_cv_.notify_one();
    }
}

void PayloadDigest::wait_all() {
    if (!thread_.joinable()) return;
    // The thread may be asleep with fewer than WAKE chunks waiting.
    added_cv_.notify_one();
    std::unique_lock<std::mutex> lock(mutex_);
    digested_cv_.wait(lock, [this] { return digested_ == added_; });
}

}  // namespace sorvane::pack
