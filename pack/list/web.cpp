// SPDX-License-Identifier: MIT
// The lister's web section: mirrors package/web_section.cpp (its length and
// magic, string records passed over, then the archive into www.tar.gz).
// fuzz/differential_fuzzer.cpp keeps the two together.
#include "pack/list/walk.h"

namespace sorvane::pack {

// Walks a web section from its length to the end of its archive, listing each part once its bytes
// have been read. The string loop has no count: the content tag ends it, and input that stops
// earlier fails in tag_needed(). Size, open and copy then follow in that order, and the first to
// fail decides the fault.
bool list_web_section(PackageWalk& walk, uint64_t offset) {
    const uint64_t length_offset = walk.at();
    uint32_t length = 0;
    if (!walk.section_head(offset, TAG_WEB_SECTION, WEB_SECTION_MAGIC, &length)) return false;
    uint64_t record_offset = 0;
    for (;;) {
        record_offset = walk.at();
        uint16_t record = 0;
        if (!walk.tag_needed(RecordKind::web_section, &record)) return false;
        if (record == TAG_CONTENT_DATA) break;
        // A cut text is not tested for here; the next tag_needed() meets the end and fails.
        const std::string text = walk.string_record(false);
        ListedRecord string = listed_record(RecordKind::web_string, record_offset, record, 1);
        string.size = text.size();
        walk.line(string);
    }
    uint32_t size = 0;
    if (!walk.word_needed(RecordKind::archive, RecordField::size, &size)) return false;
    // After the loop record_offset still holds the content tag's offset, which the archive's
    // record and faults use.
    const std::optional<std::string> out = walk.open_file(WEB_ARCHIVE_NAME, record_offset, 1);
    if (!out) {
        ListFault f = listed_fault(FaultKind::output_not_created);
        f.path = WEB_ARCHIVE_NAME;
        return walk.fail(record_offset, MSG_OPEN_OUTPUT_FAIL, f);
    }
    PackageWalk::Sums sums;
    if (!walk.copy(size, *out, record_offset, RecordKind::archive, {}, &sums)) return false;
    ListedRecord archive = listed_record(RecordKind::archive, record_offset, TAG_CONTENT_DATA, 1);
    archive.size = size;
    archive.crc32 = sums.crc;
    archive.output = WEB_ARCHIVE_NAME;
    walk.line(archive);
    walk.check_length(length_offset, length, 1, RecordKind::web_section);
    return true;
}

}  // namespace sorvane::pack
