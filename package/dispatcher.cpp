// SPDX-License-Identifier: MIT
// Package dispatcher.
//
//   u32 package magic   PKG_MAGIC: sections follow, each a u16 tag and a body
//                       IMAGE_LIST_MAGIC: a bare image list follows
//
// Sections may come in any order and repeat. After the last one the firmware
// version that the flash sections captured must pass the version gate. A
// signing device refuses a bare image list, and checks the signature at the
// end of the input, before the gate.
#include <cstdio>

#include "package/sections.h"
#ifdef SORVANE_SIGNING
#include "package/signature.h"
#endif

namespace sorvane {

namespace {

struct SectionReader {
    uint16_t tag;
    ExtractResult (*read)(char* version_buffer);
};

constexpr SectionReader SECTION_READERS[] = {
    {TAG_FLASH_SECTION, extract_flash_section},
    {TAG_WEB_SECTION, [](char*) { return extract_web_section(); }},
    {TAG_FILE_SECTION, [](char*) { return extract_file_section(); }},
};

const SectionReader* find_section_reader(uint16_t tag) {
    for (const SectionReader& reader : SECTION_READERS) {
        if (reader.tag == tag) return &reader;
    }
    return nullptr;
}

}  // namespace

ExtractResult unpack_package() {
#ifdef SORVANE_SIGNING
    begin_signed_input();
    Field<uint32_t> magic = read_u32();
    // A bare image list has no place for the signature record.
    if (magic.whole() && magic.value == IMAGE_LIST_MAGIC) return fail(MSG_SIGNATURE_MISSING);
#else
    Field<uint32_t> magic = read_u32();
    if (magic.whole() && magic.value == IMAGE_LIST_MAGIC) return extract_image_list(false);
#endif
    if (!magic.whole() || magic.value != PKG_MAGIC) return fail(MSG_WRONG_FORMAT);

    char version[VERSION_BUFFER_SIZE] = "";
    for (;;) {
        Field<uint16_t> tag = read_u16();
        if (!tag.whole()) break;  // the package has ended
        const SectionReader* reader = find_section_reader(tag.value);
        if (reader == nullptr) return fail(MSG_WRONG_FORMAT);
        if (reader->read(version) != EXTRACT_OK) return EXTRACT_FAIL;
    }
    // A read error is no end of the package: what followed never arrived.
    if (input_failed()) return fail(MSG_READ_FAIL);
#ifdef SORVANE_SIGNING
    // The signature comes before the gate, in factory mode too.
    if (check_signature() != EXTRACT_OK) return EXTRACT_FAIL;
#endif

    if (version[0] != '\0' && check_firmware_version(version) == EXTRACT_OK) return EXTRACT_OK;
    std::printf(FMT_INVALID_FIRMWARE, version);
    return EXTRACT_FAIL;
}

}  // namespace sorvane
