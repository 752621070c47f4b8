// SPDX-License-Identifier: MIT
// The SHA-256 of the signed bytes, past its first INLINE_BYTES on a thread
// of its own (background_hash.h).
#include "pack/background_hash.h"

#include <cstring>
#include <system_error>

namespace sorvane::pack {

BackgroundSha256::~BackgroundSha256() { stop(); }

void BackgroundSha256::add(const void* data, size_t n) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (!thread_.joinable()) {
        const bool start = size_ < INLINE_BYTES && size_ + n >= INLINE_BYTES;
        size_ += n;
        hash_.add(bytes, n);
        if (start) {
            try {
                thread_ = std::thread(&BackgroundSha256::work, this);
            } catch (const std::system_error&) {
                // No thread to be had: the caller's own thread goes on hashing.
                size_ = 0;
            }
        }
        return;
    }
    size_ += n;
    while (n != 0) {
        const size_t slot = handed_ % RING;
        if (!chunks_[slot]) chunks_[slot] = std::make_unique<uint8_t[]>(CHUNK);
        const size_t take = n < CHUNK - filling_ ? n : CHUNK - filling_;
        std::memcpy(chunks_[slot].get() + filling_, bytes, take);
        filling_ += take;
        bytes += take;
        n -= take;
        if (filling_ == CHUNK) hand_over();
    }
}

void BackgroundSha256::hand_over() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lengths_[handed_ % RING] = filling_;
        ++handed_;
    }
    handed_cv_.notify_one();
    filling_ = 0;
    // The next chunk to fill must be one the thread is done with.
    std::unique_lock<std::mutex> lock(mutex_);
    hashed_cv_.wait(lock, [this] { return handed_ - hashed_ < RING; });
}

void BackgroundSha256::work() {
    for (;;) {
        uint64_t chunk = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            handed_cv_.wait(lock, [this] { return stop_ || hashed_ < handed_; });
            if (hashed_ == handed_) return;  // stopped, and nothing waits
            chunk = hashed_;
        }
        hash_.add(chunks_[chunk % RING].get(), lengths_[chunk % RING]);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hashed_ = chunk + 1;
        }
        hashed_cv_.notify_one();
    }
}

void BackgroundSha256::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    handed_cv_.notify_one();
    thread_.join();
}

Sha256Digest BackgroundSha256::finish() {
    if (thread_.joinable()) {
        if (filling_ != 0) hand_over();
        stop();  // the thread hashes every chunk handed to it before it stops
        stop_ = false;
        handed_ = hashed_ = 0;
    }
    size_ = 0;
    return hash_.finish();
}

}  // namespace sorvane::pack
