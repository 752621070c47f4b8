// SPDX-License-Identifier: MIT
// The lister's file section: mirrors package/file_section.cpp (its length
// and magic, then name and content records up to the end of the input, each
// content into the file its name gives). fuzz/differential_fuzzer.cpp keeps
// the two together.
#include <cstring>
#include <vector>

#include "pack/crc.h"
#include "pack/list/walk.h"
#include "pack/rules.h"
#include "package/sections.h"

namespace sorvane::pack {

namespace {

// A name record as the device reads it: the name is what arrived of its
// first MAX_FILE_NAME + 1 bytes, up to a NUL. *signature_name tells whether
// it names the signature record: its text is exactly SIGNATURE_NAME, no
// more and no less.
bool file_name(PackageWalk& walk, uint64_t offset, NameSet& names, std::string* name_out,
               bool* signature_name) {
    bool whole = false;
    const std::string text = walk.string_record(false, &whole);
    if (!whole) return walk.fail(offset, MSG_READ_FAIL, listed_fault(FaultKind::cut_file_name));
    *signature_name = text == SIGNATURE_NAME;
    const std::string name = std::string(text.substr(0, MAX_FILE_NAME + 1).c_str());
    ListedRecord r = listed_record(RecordKind::file_name, offset, REC_FILE_NAME, 1);
    r.text = text;
    if (name != text) r.kept = name;
    walk.line(r);
    if (name.size() > MAX_FILE_NAME || has_parent_component(name.c_str())) {
        ListFault f = listed_fault(name.size() > MAX_FILE_NAME ? FaultKind::name_too_long
                                                               : FaultKind::name_has_parent);
        f.name = name;
        return walk.fail(offset, MSG_WRONG_FORMAT, f);
    }
    if (!*signature_name) {
        for (const std::string& problem : name_problems(text)) {
            ListWarning w = listed_warning(WarningKind::name_problem, offset, 2);
            w.name = name;
            w.finding = problem;
            walk.warn(w);
        }
    }
    if (std::optional<std::string> clash = names.add(name)) {
        ListWarning w = listed_warning(WarningKind::name_clash, offset, 2);
        w.name = name;
        w.finding = *clash;
        walk.warn(w);
    }
    *name_out = name;
    return true;
}

// A content record after its tag at `record_offset`, into the file `name`;
// its size field read already when `known_size` is given.
bool file_content(PackageWalk& walk, uint64_t record_offset, uint16_t record,
                  const std::optional<std::string>& name,
                  std::optional<uint32_t> known_size = std::nullopt) {
    uint32_t size = 0;
    if (known_size) {
        size = *known_size;
    } else if (!walk.word_needed(RecordKind::file_content, RecordField::size, &size)) {
        return false;
    }
    if (!name) {
        return walk.fail(record_offset, MSG_NO_FILE_NAME,
                         listed_fault(FaultKind::content_without_name));
    }
    const std::optional<std::string> out = walk.open_file(*name, record_offset, 1);
    if (!out) return walk.fail(record_offset, MSG_OPEN_OUTPUT_FAIL, walk.open_fault(*name));
    PackageWalk::Sums sums;
    if (!walk.copy(size, *out, record_offset, RecordKind::file_content, {}, &sums)) return false;
    ListedRecord content = listed_record(RecordKind::file_content, record_offset, record, 1);
    content.size = size;
    content.crc32 = sums.crc;
    content.output = *name;
    walk.line(content);
    return true;
}

// The content of a signature record after its tag at `record_offset`,
// whose name record is at `name_offset`: a file of SIGNATURE_CONTENT_SIZE
// bytes, of which a signing device hashes the head and not the signature.
// Another size is an ordinary file to a default device.
bool signature_content(PackageWalk& walk, uint64_t record_offset, uint64_t name_offset,
                       uint16_t record, const std::string& name) {
    uint32_t size = 0;
    if (!walk.word_needed(RecordKind::file_content, RecordField::size, &size)) return false;
    if (size != SIGNATURE_CONTENT_SIZE) {
        if (walk.signing()) {
            ListFault f = listed_fault(FaultKind::signature_size);
            f.size = size;
            return walk.fail(record_offset, MSG_WRONG_FORMAT, f);
        }
        return file_content(walk, record_offset, record, name, size);
    }
    const std::optional<std::string> out = walk.open_file(name, record_offset, 1);
    if (!out) return walk.fail(record_offset, MSG_OPEN_OUTPUT_FAIL, walk.open_fault(name));
    PackageWalk::SeenSignature seen;
    seen.offset = name_offset;
    size_t got = walk.bytes(seen.content.data(), SIGNATURE_OFFSET);
    if (got == SIGNATURE_OFFSET && walk.signing()) seen.digest = walk.signed_digest();
    if (got == SIGNATURE_OFFSET) {
        got += walk.unsigned_bytes(seen.content.data() + SIGNATURE_OFFSET, SIGNATURE_SIZE);
    }
    RamdiskModel& ramdisk = walk.ramdisk();
    const uint32_t before = ramdisk.file(*out).crc;
    if (got != SIGNATURE_CONTENT_SIZE) {
        // Under one block: nothing of it is written.
        ramdisk.appended(*out, 0, before);
        ListFault f = listed_fault(FaultKind::cut_signature);
        f.count = got;
        return walk.fail(record_offset, MSG_READ_FAIL, f);
    }
    ramdisk.deliver(*out, seen.content.data(), got);
    const uint32_t crc = host_crc32(before, seen.content.data(), got);
    ramdisk.appended(*out, got, crc);
    const KeyId id = [&] {
        KeyId key{};
        std::memcpy(key.data(), seen.content.data() + SIGNATURE_KEY_ID_OFFSET, key.size());
        return key;
    }();
    ListedRecord content = listed_record(RecordKind::file_content, record_offset, record, 1);
    content.size = size;
    content.crc32 = crc;
    content.output = name;
    content.key_id = hex_of(id);
    walk.line(content);
    if (walk.signing()) {
        if (std::memcmp(seen.content.data(), SIGNATURE_MAGIC, sizeof SIGNATURE_MAGIC) != 0 ||
            seen.content[SIGNATURE_ALGORITHM_OFFSET] != SIGNATURE_ED25519) {
            return walk.fail(record_offset, MSG_WRONG_FORMAT,
                             listed_fault(FaultKind::signature_format));
        }
        const uint64_t after = walk.at();
        uint8_t byte = 0;
        if (walk.bytes(&byte, 1) != 0) {
            return walk.fail(after, MSG_SIGNATURE_NOT_LAST,
                             listed_fault(FaultKind::signature_not_last));
        }
    }
    walk.signature() = seen;
    return true;
}

}  // namespace

bool list_file_section(PackageWalk& walk, uint64_t offset) {
    const uint64_t length_offset = walk.at();
    uint32_t length = 0;
    if (!walk.section_head(offset, TAG_FILE_SECTION, FILE_SECTION_MAGIC, &length)) return false;
    std::optional<std::string> name;
    uint64_t name_offset = 0;
    bool signature_name = false;  // the pending name is the signature record's
    NameSet names;
    for (;;) {
        const uint64_t record_offset = walk.at();
        std::optional<uint16_t> record = walk.tag_or_end(1);
        if (!record) {
            if (name) {
                ListFault f = listed_fault(FaultKind::name_without_content);
                f.name = *name;
                return walk.fail(name_offset, MSG_WRONG_FORMAT, f);
            }
            break;
        }
        if (*record == REC_FILE_NAME) {
            if (name) {
                ListWarning w = listed_warning(WarningKind::name_unused, name_offset, 1);
                w.name = *name;
                walk.warn(w);
            }
            std::string next;
            if (!file_name(walk, record_offset, names, &next, &signature_name)) return false;
            name = next;
            name_offset = record_offset;
        } else if (*record == TAG_CONTENT_DATA) {
            if (name && signature_name) {
                if (!signature_content(walk, record_offset, name_offset, *record, *name)) {
                    return false;
                }
            } else if (!file_content(walk, record_offset, *record, name)) {
                return false;
            }
            name.reset();
        } else {
            ListFault f = listed_fault(FaultKind::tag_in_file_section);
            f.tag = *record;
            return walk.fail(record_offset, MSG_WRONG_FORMAT, f);
        }
    }
    walk.check_length(length_offset, length, 1, RecordKind::file_section);
    return true;
}

}  // namespace sorvane::pack
