// SPDX-License-Identifier: MIT
// Image list and component images.
//
// An image list follows IMAGE_LIST_MAGIC, either as a whole bare package or
// as the image of a flash section. Each entry is a u16 image tag (a row of
// COMPONENTS) and a component body:
//
//   u32 image length       must be present, value unused
//   u32 image magic        the row's magic
//   string records         u16 tag equal to the row's string tag, then a
//                          scrambled string record; any number, discarded
//   REC_IMAGE_DATA         u16 tag, u32 payload size N, N payload bytes
//   u32 CRC                CRC-32 of the payload
//
// A jffs2 image is followed by JFFS2_TRAILER_SIZE bytes that are skipped. The
// payload goes to the row's output file, the stored CRC as "%x\n" to its CRC
// file; both stay for the update procedure, which acts on the exit status.
#include <cstdio>

#include "package/crc32.h"
#include "package/sections.h"

namespace sorvane {

namespace {

void add_to_crc(void* state, const uint8_t* data, size_t n) {
    auto* crc = static_cast<uint32_t*>(state);
    *crc = crc32_accumulate(*crc, data, n);
}

// Checks the magic, skips the string records and copies the payload,
// leaving its CRC-32 in *crc.
ExtractResult copy_component(std::FILE* out, uint32_t magic, uint16_t string_tag, uint32_t* crc) {
    Field<uint32_t> found = read_u32();
    // Untaken branch (unreachable): a cut field has a 0 high byte, and no magic has.
    if (found.value != magic || !found.whole()) {
        std::printf(FMT_WRONG_MAGIC, found.value);
        return EXTRACT_FAIL;
    }
    for (;;) {
        // The input may not end before the payload record: that would leave
        // an empty component without a CRC file behind a successful run.
        Field<uint16_t> tag = read_u16();
        if (!tag.whole()) return fail(MSG_WRONG_FORMAT);
        if (tag.value == REC_IMAGE_DATA) break;
        if (tag.value != string_tag) return fail(MSG_WRONG_FORMAT);
        (void)read_string_record(true, nullptr, 0);
    }
    Field<uint32_t> size = read_u32();
    if (!size.whole()) return fail(MSG_WRONG_FORMAT);
    uint8_t block[COPY_BLOCK_SIZE];
    return copy_block_stream(size.value, out, block, {add_to_crc, crc});
}

ExtractResult write_crc_file(const char* crc_name, uint32_t stored) {
    std::FILE* out = std::fopen(crc_name, "wt");
    if (out == nullptr) return fail(MSG_OPEN_CRC_FAIL);
    bool written = std::fprintf(out, FMT_CRC_TEXT, static_cast<unsigned>(stored)) >= 0;
    // Untaken branch (defensive): fprintf only fills the stream buffer; the close writes it.
    return finish_output(out, written ? EXTRACT_OK : fail(MSG_WRITE_FAIL));
}

}  // namespace

ExtractResult extract_component_image(const char* out_name, const char* crc_name, uint32_t magic,
                                      uint16_t string_tag) {
    if (!read_u32().whole()) return fail(MSG_WRONG_FORMAT);  // image length
    std::FILE* out = open_output(out_name);
    if (out == nullptr) return fail(MSG_OPEN_OUTPUT_FAIL);
    uint32_t crc = 0;
    ExtractResult result = finish_output(out, copy_component(out, magic, string_tag, &crc));
    if (result != EXTRACT_OK) return EXTRACT_FAIL;

    Field<uint32_t> stored = read_u32();
    if (!stored.whole()) return fail(MSG_READ_FAIL);
    // The CRC file holds the package's value and is written before the
    // comparison, so a mismatch can be inspected on the device.
    if (write_crc_file(crc_name, stored.value) != EXTRACT_OK) return EXTRACT_FAIL;
    if (stored.value != crc) return fail(MSG_CRC_FAIL);
    return EXTRACT_OK;
}

ExtractResult extract_image_list(bool stop_after_jffs2) {
    for (;;) {
        Field<uint16_t> tag = read_u16();
        if (!tag.whole()) return EXTRACT_OK;  // the list has ended
        const ComponentSpec* row = find_component(tag.value);
        if (row == nullptr) return fail(MSG_WRONG_FORMAT);

        char out_name[OUTPUT_PATH_SIZE];
        char crc_name[OUTPUT_PATH_SIZE];
        (void)make_output_path(row->output_name, out_name);
        (void)make_output_path(row->crc_name, crc_name);
        if (extract_component_image(out_name, crc_name, row->magic, row->string_tag) !=
            EXTRACT_OK) {
            report(row->failure_line);
            return EXTRACT_FAIL;
        }
        if (row->tag == TAG_JFFS2) {
            (void)skip_bytes(JFFS2_TRAILER_SIZE);
            if (stop_after_jffs2) return EXTRACT_OK;
        }
    }
}

}  // namespace sorvane
