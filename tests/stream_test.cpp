// SPDX-License-Identifier: MIT
// The stream primitives, called in-process on inputs held in temporary files.
#include "package/stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pack/writer.h"

namespace sorvane {
namespace {

// Makes `bytes` the package stream for one test.
class Input {
  public:
    // Fills the temporary file and publishes it through the global pkg_stream, which the read
    // calls take their input from without a parameter. Only one Input should be alive at a time: a
    // second one redirects pkg_stream, and the end of either clears it.
    explicit Input(const std::string& bytes) : file_(std::tmpfile()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        // Flushes the written bytes and goes back to the first one; a stream open for both must be
        // repositioned before it turns from writing to reading.
        std::rewind(file_);
        pkg_stream = file_;
    }
    ~Input() {
        // Closing a tmpfile() also deletes it, so no test leaves a file behind.
        std::fclose(file_);
        pkg_stream = nullptr;
    }
    // What is left unread.
    std::string rest() {
        // Reading consumes the stream, so a second call would return an empty string.
        std::string left;
        // An int, not a char, so that a 0xFF byte stays distinct from EOF.
        int c;
        while ((c = std::fgetc(file_)) != EOF) left.push_back(static_cast<char>(c));
        return left;
    }

  private:
    std::FILE* file_;
};

// Returns the whole file whatever the current position, and leaves the stream at its end. The
// flush puts bytes still held in the stream's buffer into the file first.
std::string file_content(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string content;
    int c;
    while ((c = std::fgetc(file)) != EOF) content.push_back(static_cast<char>(c));
    return content;
}

TEST(Fields, ShortReadsKeepTheBytesThatArrived) {
    // Values are little-endian and missing high bytes count as zero. For 34 12 AB the 16-bit read
    // takes two bytes, 0x1234, while the 32-bit read gets three, 0x34 + 0x12 * 0x100 + 0xAB *
    // 0x10000 = 0xAB1234.
    struct Case {
        std::string input;
        uint32_t u16_value, u32_value;
        size_t u16_count, u32_count;
    } cases[] = {
        {"", 0, 0, 0, 0},
        {"\x34", 0x34, 0x34, 1, 1},
        {"\x34\x12", 0x1234, 0x1234, 2, 2},
        {"\x34\x12\xAB", 0x1234, 0xAB1234, 2, 3},
        {"\xF4\xD8\xBC\x30", 0xD8F4, 0x30BCD8F4, 2, 4},
    };
    for (const Case& c : cases) {
        {
            // Each width gets its own Input, so both reads start at the first byte; the inner
            // block ends this one before the next takes over pkg_stream.
            Input in(c.input);
            Field<uint16_t> f = read_u16();
            EXPECT_EQ(f.value, c.u16_value) << c.input.size();
            EXPECT_EQ(f.count, c.u16_count);
        }
        {
            Input in(c.input);
            Field<uint32_t> f = read_u32();
            EXPECT_EQ(f.value, c.u32_value) << c.input.size();
            EXPECT_EQ(f.count, c.u32_count);
            // One to three bytes make a field that is neither whole nor none.
            EXPECT_EQ(f.whole(), c.u32_count == 4);
            EXPECT_EQ(f.none(), c.u32_count == 0);
        }
    }
}

TEST(StringRecords, AreReadWholeAndCutToTheBuffer) {
    const std::string after = "NEXT";
    struct Case {
        const char* name;
        // Prefixes with a zero byte are built with an explicit size, because a string made from
        // the bare literal would end at that NUL.
        std::string input;
        bool scrambled;
        // Counts the terminating NUL: capacity 8 keeps seven characters of the 65535, and capacity
        // 1 keeps none.
        size_t capacity;
        std::string text;
        // length is what the prefix announces, arrived is how much text the stream really held,
        // and neither is limited by capacity. A prefix of 10 followed by six bytes gives 10 and 6,
        // though a four-byte buffer keeps only "abc".
        size_t length, arrived;
        std::string rest;
    } cases[] = {
        {"plain", std::string("\x03\x00", 2) + "abc" + after, false, 32, "abc", 3, 3, after},
        {"scrambled", std::string("\x06\x00", 2) + pack::scramble("A-B-05") + after, true, 32,
         "A-B-05", 6, 6, after},
        {"empty scrambled", std::string("\x00\x00", 2) + after, true, 32, "", 0, 0, after},
        {"NUL after descrambling", std::string("\x03\x00", 2) + pack::scramble({"a\0b", 3}) + after,
         true, 32, "a", 3, 3, after},
        {"longer than the buffer",
         std::string("\x28\x00", 2) + pack::scramble(std::string(40, 'v')) + after, true, 32,
         std::string(31, 'v'), 40, 40, after},
        // Versions around the 31 characters a version buffer keeps.
        {"30 characters", std::string("\x1E\x00", 2) + pack::scramble(std::string(30, 'v')) + after,
         true, 32, std::string(30, 'v'), 30, 30, after},
        {"31 characters", std::string("\x1F\x00", 2) + pack::scramble(std::string(31, 'v')) + after,
         true, 32, std::string(31, 'v'), 31, 31, after},
        {"32 characters", std::string("\x20\x00", 2) + pack::scramble(std::string(32, 'v')) + after,
         true, 32, std::string(31, 'v'), 32, 32, after},
        {"33 characters", std::string("\x21\x00", 2) + pack::scramble(std::string(33, 'v')) + after,
         true, 32, std::string(31, 'v'), 33, 33, after},
        {"longest record", "\xFF\xFF" + std::string(65535, 'x') + after, false, 8, "xxxxxxx", 65535,
         65535, after},
        {"one-byte buffer", std::string("\x03\x00", 2) + "abc" + after, false, 1, "", 3, 3, after},
        {"missing length", "", true, 32, "", 0, 0, ""},
        {"one length byte", "\x05", false, 32, "", 5, 0, ""},
        {"text cut short", std::string("\x05\x00", 2) + "ab", false, 32, "ab", 5, 2, ""},
        {"text cut past the buffer", std::string("\x0A\x00", 2) + "abcdef", false, 4, "abc", 10, 6,
         ""},
    };
    for (const Case& c : cases) {
        Input in(c.input);
        char text[64];
        // The filler makes a terminator visible as the call's own work: without one, the
        // comparison would run on into '#' characters.
        std::fill(std::begin(text), std::end(text), '#');
        StringRecord record = read_string_record(c.scrambled, text, c.capacity);
        // Converting from char* stops at the first NUL, so the record "a\0b" compares equal to "a"
        // while its length and arrived are still 3.
        EXPECT_EQ(std::string(text), c.text) << c.name;
        EXPECT_EQ(record.length, c.length) << c.name;
        EXPECT_EQ(record.arrived, c.arrived) << c.name;
        // A text cut to the buffer must still be consumed to its end, or the next record would
        // start in the middle of this one.
        EXPECT_EQ(in.rest(), c.rest) << c.name;
    }
}

TEST(StringRecords, CanBeDiscardedWhole) {
    // The prefix 10 27 is little-endian 0x2710, which is 10000.
    Input in("\x10\x27" + std::string(10000, 'z') + "NEXT");
    // With no buffer and capacity 0 nothing is stored, yet the text is still read past.
    StringRecord record = read_string_record(true, nullptr, 0);
    EXPECT_EQ(record.length, 10000u);
    EXPECT_TRUE(record.whole());
    EXPECT_EQ(in.rest(), "NEXT");
}

TEST(Descramble, UndoesTheOffsetAndPosition) {
    // A stored byte is the character plus 0x5A plus its index, modulo 256. The third is 0xFF +
    // 0x5A + 2 = 0x15B, masked to 0x5B, so undoing it has to wrap below zero to give 0xFF again.
    const uint8_t stored[] = {0x5A + 'H', 0x5A + 'i' + 1, (0x5A + 0xFF + 2) & 0xFF};
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(descramble_string(stored, out, 3), 0);
    EXPECT_EQ(out[0], 'H');
    EXPECT_EQ(out[1], 'i');
    // Where char is signed, the byte 0xFF would read as -1 and not equal 0xFF without the cast.
    EXPECT_EQ(static_cast<uint8_t>(out[2]), 0xFF);
    EXPECT_EQ(out[3], '\0');
    // A zero length still writes the terminator, here over the 'H' of the previous call.
    EXPECT_EQ(descramble_string(stored, out, 0), 0);
    EXPECT_EQ(out[0], '\0');
}

TEST(OutputPath, JoinsTheExtractionDirectory) {
    char path[OUTPUT_PATH_SIZE];
    ASSERT_TRUE(make_output_path("kernel.mkimg", path));
    EXPECT_STREQ(path, "/mnt/ramdisk/kernel.mkimg");
    // The longest accepted name fills the buffer exactly, with the last byte left for the NUL; one
    // character more is refused.
    EXPECT_TRUE(make_output_path(std::string(MAX_FILE_NAME, 'n').c_str(), path));
    EXPECT_EQ(std::string(path).size(), OUTPUT_PATH_SIZE - 1);
    EXPECT_FALSE(make_output_path(std::string(MAX_FILE_NAME + 1, 'n').c_str(), path));
}

// Block observer that ignores the data and notes each size; state must point to a
// std::vector<size_t>.
void record_block(void* state, const uint8_t*, size_t n) {
    static_cast<std::vector<size_t>*>(state)->push_back(n);
}

TEST(BlockCopy, CopiesInBlocksAndKeepsCompleteOnesOnAShortInput) {
    // A block counts only when complete. With 10000 asked and 5000 available, the first 4096 bytes
    // are observed and written, and the 904 left over are neither. A count of 0 still calls the
    // observer once, with size 0.
    struct Case {
        uint32_t count;
        size_t available;
        ExtractResult result;
        std::vector<size_t> blocks;
        size_t written;
    } cases[] = {
        {0, 10, EXTRACT_OK, {0}, 0},
        {1, 1, EXTRACT_OK, {1}, 1},
        {4096, 4096, EXTRACT_OK, {4096}, 4096},
        {4097, 5000, EXTRACT_OK, {4096, 1}, 4097},
        {8197, 8197, EXTRACT_OK, {4096, 4096, 5}, 8197},
        {10000, 5000, EXTRACT_FAIL, {4096}, 4096},
        {0xFFFFFFFF, 4095, EXTRACT_FAIL, {}, 0},
    };
    for (const Case& c : cases) {
        std::string input(c.available, '\0');
        // The pattern repeats only after 256 bytes, so a smaller shift in the output shows up.
        for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
        Input in(input);
        std::FILE* out = std::tmpfile();
        uint8_t block[COPY_BLOCK_SIZE];
        std::vector<size_t> blocks;
        testing::internal::CaptureStdout();
        EXPECT_EQ(copy_block_stream(c.count, out, block, {record_block, &blocks}), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.result == EXTRACT_OK ? "" : "read fail\n");
        EXPECT_EQ(blocks, c.blocks) << c.count;
        EXPECT_EQ(file_content(out), input.substr(0, c.written)) << c.count;
        std::fclose(out);
    }
}

TEST(BlockCopy, PendingBytesGoOutAheadOfThePayload) {
    // (payload count, bytes available): the 4 pending bytes are written even
    // when the first block comes up short.
    const std::pair<uint32_t, size_t> cases[] = {{0, 0}, {5, 5}, {8192, 8192}, {8192, 5000}};
    for (const auto& [count, available] : cases) {
        std::string input(available, '\0');
        for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 13);
        Input in(input);
        std::FILE* out = std::tmpfile();
        // The pending bytes sit at the front of the block, which therefore has MAX_PENDING bytes
        // of room beyond a full payload block.
        uint8_t block[COPY_BLOCK_SIZE + MAX_PENDING] = {'h', 'e', 'a', 'd'};
        std::vector<size_t> blocks;
        testing::internal::CaptureStdout();
        ExtractResult result = copy_block_stream(count, out, block, {record_block, &blocks}, 4);
        bool whole = available >= count;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), whole ? "" : "read fail\n");
        EXPECT_EQ(result, whole ? EXTRACT_OK : EXTRACT_FAIL);
        // Integer division rounds down to complete blocks: 5000 / 4096 * 4096 = 4096, so the file
        // should hold "head" and 4096 payload bytes.
        size_t complete = whole ? count : available / COPY_BLOCK_SIZE * COPY_BLOCK_SIZE;
        EXPECT_EQ(file_content(out), "head" + input.substr(0, complete)) << count;
        std::fclose(out);
    }
}

