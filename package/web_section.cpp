// SPDX-License-Identifier: MIT
// Web content section (package tag TAG_WEB_SECTION).
//
//   u32 section length     value unused
//   u32 WEB_SECTION_MAGIC
//   string records         u16 tag other than TAG_CONTENT_DATA and a string
//                          record; any number, passed over
//   TAG_CONTENT_DATA       u32 size N, N bytes of archive; ends the section
//
// The archive is copied unchanged to www.tar.gz; it carries no checksum.
#include <cstdio>

#include "package/sections.h"

namespace sorvane {

ExtractResult extract_web_section() {
    (void)read_u32();  // section length
    Field<uint32_t> magic = read_u32();
    if (!magic.whole() || magic.value != WEB_SECTION_MAGIC) return fail(MSG_WRONG_FORMAT);

    for (;;) {
        // A section cut before its payload record is refused, not taken as
        // a section without an archive.
        Field<uint16_t> tag = read_u16();
        if (!tag.whole()) return fail(MSG_WRONG_FORMAT);
        if (tag.value == TAG_CONTENT_DATA) break;
        (void)read_string_record(false, nullptr, 0);
    }
    Field<uint32_t> size = read_u32();
    if (!size.whole()) return fail(MSG_WRONG_FORMAT);

    char path[OUTPUT_PATH_SIZE];
    (void)make_output_path(WEB_ARCHIVE_NAME, path);
    std::FILE* out = open_output(path);
    if (out == nullptr) return fail(MSG_OPEN_OUTPUT_FAIL);
    return finish_output(out, copy_block_stream(size.value, out, payload_block, NO_OBSERVER));
}

}  // namespace sorvane
