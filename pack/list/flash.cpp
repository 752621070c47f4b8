// SPDX-License-Identifier: MIT
// The lister's flash section: mirrors package/flash_section.cpp (its length
// and magic, the version records, the image record, then a plain image with
// its checksum and trailing word into flash.bin, or an embedded image list).
// fuzz/differential_fuzzer.cpp keeps the two together.
#include <cstdio>
#include <cstring>
#include <vector>

#include "pack/crc.h"
#include "pack/list/walk.h"
#include "pack/rules.h"

namespace sorvane::pack {

namespace {

// The buffer holds the format, the text and a NUL, which is enough when the format's one
// conversion prints the text unchanged. The resize then cuts the string to the length snprintf
// reports, and an error gives an empty string.
std::string format_text(const char* format, const char* text) {
    std::string out(std::strlen(format) + std::strlen(text) + 1, '\0');
    int n = std::snprintf(out.data(), out.size(), format, text);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// A version record: its text into `buffer` as the device keeps it.
void version_record(PackageWalk& walk, uint64_t offset, uint16_t record, char* buffer) {
    const std::string text = walk.string_record(true);
    // The device keeps the first 31 bytes that arrived, up to a NUL.
    const std::string kept = std::string(text.substr(0, MAX_VERSION_TEXT).c_str());
    // The copy takes the NUL too, so `buffer` needs room for MAX_VERSION_TEXT + 1 bytes: a
    // 40-character text leaves 31 characters and the terminator.
    std::memcpy(buffer, kept.c_str(), kept.size() + 1);
    ListedRecord r = listed_record(
        record == REC_FIRMWARE_VERSION ? RecordKind::firmware_version : RecordKind::script_version,
        offset, record, 1);
    r.text = text;
    if (kept != text) r.kept = kept;
    walk.line(r);
    // The checks see the whole text, not the kept part, so a problem beyond the cut is reported as
    // well. Problems are only warnings; the walk goes on.
    const std::vector<std::string> problems = record == REC_FIRMWARE_VERSION
                                                  ? firmware_version_problems(text)
                                                  : script_version_problems(text);
    for (const std::string& problem : problems) {
        ListWarning w = listed_warning(WarningKind::version_problem, offset, 2);
        w.record = r.kind;
        w.name = text;
        w.finding = problem;
        walk.warn(w);
    }
}

// The header records up to REC_IMAGE_DATA, which stands at *record_offset.
bool header_records(PackageWalk& walk, FirmwareVersionBuffer& version, uint64_t* record_offset) {
    // Version records may come in any order, repeat or be absent; only the image record ends the
    // loop with success. A later firmware version overwrites an earlier one, text and offset, so
    // the caller is left with the last.
    for (;;) {
        *record_offset = walk.at();
        uint16_t record = 0;
        if (!walk.tag_needed(RecordKind::flash_section, &record)) return false;
        if (record == REC_IMAGE_DATA) return true;
        if (record == REC_FIRMWARE_VERSION) {
            version_record(walk, *record_offset, record, version.text);
            version.offset = *record_offset;
            walk.print(format_text(FMT_FIRMWARE_VERSION, version.text));
        } else if (record == REC_SCRIPT_VERSION) {
            // Printed and listed only; unlike the firmware version, this text does not reach the
            // caller.
            char script[VERSION_BUFFER_SIZE];
            version_record(walk, *record_offset, record, script);
            walk.print(format_text(FMT_SCRIPT_VERSION, script));
        } else {
            ListFault f = listed_fault(FaultKind::unknown_header_record);
            f.tag = record;
            return walk.fail(*record_offset, MSG_WRONG_FORMAT, f);
        }
    }
}

// A plain image whose first 4 bytes, `head`, have been read; then its
// checksum and trailing word.
bool plain_image(PackageWalk& walk, const std::string& flash, uint32_t size, uint64_t size_offset,
                 uint64_t image_offset, const uint8_t (&head)[4]) {
    // The size counts the 4 head bytes already read. Below 4 it draws only a warning, and the
    // unsigned subtraction for the copy wraps: a size of 2 asks for 4294967294 bytes.
    if (size < 4) {
        ListWarning w = listed_warning(WarningKind::image_too_small, size_offset, 2);
        w.field = size;
        walk.warn(w);
    }
    RamdiskModel& ramdisk = walk.ramdisk();
    // The first 4 bytes reach flash.bin whatever follows.
    ramdisk.append(flash, head, sizeof head);
    PackageWalk::Sums sums;
    if (!walk.copy(size - 4u, flash, image_offset, RecordKind::image_record, {}, &sums)) {
        return false;
    }
    // The copy began after the head (96 bytes of a 100-byte image), so the head's bytes must be
    // added before the sum is compared with the stored checksum.
    sums.sum += host_byte_sum(head, sizeof head);
    ListedRecord data = listed_record(RecordKind::image_data, image_offset, {}, 2);
    data.size = size;
    walk.line(data);

    const uint64_t checksum_offset = walk.at();
    uint8_t word_bytes[4];
    size_t got = walk.bytes(word_bytes, sizeof word_bytes);
    // A cut word fails before the append, so none of its bytes reach flash.bin.
    if (got < sizeof word_bytes) {
        ListFault f = listed_fault(FaultKind::cut_field);
        f.record = RecordKind::checksum;
        f.field = RecordField::stored;
        f.count = got;
        return walk.fail(checksum_offset, MSG_READ_FAIL, f);
    }
    // Appended before the comparison: flash.bin holds the stored checksum even when it proves
    // wrong.
    ramdisk.append(flash, word_bytes, sizeof word_bytes);
    const uint32_t checksum = load_u32(word_bytes);
    ListedRecord sum = listed_record(RecordKind::checksum, checksum_offset, {}, 2);
    sum.stored = checksum;
    sum.computed = sums.sum;
    if (checksum != sums.sum) {
        // The record's line, with both sums, goes out ahead of the failure.
        walk.line(sum);
        ListFault f = listed_fault(FaultKind::checksum_mismatch);
        f.stored = checksum;
        f.computed = sums.sum;
        return walk.fail(checksum_offset, MSG_CHECKSUM_FAIL, f);
    }
    walk.line(sum);

    const uint64_t trailing_offset = walk.at();
    got = walk.bytes(word_bytes, sizeof word_bytes);
    if (got < sizeof word_bytes) {
        ListFault f = listed_fault(FaultKind::cut_field);
        f.record = RecordKind::trailing_word;
        f.field = RecordField::word;
        f.count = got;
        return walk.fail(trailing_offset, MSG_READ_FAIL, f);
    }
    ramdisk.append(flash, word_bytes, sizeof word_bytes);
    // Taken after the last append, so the size and CRC cover the checksum and trailing word too: a
    // 100-byte image adds 108 bytes in all.
    const RamdiskModel::File& file = ramdisk.file(flash);
    ListedRecord trailing = listed_record(RecordKind::trailing_word, trailing_offset, {}, 2);
    trailing.word = load_u32(word_bytes);
    trailing.output = FLASH_IMAGE_NAME;
    trailing.size = file.size;
    trailing.crc32 = file.crc;
    walk.line(trailing);
    return true;
}

}  // namespace

bool list_flash_section(PackageWalk& walk, uint64_t offset, FirmwareVersionBuffer& version) {
    const uint64_t length_offset = walk.at();
    uint32_t length = 0;
    if (!walk.section_head(offset, TAG_FLASH_SECTION, FLASH_SECTION_MAGIC, &length)) return false;
    // Opened before any header record is read, so a failure here comes ahead of their lines, and
    // an embedded list opens flash.bin as well.
    const std::optional<std::string> flash = walk.open_file(FLASH_IMAGE_NAME, offset, 1);
    if (!flash) {
        ListFault f = listed_fault(FaultKind::output_not_created);
        f.path = FLASH_IMAGE_NAME;
        return walk.fail(offset, MSG_OPEN_OUTPUT_FAIL, f);
    }

    uint64_t record_offset = 0;
    if (!header_records(walk, version, &record_offset)) return false;
    const uint64_t size_offset = walk.at();
    uint32_t size = 0;
    if (!walk.word_needed(RecordKind::image_record, RecordField::size, &size)) return false;
    char size_text[64];
    std::snprintf(size_text, sizeof size_text, FMT_IMAGE_SIZE, static_cast<unsigned>(size));
    walk.print(size_text);
    // This word is listed but not checked against anything.
    uint32_t skipped = 0;
    if (!walk.word_needed(RecordKind::image_record, RecordField::word, &skipped)) return false;
    ListedRecord image = listed_record(RecordKind::image_record, record_offset, REC_IMAGE_DATA, 1);
    image.size = size;
    image.word = skipped;
    walk.line(image);

    const uint64_t image_offset = walk.at();
    // These 4 bytes decide between a list and a plain image. They are consumed by then, so
    // plain_image is handed them, while the list walk carries on after its magic.
    uint8_t head[4];
    const size_t got = walk.bytes(head, sizeof head);
    if (got < sizeof head) {
        ListFault f = listed_fault(FaultKind::cut_image_head);
        f.count = got;
        return walk.fail(image_offset, MSG_READ_FAIL, f);
    }
    const uint32_t first = load_u32(head);
    if (first == IMAGE_LIST_MAGIC) {
        ListedRecord list = listed_record(RecordKind::image_list, image_offset, {}, 2);
        list.magic = first;
        walk.line(list);
        // `true` makes the list end after its jffs2 image, so the walk can return to this section
        // instead of reading on for another image tag.
        if (!list_image_list(walk, true, 3)) return false;
        // Counted from before the magic: a list from offset 100 to 1100 holds 1000 bytes. Another
        // stated size is only a warning.
        const uint64_t holds = walk.at() - image_offset;
        if (holds != size) {
            ListWarning w = listed_warning(WarningKind::image_list_size, size_offset, 1);
            w.field = size;
            w.holds = holds;
            walk.warn(w);
        }
    } else if (!plain_image(walk, *flash, size, size_offset, image_offset, head)) {
        return false;
    }
    // Must come last, once the walk stands at the section's end; its outcome does not change the
    // result.
    walk.check_length(length_offset, length, 1, RecordKind::flash_section);
    return true;
}

}  // namespace sorvane::pack
