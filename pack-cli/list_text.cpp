// SPDX-License-Identifier: MIT
// The text listing's printer (list_text.h): one line per record and
// warning, from their kinds and data.
#include "pack-cli/list_text.h"

#include <cinttypes>
#include <cstdio>

#include "pack/fault_text.h"
#include "pack/text.h"

namespace sorvane::pack_cli {
namespace {

using pack::counted;
using pack::hex32;
using pack::in_quotes;
using pack::ListedRecord;
using pack::ListWarning;
using pack::RecordKind;
using pack::WarningKind;

// "checksum 0x...: checksum ok", or its MISMATCH with both sums.
std::string sum_text(const char* what, const ListedRecord& r) {
    // An absent sum counts as 0, so the line can be written whatever the record carries; the
    // comparison below is between these two numbers, not between the optionals.
    const uint32_t stored = r.stored.value_or(0);
    const uint32_t computed = r.computed.value_or(0);
    // `what` stands twice on purpose: first as the name of the field, then as the subject of the
    // verdict, as in "crc 0x...: crc ok".
    std::string text = std::string(what) + " " + hex32(stored) + ": " + what;
    if (stored != computed) {
        return text + " MISMATCH (stored " + hex32(stored) + ", computed " + hex32(computed) + ")";
    }
    return text + " ok";
}

// A version record's text, and what a device keeps of it where that differs.
std::string version_text(const char* what, const ListedRecord& r) {
    std::string text = std::string(what) + " " + in_quotes(r.text.value_or(""));
    // The second half appears where the record has a kept form at all; nothing here compares the
    // two texts, so the producer of the record decides whether they differ.
    if (r.kept) text += " (a device keeps " + in_quotes(*r.kept) + ")";
    return text;
}

}  // namespace

// The kind decides what the shared members of a warning mean: `field`, `holds`, `name` and `path`
// take a different part in the sentence from case to case, so a new kind must fill them to suit
// the case it adds here.
std::string warning_text(const ListWarning& w) {
    switch (w.kind) {
        case WarningKind::stray_byte:
            return "1 stray byte at the end, ignored by a device";
        case WarningKind::needs_directory:
            // The directory is shown in full under the RAM-disk, but the --mkdir hint carries the
            // relative path, because try takes its directories relative to /mnt/ramdisk.
            return in_quotes(w.name) + " needs directory " +
                   pack::shown(std::string(pack::ramdisk_dir()) + "/" + w.path) +
                   " on the device (sorvane-pack try --mkdir " + pack::shown(w.path) + ")";
        case WarningKind::replaces:
            return in_quotes(w.name) + " replaces " + pack::shown(w.path) + ", written at offset " +
                   std::to_string(w.written_at);
        case WarningKind::length_mismatch:
            // Here `field` is the length claimed and `holds` the length found: 12 and 10 give
            // "length field says 12, it holds 10 bytes".
            return pack::structure(w.record, w.component) + " length field says " +
                   std::to_string(w.field) + ", it holds " + counted(w.holds, "byte");
        case WarningKind::name_problem:
        case WarningKind::name_clash:
            // `finding` is a ready-made predicate that follows the quoted name, so whoever fills
            // it must word it to continue the sentence.
            return "file name " + in_quotes(w.name) + " " + w.finding;
        case WarningKind::name_unused:
            return "file name " + in_quotes(w.name) +
                   " is replaced by the next name record before any content";
        case WarningKind::version_problem:
            return std::string(w.record == RecordKind::firmware_version
                                   ? "firmware version"
                                   : "support script version") +
                   " " + in_quotes(w.name) + " " + w.finding;
        case WarningKind::image_too_small:
            return "image size " + std::to_string(w.field) +
                   " is below the 4 bytes a device reads first: it copies to the end of the input";
        case WarningKind::image_list_size:
            return "image size field says " + std::to_string(w.field) + ", the image list holds " +
                   counted(w.holds, "byte");
        case WarningKind::short_trailer:
            // The two numbers swap parts against the length mismatch above: `field` is what is
            // present and `holds` the full size, so 3 and 8 read "has 3 of 8 bytes".
            return "the jffs2 trailer has " + std::to_string(w.field) + " of " +
                   std::to_string(w.holds) + " bytes; a device skips what there is";
    }
    // The switch has no default, which lets a compiler warn about an enumerator without a case;
    // this return serves a value outside the cases.
    return "?";
}

// Makes the text and also gathers state: package, section and firmware version records update the
// members that the end record reads. Call it once per record, since a second call for the same
// section would count it twice, and use a fresh TextListing for the next package, as nothing
// resets the count.
std::string TextListing::record_text(const ListedRecord& r) {
    // Several cases share these two, so they are unwrapped once; a record without them prints 0 or
    // an empty name.
    const uint64_t size = r.size.value_or(0);
    const std::string output = r.output.value_or("");
    switch (r.kind) {
        case RecordKind::package:
            // Set before the return uses it, and kept for the end record, which words a bare image
            // list differently.
            bare_ = pack::package_kind_of(r.magic.value_or(0)) == pack::PackageKind::image_list;
            return "package magic " + hex32(r.magic.value_or(0)) +
                   (bare_ ? ": bare image list" : ": sectioned package");
        case RecordKind::flash_section:
        case RecordKind::web_section:
        case RecordKind::file_section:
            // The three section kinds share one count, which is the number the end line gives.
            ++sections_;
            return std::string(r.kind == RecordKind::flash_section ? "flash"
                               : r.kind == RecordKind::web_section ? "web"
                                                                   : "file") +
                   " section, length " + std::to_string(r.length.value_or(0)) + ", magic ok";
        case RecordKind::firmware_version:
            // The kept form wins over the text in the record, so the end line names the version as
            // a device holds it. A later firmware version record overwrites an earlier one.
            version_ = r.kept.value_or(r.text.value_or(""));
            return version_text("firmware version", r);
        case RecordKind::script_version:
            return version_text("support script version", r);
        case RecordKind::image_record:
            return "image record, size " + std::to_string(size) + ", skipped word " +
                   hex32(r.word.value_or(0));
        case RecordKind::image_list:
            return "embedded image list, magic " + hex32(r.magic.value_or(0));
        case RecordKind::image_data:
            return "image data, " + counted(size, "byte");
        case RecordKind::checksum:
            return sum_text("checksum", r);
        case RecordKind::trailing_word:
            return "trailing word " + hex32(r.word.value_or(0)) + " -> " + output + ", " +
                   counted(size, "byte") + ", crc32 " + hex32(r.crc32.value_or(0));
        case RecordKind::image:
            return r.component.value_or("") + " image, length " +
                   std::to_string(r.length.value_or(0)) + ", magic ok";
        case RecordKind::image_string:
            return "string " + in_quotes(r.text.value_or(""));
        case RecordKind::payload:
            return "payload, " + counted(size, "byte") + " -> " + output;
        case RecordKind::crc: {
            std::string text = sum_text("crc", r);
            // The output file is named where the two sums agree; after a mismatch the line stops
            // at the MISMATCH text.
            if (r.stored == r.computed) text += " -> " + output;
            return text;
        }
        case RecordKind::trailer:
            return "trailer, " + counted(size, "byte");
        case RecordKind::web_string:
            return "string record, " + counted(size, "byte") + " (passed over by a device)";
        case RecordKind::archive:
            return "archive, " + counted(size, "byte") + ", crc32 " + hex32(r.crc32.value_or(0)) +
                   " -> " + output;
        case RecordKind::file_name: {
            // The kept name comes first and the record's own text follows in brackets, the reverse
            // of version_text.
            std::string text = "file name " + in_quotes(r.kept.value_or(r.text.value_or("")));
            if (r.kept) text += " (a device keeps it from " + in_quotes(r.text.value_or("")) + ")";
            return text;
        }
        case RecordKind::file_content: {
            std::string text = "content, " + counted(size, "byte") + ", crc32 " +
                               hex32(r.crc32.value_or(0)) + " -> " + pack::shown(output);
            if (r.key_id) text += ", signature key id " + *r.key_id;
            return text;
        }
        case RecordKind::end: {
            std::string text = "end of package, " + std::to_string(size) + " bytes";
            // A bare image list ends at its byte count; sections and a firmware version are told
            // for a sectioned package.
            if (bare_) return text;
            text += ", " + std::to_string(sections_) + (sections_ == 1 ? " section" : " sections");
            // An empty version, whether no record came or the record was empty, is left out of the
            // line.
            if (!version_.empty()) text += ", firmware version " + in_quotes(version_);
            return text;
        }
    }
    return "?";
}

// Either `record` or `warning` must be set: the record is tested first, and without one the
// warning is dereferenced untested.
std::string TextListing::line(const pack::ListEvent& event) {
    uint64_t offset = 0;
    int depth = 0;
    // Room for "0x", four digits and the terminator. Without a tag it stays empty, and the format
    // below pads it to the same column.
    char tag_text[8] = "";
    std::string text;
    if (event.record != nullptr) {
        const ListedRecord& r = *event.record;
        offset = r.offset;
        depth = r.depth;
        if (r.tag) std::snprintf(tag_text, sizeof tag_text, "0x%04x", *r.tag);
        text = record_text(r);
    } else {
        offset = event.warning->offset;
        depth = event.warning->depth;
        text = "warning: " + warning_text(*event.warning);
    }
    char head[64];
    // Ten columns of offset, two spaces, six of tag and two more put the text of depth 0 after 20
    // characters; "%*s" with an empty string adds depth * 2 spaces, so depth 2 starts after 24.
    std::snprintf(head, sizeof head, "%10" PRIu64 "  %-6s  %*s", offset, tag_text, depth * 2, "");
    return head + text;
}

}  // namespace sorvane::pack_cli
