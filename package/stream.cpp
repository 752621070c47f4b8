// SPDX-License-Identifier: MIT
// The package stream's reads, each telling how it ended, and the record
// shapes built on them.
#include "package/stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef SORVANE_SIGNING
#include "package/signature.h"
#endif

namespace sorvane {

std::FILE* pkg_stream = nullptr;
uint8_t payload_block[COPY_BLOCK_SIZE + MAX_PENDING];

namespace {

// Text of a string record beyond what the caller keeps is read through this
// much stack at a time and dropped.
constexpr size_t DISCARD_CHUNK = 256;

// EAGAIN and EWOULDBLOCK are one value on Linux, so one test serves both.
static_assert(EWOULDBLOCK == EAGAIN, "EWOULDBLOCK is a value of its own here");

// After a read that came up short, with errno as that read left it (0 where
// it met the end of the input): true when the read is to be made again, at
// once after EINTR, or once fd is readable after EAGAIN (a non-blocking
// descriptor with nothing ready yet, as a daemon may hand over for standard
// input); false at the end of the input or on an error, which end the input
// where it stands. A stream without a descriptor (fd < 0) never waits.
bool read_again(int fd) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN || fd < 0) return false;
    pollfd ready = {fd, POLLIN, 0};
    // An interrupted poll is made again with the read. Untaken branch
    // (defensive): the tool sets no signal handler, so its poll never ends in EINTR.
    return poll(&ready, 1, -1) >= 0 || errno == EINTR;
}

// Reads up to n bytes from pkg_stream through the C library, taking up
// again where a read was interrupted or not ready. errno is cleared before
// each call, so that only the read that ended it speaks.
size_t read_stream(void* buffer, size_t n) {
    const int fd = fileno(pkg_stream);
    size_t done = 0;
    do {
        errno = 0;
        done += std::fread(static_cast<uint8_t*>(buffer) + done, 1, n - done, pkg_stream);
    } while (done < n && read_again(fd));
    return done;
}

}  // namespace

size_t skip_bytes(size_t n) {
    uint8_t scratch[DISCARD_CHUNK];
    size_t done = 0;
    while (done < n) {
        size_t want = n - done < DISCARD_CHUNK ? n - done : DISCARD_CHUNK;
        size_t got = read_bytes(scratch, want);
        done += got;
        if (got < want) break;
    }
    return done;
}

#ifdef SORVANE_SIGNING
// Every byte a reader takes, read, skipped or discarded, passes here or
// through copy_block_stream, and both add it to the signed bytes' hash.
size_t read_unhashed_bytes(void* buffer, size_t n) { return read_stream(buffer, n); }

size_t read_bytes(void* buffer, size_t n) {
    size_t got = read_unhashed_bytes(buffer, n);
    hash_signed_input(buffer, got);
    return got;
}
#else
size_t read_bytes(void* buffer, size_t n) { return read_stream(buffer, n); }
#endif

Field<uint16_t> read_u16() {
    uint8_t b[2] = {0, 0};
    size_t got = read_bytes(b, sizeof b);
    return {static_cast<uint16_t>(b[0] | b[1] << 8), got};
}

Field<uint32_t> read_u32() {
    uint8_t b[4] = {0, 0, 0, 0};
    size_t got = read_bytes(b, sizeof b);
    return {load_u32(b), got};
}

StringRecord read_string_record(bool scrambled, char* text, size_t capacity) {
    // A missing length field counts as 0, one length byte as itself.
    Field<uint16_t> length = read_u16();
    size_t n = length.value;
    size_t keep = 0;
    size_t arrived = 0;
    if (capacity > 0) {
        keep = n < capacity - 1 ? n : capacity - 1;
        arrived = read_bytes(text, keep);
        if (scrambled) {
            descramble_string(reinterpret_cast<uint8_t*>(text), text, arrived);
        } else {
            text[arrived] = '\0';
        }
    }
    if (arrived == keep) arrived += skip_bytes(n - keep);
    return {n, arrived};
}

