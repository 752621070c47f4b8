// SPDX-License-Identifier: MIT
// The lister's image list and component images: mirrors
// package/image_list.cpp (image tags up to the end of the input, or up to
// the jffs2 image of a list inside a flash section; each image's length,
// magic, string records, payload and CRC, and the jffs2 trailer). A failing
// image's own line comes first, then its component's failure line ("Extract
// kernel fail"), as the device prints them. fuzz/differential_fuzzer.cpp
// keeps the two together.
#include <cstdio>

#include "pack/list/walk.h"

namespace sorvane::pack {

namespace {

// The body of one component image, after its tag at `offset`.
bool component(PackageWalk& walk, uint64_t offset, const ComponentSpec& row, int depth) {
    const std::string kind = row.name;
    const uint64_t length_offset = walk.at();
    uint32_t length = 0;
    if (!walk.word_needed(RecordKind::image, RecordField::length, &length, kind)) return false;
    const std::optional<std::string> out = walk.open_file(row.output_name, offset, depth + 1);
    if (!out) {
        ListFault f = listed_fault(FaultKind::output_not_created);
        f.path = row.output_name;
        return walk.fail(offset, MSG_OPEN_OUTPUT_FAIL, f);
    }
    const uint64_t magic_offset = walk.at();
    Field<uint32_t> magic = walk.word();
    if (magic.value != row.magic || !magic.whole()) {
        char text[64];
        std::snprintf(text, sizeof text, FMT_WRONG_MAGIC, magic.value);
        ListFault f = listed_fault(FaultKind::wrong_magic);
        f.record = RecordKind::image;
        f.component = kind;
        f.magic = magic.value;
        f.expected = row.magic;
        f.count = magic.count;
        return walk.refuse(magic_offset, {text}, f);
    }
    ListedRecord image = listed_record(RecordKind::image, offset, row.tag, depth);
    image.component = kind;
    image.length = length;
    image.magic = magic.value;
    walk.line(image);
    uint64_t record_offset = 0;
    for (;;) {
        record_offset = walk.at();
        uint16_t record = 0;
        if (!walk.tag_needed(RecordKind::image, &record, kind)) return false;
        if (record == REC_IMAGE_DATA) break;
        if (record != row.string_tag) {
            ListFault f = listed_fault(FaultKind::record_in_image);
            f.component = kind;
            f.tag = record;
            f.expected = row.string_tag;
            return walk.fail(record_offset, MSG_WRONG_FORMAT, f);
        }
        const std::string text = walk.string_record(true);
        ListedRecord string =
            listed_record(RecordKind::image_string, record_offset, record, depth + 1);
        string.text = text;
        walk.line(string);
    }
    uint32_t size = 0;
    if (!walk.word_needed(RecordKind::payload, RecordField::size, &size, kind)) return false;
    PackageWalk::Sums sums;
    if (!walk.copy(size, *out, record_offset, RecordKind::payload, kind, &sums)) return false;
    ListedRecord payload =
        listed_record(RecordKind::payload, record_offset, REC_IMAGE_DATA, depth + 1);
    payload.size = size;
    payload.output = row.output_name;
    walk.line(payload);

    const uint64_t crc_offset = walk.at();
    Field<uint32_t> stored = walk.word();
    if (!stored.whole()) {
        ListFault f = listed_fault(FaultKind::cut_field);
        f.record = RecordKind::crc;
        f.field = RecordField::stored;
        f.component = kind;
        f.count = stored.count;
        return walk.fail(crc_offset, MSG_READ_FAIL, f);
    }
    const std::optional<std::string> crc_file = walk.open_file(row.crc_name, crc_offset, depth + 1);
    if (!crc_file) {
        ListFault f = listed_fault(FaultKind::output_not_created);
        f.path = row.crc_name;
        return walk.fail(crc_offset, MSG_OPEN_CRC_FAIL, f);
    }
    char crc_text[16];
    const int n =
        std::snprintf(crc_text, sizeof crc_text, FMT_CRC_TEXT, static_cast<unsigned>(stored.value));
    walk.ramdisk().append(*crc_file, crc_text, static_cast<size_t>(n));
    ListedRecord crc = listed_record(RecordKind::crc, crc_offset, {}, depth + 1);
    crc.stored = stored.value;
    crc.computed = sums.crc;
    crc.output = row.crc_name;
    if (stored.value != sums.crc) {
        walk.line(crc);
        ListFault f = listed_fault(FaultKind::crc_mismatch);
        f.component = kind;
        f.stored = stored.value;
        f.computed = sums.crc;
        return walk.fail(crc_offset, MSG_CRC_FAIL, f);
    }
    walk.line(crc);
    if (row.tag == TAG_JFFS2) {
        const uint64_t trailer_offset = walk.at();
        // Read as the device's skip reads it (one read of the trailer's
        // size), into a buffer of its own to hand on to an output.
        uint8_t bytes[JFFS2_TRAILER_SIZE];
        const size_t got = walk.bytes(bytes, sizeof bytes);
        if (RamdiskOutput* output = walk.ramdisk().output()) output->trailer(bytes, got);
        ListedRecord trailer = listed_record(RecordKind::trailer, trailer_offset, {}, depth + 1);
        trailer.size = got;
        walk.line(trailer);
        if (got < JFFS2_TRAILER_SIZE) {
            ListWarning w = listed_warning(WarningKind::short_trailer, trailer_offset, depth + 1);
            w.field = got;
            w.holds = JFFS2_TRAILER_SIZE;
            walk.warn(w);
        }
    }
    walk.check_length(length_offset, length, depth + 1, RecordKind::image, kind);
    return true;
}

}  // namespace

bool list_image_list(PackageWalk& walk, bool embedded, int depth) {
    for (;;) {
        const uint64_t offset = walk.at();
        std::optional<uint16_t> image = walk.tag_or_end(depth);
        if (!image) return true;
        const ComponentSpec* row = find_component(*image);
        if (row == nullptr) {
            ListFault f = listed_fault(FaultKind::not_an_image_tag);
            f.tag = *image;
            f.record = embedded ? RecordKind::image_list : RecordKind::package;
            return walk.fail(offset, MSG_WRONG_FORMAT, f);
        }
        if (!component(walk, offset, *row, depth)) {
            walk.print_line(row->failure_line);
            return false;
        }
        if (row->tag == TAG_JFFS2 && embedded) return true;
    }
}

}  // namespace sorvane::pack
