// SPDX-License-Identifier: MIT
// The lister's file section: mirrors package/file_section.cpp (its length
// and magic, then name and content records up to the end of the input, each
// content into the file its name gives). fuzz/differential_fuzzer.cpp keeps
// the two together.
#include <vector>

#include "pack/list_walk.h"
#include "pack/rules.h"
#include "pack/text.h"
#include "package/sections.h"

namespace sorvane::pack {

namespace {

// A name record as the device reads it: the name is what arrived of its
// first MAX_FILE_NAME + 1 bytes, up to a NUL.
bool file_name(PackageWalk& walk, uint64_t offset, NameSet& names, std::string* name_out) {
    bool whole = false;
    const std::string text = walk.string_record(false, &whole);
    // A cut name fails before it is listed, so it leaves no record.
    if (!whole) return walk.fail(offset, MSG_READ_FAIL, "cut off inside the file name record");
    // c_str() ends the name at its first NUL, so the bytes "a", NUL, "b" give "a". The one byte
    // kept beyond the limit lets the length test below notice a name that is too long; cut to the
    // limit exactly, it would pass.
    const std::string name = std::string(text.substr(0, MAX_FILE_NAME + 1).c_str());
    std::string line = "file name " + in_quotes(name);
    // The name is a prefix of the text, so comparing sizes is enough to tell them apart.
    if (name.size() != text.size()) line += " (a device keeps it from " + in_quotes(text) + ")";
    ListedRecord r = listed_record(RecordKind::file_name, offset, REC_FILE_NAME, 1);
    r.text = text;
    if (name != text) r.kept = name;
    // Listed before the checks, so a refused name still shows in the listing above its fault.
    walk.line(r, line);
    if (name.size() > MAX_FILE_NAME) {
        return walk.fail(offset, MSG_WRONG_FORMAT,
                         "file name " + in_quotes(name) + " is over the " +
                             std::to_string(MAX_FILE_NAME) + " characters a device accepts");
    }
    if (has_parent_component(name.c_str())) {
        return walk.fail(
            offset, MSG_WRONG_FORMAT,
            "file name " + in_quotes(name) + " has a \"..\" component: a device refuses it");
    }
    // Looks at the full text rather than the shortened name, so the part a device drops is
    // examined too. Problems found here are warnings and do not stop the walk.
    for (const std::string& problem : name_problems(text)) {
        walk.warn(offset, 2, "file name " + in_quotes(name) + " " + problem);
    }
    // Comes after the refusals, so the set holds accepted names only.
    if (std::optional<std::string> clash = names.add(name)) {
        walk.warn(offset, 2, "file name " + in_quotes(name) + " " + *clash);
    }
    *name_out = name;
    return true;
}

// A content record after its tag at `record_offset`, into the file `name`.
bool file_content(PackageWalk& walk, uint64_t record_offset, uint16_t record,
                  const std::optional<std::string>& name) {
    uint32_t size = 0;
    // The size is read before the name is looked for, so a cut size is the fault reported even
    // when the name is missing as well.
    if (!walk.word_needed("the file content size", &size)) return false;
    if (!name)
        return walk.fail(record_offset, MSG_NO_FILE_NAME, "content record without a file name");
    const std::optional<std::string> out = walk.open_file(*name, record_offset, 1);
    if (!out) {
        return walk.fail(record_offset, MSG_OPEN_OUTPUT_FAIL,
                         "file " + in_quotes(*name) + " cannot be created in " + EXTRACT_DIR +
                             ": " + walk.open_why());
    }
    PackageWalk::Sums sums;
    if (!walk.copy(size, *out, record_offset, "the file content size", &sums)) return false;
    // Reached once the whole payload has been copied; a cut one leaves a fault and no content
    // record.
    ListedRecord content = listed_record(RecordKind::file_content, record_offset, record, 1);
    content.size = size;
    content.crc32 = sums.crc;
    content.output = *name;
    walk.line(content, "content, " + counted(size, "byte") + ", crc32 " + hex32(sums.crc) + " -> " +
                           shown(*name));
    return true;
}

}  // namespace

// Pairs name records with content records until the input ends. `name` is the state between them:
// set by a name record, emptied by its content, and required to be empty at the end.
bool list_file_section(PackageWalk& walk, uint64_t offset) {
    const uint64_t length_offset = walk.at();
    uint32_t length = 0;
    if (!walk.section_head(offset, TAG_FILE_SECTION, "file", FILE_SECTION_MAGIC, &length))
        return false;
    std::optional<std::string> name;
    uint64_t name_offset = 0;
    NameSet names;
    for (;;) {
        const uint64_t record_offset = walk.at();
        std::optional<uint16_t> record = walk.tag_or_end(1);
        if (!record) {
            if (name) {
                // The fault is placed at the name record left waiting, not at the end of the
                // input.
                return walk.fail(
                    name_offset, MSG_WRONG_FORMAT,
                    "cut off: file name " + in_quotes(*name) + " has no content record");
            }
            break;
        }
        if (*record == REC_FILE_NAME) {
            if (name) {
                // A second name before any content is accepted with a warning at the first one's
                // offset; the later name wins.
                walk.warn(name_offset, 1,
                          "file name " + in_quotes(*name) +
                              " is replaced by the next name record before any content");
            }
            std::string next;
            if (!file_name(walk, record_offset, names, &next)) return false;
            name = next;
            name_offset = record_offset;
        } else if (*record == TAG_CONTENT_DATA) {
            if (!file_content(walk, record_offset, *record, name)) return false;
            // A name serves one content record. Without this reset, a second content record would
            // go into the same file instead of failing for want of a name.
            name.reset();
        } else {
            // Any other tag fails the same way; this merely adds a hint when the tag would open
            // another section.
            const bool section = *record == TAG_FLASH_SECTION || *record == TAG_WEB_SECTION ||
                                 *record == TAG_FILE_SECTION;
            return walk.fail(
                record_offset, MSG_WRONG_FORMAT,
                "tag " + hex16(*record) + " is not allowed in a file section" +
                    (section ? std::string(" (a file section must be the last section)")
                             : std::string()));
        }
    }
    // tag_or_end() has counted a stray last byte in at_, so that byte is part of what the section
    // is found to hold.
    walk.check_length(length_offset, length, 1, "file section");
    return true;
}

}  // namespace sorvane::pack
