// SPDX-License-Identifier: MIT
// Flash section (package tag TAG_FLASH_SECTION).
//
//   u32 section length     must be present, value unused
//   u32 FLASH_SECTION_MAGIC
//   header records         u16 tag and body, any number, any order:
//     REC_FIRMWARE_VERSION   scrambled string, kept for the version gate
//     REC_SCRIPT_VERSION     scrambled string, printed only
//   REC_IMAGE_DATA         ends the header:
//     u32 image size S, u32 skipped word,
//     S image bytes, u32 checksum (byte sum of the image), u32 trailing word
//
// flash.bin receives the image, the checksum and the trailing word as they
// stand. An image that begins with IMAGE_LIST_MAGIC is an embedded image
// list instead: its components get their own files and flash.bin stays empty.
#include <cstdio>

#include "package/checksum.h"
#include "package/sections.h"

namespace sorvane {

namespace {

void add_to_sum(void* state, const uint8_t* data, size_t n) {
    *static_cast<uint32_t*>(state) += sum_bytes(data, n);
}

// Reads the header records up to REC_IMAGE_DATA. The input may not end
// inside the header: a package cut there would otherwise pass with an empty
// flash.bin.
ExtractResult read_header(char* version_buffer) {
    for (;;) {
        Field<uint16_t> tag = read_u16();
        if (!tag.whole()) return fail(MSG_WRONG_FORMAT);
        char script_version[VERSION_BUFFER_SIZE];
        switch (tag.value) {
            case REC_FIRMWARE_VERSION:
                (void)read_string_record(true, version_buffer, VERSION_BUFFER_SIZE);
                std::printf(FMT_FIRMWARE_VERSION, version_buffer);
                break;
            case REC_SCRIPT_VERSION:
                (void)read_string_record(true, script_version, sizeof script_version);
                std::printf(FMT_SCRIPT_VERSION, script_version);
                break;
            case REC_IMAGE_DATA:
                return EXTRACT_OK;
            default:
                return fail(MSG_WRONG_FORMAT);
        }
    }
}

// Copies a plain image whose first 4 bytes are already in payload_block, then
// its checksum and trailing word.
ExtractResult copy_plain_image(std::FILE* out, uint32_t size) {
    uint32_t sum = sum_bytes(payload_block, 4);
    // The first 4 bytes go out with the copy. A size below 4 wraps here, as
    // the format has always done: the copy then runs to the end of the input
    // and fails there.
    if (copy_block_stream(size - 4, out, payload_block, {add_to_sum, &sum}, 4) != EXTRACT_OK) {
        return EXTRACT_FAIL;
    }

    uint8_t word[4];
    if (read_bytes(word, sizeof word) < sizeof word) return fail(MSG_READ_FAIL);
    if (write_output(out, word, sizeof word) != EXTRACT_OK) return EXTRACT_FAIL;
    if (load_u32(word) != sum) return fail(MSG_CHECKSUM_FAIL);

    if (read_bytes(word, sizeof word) < sizeof word) return fail(MSG_READ_FAIL);
    return write_output(out, word, sizeof word);
}

ExtractResult extract_flash_body(std::FILE* out, char* version_buffer, bool* embedded_list) {
    if (read_header(version_buffer) != EXTRACT_OK) return EXTRACT_FAIL;

    Field<uint32_t> size = read_u32();
    if (!size.whole()) return fail(MSG_WRONG_FORMAT);
    std::printf(FMT_IMAGE_SIZE, static_cast<unsigned>(size.value));
    if (!read_u32().whole()) return fail(MSG_WRONG_FORMAT);  // skipped word

    // The first 4 image bytes are taken whatever the size says.
    if (read_bytes(payload_block, 4) < 4) return fail(MSG_READ_FAIL);
    if (load_u32(payload_block) == IMAGE_LIST_MAGIC) {
        *embedded_list = true;
        return EXTRACT_OK;
    }
    return copy_plain_image(out, size.value);
}

}  // namespace

ExtractResult extract_flash_section(char* version_buffer) {
    if (!read_u32().whole()) return fail(MSG_WRONG_FORMAT);  // section length
    Field<uint32_t> magic = read_u32();
    if (!magic.whole() || magic.value != FLASH_SECTION_MAGIC) return fail(MSG_WRONG_FORMAT);

    char path[OUTPUT_PATH_SIZE];
    (void)make_output_path(FLASH_IMAGE_NAME, path);
    std::FILE* out = open_output(path);
    if (out == nullptr) return fail(MSG_OPEN_OUTPUT_FAIL);

    bool embedded_list = false;
    ExtractResult result = extract_flash_body(out, version_buffer, &embedded_list);
    // flash.bin is closed before an embedded list is read: it stays empty.
    result = finish_output(out, result);
    if (result != EXTRACT_OK || !embedded_list) return result;
    return extract_image_list(true);
}

}  // namespace sorvane