// Streams in memory have no descriptor (the package fuzzer reads from one):
// their blocks go through the C library, with the same results.
TEST(BlockCopy, StreamsWithoutDescriptorsCopyAlike) {
    const struct {
        uint32_t count;
        size_t available;
        ExtractResult result;
        // Includes the four pending bytes: 9000 asked with 5000 available gives 4 + 4096 = 4100.
        size_t written;
    } cases[] = {
        {0, 1, EXTRACT_OK, 4},
        {5000, 5000, EXTRACT_OK, 5004},
        {9000, 9000, EXTRACT_OK, 9004},
        {9000, 5000, EXTRACT_FAIL, 4100},
    };
    for (const auto& c : cases) {
        std::string input(c.available, '\0');
        for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 11);
        // The stream reads straight from input's storage, so input must stay alive and unresized
        // until the stream is closed.
        std::FILE* in = fmemopen(input.data(), input.size(), "r");
        ASSERT_NE(in, nullptr);
        // fileno() gives -1 for a stream without a descriptor; otherwise the case would not
        // exercise the path it is meant for.
        ASSERT_LT(fileno(in), 0);
        pkg_stream = in;
        char* bytes = nullptr;
        size_t size = 0;
        std::FILE* out = open_memstream(&bytes, &size);
        ASSERT_NE(out, nullptr);
        ASSERT_LT(fileno(out), 0);
        uint8_t block[COPY_BLOCK_SIZE + MAX_PENDING] = {'h', 'e', 'a', 'd'};
        testing::internal::CaptureStdout();
        ExtractResult result = copy_block_stream(c.count, out, block, NO_OBSERVER, MAX_PENDING);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.result == EXTRACT_OK ? "" : "read fail\n");
        EXPECT_EQ(result, c.result) << c.count;
        // open_memstream() brings bytes and size up to date only on a flush or close, so both are
        // read after this.
        std::fclose(out);
        // Compared whole but not printed: a difference would print kilobytes.
        EXPECT_EQ(size, c.written) << c.count;
        EXPECT_TRUE(std::string(bytes, size) == "head" + input.substr(0, c.written - MAX_PENDING))
            << c.count;
        // The buffer of open_memstream() outlives the stream and belongs to the caller.
        std::free(bytes);
        std::fclose(in);
        pkg_stream = nullptr;
    }
}

