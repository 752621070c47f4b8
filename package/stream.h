// SPDX-License-Identifier: MIT
// The package stream and the record shapes every reader shares.
//
// The package is read strictly once, front to back, from pkg_stream: nothing
// seeks or peeks, so a package may arrive through a pipe. Each read says how
// it ended (whole, nothing at all, or part-way), because the format tells
// those apart: a tag that does not arrive at all is often the normal end of a
// structure, a field cut part-way never is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "package/format.h"

namespace sorvane {

// Every reader and the version gate return 0 for success and 1 for failure.
using ExtractResult = int;
constexpr ExtractResult EXTRACT_OK = 0;
constexpr ExtractResult EXTRACT_FAIL = 1;

// The one input stream, set by main before any reader runs.
extern std::FILE* pkg_stream;

// A little-endian integer field. The bytes that arrived make up the value,
// the missing ones count as zero.
template <typename T>
struct [[nodiscard]] Field {
    T value;
    size_t count;  // bytes that arrived

    bool whole() const { return count == sizeof(T); }
    bool none() const { return count == 0; }
};

Field<uint16_t> read_u16();
Field<uint32_t> read_u32();

// The little-endian u32 in bytes[0..4).
inline uint32_t load_u32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Reads up to n bytes; returns how many arrived (fewer only at the end of
// the input or on a read error).
[[nodiscard]] size_t read_bytes(void* buffer, size_t n);

#ifdef SORVANE_SIGNING
// As read_bytes, but the bytes stay out of the signed bytes' hash: the
// signature itself (package/signature.cpp).
[[nodiscard]] size_t read_unhashed_bytes(void* buffer, size_t n);
#endif

// Reads and drops up to n bytes; returns how many arrived.
size_t skip_bytes(size_t n);

// True when a read came up short through a read error (EIO, say), not the
// end of the input: the package then did not end there, whatever its
// structure says, and the rest of it never arrived.
[[nodiscard]] bool input_failed();

// A string record as read: its length field and how much text arrived.
struct [[nodiscard]] StringRecord {
    size_t length;   // L from the record (0 if the length field was missing)
    size_t arrived;  // text bytes that arrived, at most length

    bool whole() const { return arrived == length; }
};

// Reads a string record whole, whatever its length (0 to 65535). The first
// capacity - 1 bytes of text, descrambled when `scrambled` is set, go to
// `text` followed by a NUL; the rest is consumed and discarded, so the
// stream always stands right after the record. A text of nullptr with a
// capacity of 0 discards the whole record.
StringRecord read_string_record(bool scrambled, char* text, size_t capacity);

// out[i] = (stored[i] - i - SCRAMBLE_OFFSET) mod 256 for i < n, then
// out[n] = NUL. `out` may be `stored` itself. Returns 0.
int descramble_string(const uint8_t* stored, char* out, size_t n);

// Fills `path` with EXTRACT_DIR "/" name. Returns false, leaving a
// truncated path, when the result does not fit OUTPUT_PATH_SIZE.
[[nodiscard]] bool make_output_path(const char* name, char (&path)[OUTPUT_PATH_SIZE]);

// Bytes a reader may take from a payload before its block copy, held at
// the start of the block buffer until the copy writes them (the flash image
// takes its first word this way).
constexpr size_t MAX_PENDING = 4;

// The block buffer that the flash, web and file-set readers copy through.
// It lives for the whole run; nothing in a block is needed once a reader has
// moved past it, so the readers share it.
extern uint8_t payload_block[COPY_BLOCK_SIZE + MAX_PENDING];

// Called with each block of a payload before it is written.
struct BlockObserver {
    void (*observe)(void* state, const uint8_t* data, size_t n);
    void* state;
};
constexpr BlockObserver NO_OBSERVER = {nullptr, nullptr};

// Copies a counted payload of n bytes from pkg_stream to `out`, reading it
// into `block` one block of COPY_BLOCK_SIZE bytes at a time and passing each
// block to `observe` before it is written. A short block is "read fail" and
// is not written; a refused write is "write fail". An n of 0 reads nothing.
// `out` stays open for the caller.
//
// The blocks bypass the C library's streams: they are read with read(2)
// from pkg_stream's descriptor and written with write(2) to out's, retrying
// after EINTR and after short writes, since the stream layer around every
// block costs more than the copy itself on the device. Both streams must
// therefore hold no buffered bytes: pkg_stream is unbuffered (run() makes it
// so) and `out` comes from open_output or is flushed. A stream without a
// descriptor (one in memory) is read and written through the C library.
//
// block[0, pending) may hold bytes taken from the file's start before the
// copy (at most MAX_PENDING; `block` then holds COPY_BLOCK_SIZE + pending
// bytes). They are written ahead of the payload, and the writes are cut to
// whole blocks of the file, so they stay on page boundaries: the RAM-disk
// takes a write that straddles two pages at a fraction of the speed. On a
// short block the pending bytes are still written, as if they had gone out
// on their own before the copy.
[[nodiscard]] ExtractResult copy_block_stream(uint32_t n, std::FILE* out, uint8_t* block,
                                              BlockObserver observe, size_t pending = 0);

// Creates or truncates a payload output file (mode "wb"), or returns
// nullptr. Payloads are written a block at a time straight to the file's
// descriptor (copy_block_stream): the stream keeps no buffer of its own, so
// what write_output puts through it goes out in order with the blocks.
[[nodiscard]] std::FILE* open_output(const char* path);

// Writes n bytes to `out`; a refused write prints "write fail".
[[nodiscard]] ExtractResult write_output(std::FILE* out, const void* data, size_t n);

// Closes an output file, flushing it. A close that fails turns a success
// into "write fail"; after an earlier failure it adds no second line.
[[nodiscard]] ExtractResult finish_output(std::FILE* out, ExtractResult result);

// Prints one line on standard output.
void report(const char* line);

// Prints the failure line and returns EXTRACT_FAIL, for `return fail(...)`.
[[nodiscard]] ExtractResult fail(const char* line);

}  // namespace sorvane