int descramble_string(const uint8_t* stored, char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>(static_cast<uint8_t>(stored[i] - i - SCRAMBLE_OFFSET));
    }
    out[n] = '\0';
    return 0;
}

bool make_output_path(const char* name, char (&path)[OUTPUT_PATH_SIZE]) {
    int n = std::snprintf(path, sizeof path, "%s/%s", EXTRACT_DIR, name);
    // Untaken branch (defensive): snprintf fails only on a bad format or over INT_MAX bytes.
    return n >= 0 && static_cast<size_t>(n) < sizeof path;
}

namespace {

// Reads up to n bytes from descriptor fd (from pkg_stream when it has none,
// as a stream in memory); returns how many arrived, fewer only at the end of
// the input or on a read error.
size_t read_block(int fd, uint8_t* buffer, size_t n) {
    if (fd < 0) return read_stream(buffer, n);
    size_t done = 0;
    while (done < n) {
        ssize_t got = read(fd, buffer + done, n - done);
        if (got > 0) {
            done += static_cast<size_t>(got);
            // A read that was not ready or was interrupted is made again; the
            // end of the input, or an error, ends the block where it stands.
        } else if (got == 0 || !read_again(fd)) {
            break;
        }
    }
    return done;
}

// Writes n bytes to descriptor fd (to `out` when it has none); a refused
// write prints "write fail".
ExtractResult write_block(int fd, std::FILE* out, const uint8_t* data, size_t n) {
    if (fd < 0) return write_output(out, data, n);
    while (n != 0) {
        ssize_t put = write(fd, data, n);
        if (put > 0) {
            data += put;
            n -= static_cast<size_t>(put);
            // An interrupted write is made again; a refusal ends the copy.
            // Untaken branch (defensive): write() of a nonzero count never gives 0.
        } else if (put == 0 || errno != EINTR) {
            return fail(MSG_WRITE_FAIL);
        }
    }
    return EXTRACT_OK;
}

}  // namespace

ExtractResult copy_block_stream(uint32_t n, std::FILE* out, uint8_t* block, BlockObserver observe,
                                size_t pending) {
    const int in_fd = fileno(pkg_stream);
    const int out_fd = fileno(out);
    do {
        size_t k = n < COPY_BLOCK_SIZE ? n : COPY_BLOCK_SIZE;
        size_t got = read_block(in_fd, block + pending, k);
#ifdef SORVANE_SIGNING
        hash_signed_input(block + pending, got);
#endif
        if (got < k) {
            if (write_block(out_fd, out, block, pending) != EXTRACT_OK) return EXTRACT_FAIL;
            return fail(MSG_READ_FAIL);
        }
        if (observe.observe != nullptr) observe.observe(observe.state, block + pending, k);
        n -= static_cast<uint32_t>(k);
        // Whole blocks while more follows (k is then a whole block), the rest
        // at the end.
        size_t ready = pending + k;
        size_t now = n == 0 ? ready : COPY_BLOCK_SIZE;
        if (write_block(out_fd, out, block, now) != EXTRACT_OK) return EXTRACT_FAIL;
        pending = ready - now;
        if (pending != 0) std::memmove(block, block + now, pending);
    } while (n != 0);
    return EXTRACT_OK;
}

std::FILE* open_output(const char* path) {
    std::FILE* out = std::fopen(path, "wb");
    if (out != nullptr) std::setvbuf(out, nullptr, _IONBF, 0);
    return out;
}

ExtractResult write_output(std::FILE* out, const void* data, size_t n) {
    // Untaken branch (defensive): with descriptors, only 4-byte flash words come here.
    if (n != 0 && std::fwrite(data, 1, n, out) < n) return fail(MSG_WRITE_FAIL);
    return EXTRACT_OK;
}

ExtractResult finish_output(std::FILE* out, ExtractResult result) {
    if (std::fclose(out) != 0 && result == EXTRACT_OK) return fail(MSG_WRITE_FAIL);
    return result;
}

void report(const char* line) { std::puts(line); }

ExtractResult fail(const char* line) {
    report(line);
    return EXTRACT_FAIL;
}

}  // namespace sorvane