TEST(BlockCopy, RefusedWriteIsWriteFail) {
    Input in(std::string(100, 'a'));
    // Opening /dev/full succeeds, but every write to it fails with ENOSPC.
    std::FILE* out = std::fopen("/dev/full", "wb");
    ASSERT_NE(out, nullptr);
    // Without a buffer the failure meets the copy itself and not the later close. The mode has to
    // be set before any other use of the stream.
    std::setvbuf(out, nullptr, _IONBF, 0);
    uint8_t block[COPY_BLOCK_SIZE];
    testing::internal::CaptureStdout();
    EXPECT_EQ(copy_block_stream(100, out, block, NO_OBSERVER), EXTRACT_FAIL);
    // The earlier failure is passed through, and the single captured line shows that finishing
    // adds no second message.
    EXPECT_EQ(finish_output(out, EXTRACT_FAIL), EXTRACT_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "write fail\n");
}

TEST(BlockCopy, FailedCloseAfterGoodWritesIsWriteFail) {
    // (result before the close, lines): after an earlier failure, which
    // printed its own line, the failed close adds none.
    const std::pair<ExtractResult, const char*> cases[] = {{EXTRACT_OK, "write fail\n"},
                                                           {EXTRACT_FAIL, ""}};
    for (const auto& [before, lines] : cases) {
        std::FILE* out = std::fopen("/dev/full", "wb");
        ASSERT_NE(out, nullptr);
        testing::internal::CaptureStdout();
        // Three bytes fit in the stream's buffer, so the write reports success and the device
        // refuses them only when they are flushed at the close.
        EXPECT_EQ(write_output(out, "abc", 3), EXTRACT_OK);  // still buffered
        // finish_output() closes the stream, so the test must not close it again.
        EXPECT_EQ(finish_output(out, before), EXTRACT_FAIL);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), lines) << before;
    }
}

}  // namespace
}  // namespace sorvane
