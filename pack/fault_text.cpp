// SPDX-License-Identifier: MIT
// The words of a refusal (fault_text.h): one sentence shape per kind of
// fault, and the name of each field a cut can end in.
#include "pack/fault_text.h"

#include "pack/text.h"
#include "package/format.h"

namespace sorvane::pack {

// Only the three section kinds have fixed words. Any other record, whatever its kind, is taken as
// part of an image and named by `component`, so a caller must fill that in for non-section
// records: "kernel" gives "kernel image", while an empty component would leave just " image".
std::string structure(RecordKind record, const std::string& component) {
    switch (record) {
        case RecordKind::flash_section:
            return "flash section";
        case RecordKind::web_section:
            return "web section";
        case RecordKind::file_section:
            return "file section";
        default:
            return component + " image";
    }
}

namespace {

// The field of a record that a cut ends in: "the flash section length",
// "the kernel CRC", "the image size".
std::string field_name(const ListFault& f) {
    // Serves two kinds of fault: cut_field, where the field itself is short, and cut_payload,
    // where the field is whole but promises more bytes than came. That is why some names are
    // sizes, such as "the file content size", and why each reads as the subject of "has" or
    // "says".
    switch (f.record) {
        case RecordKind::package:
            return "the package magic";
        case RecordKind::flash_section:
        case RecordKind::web_section:
        case RecordKind::file_section:
            // Every field but the magic is worded as the length, so another field reported for a
            // section needs its own branch here.
            return "the " + structure(f.record, f.component) +
                   (f.field == RecordField::magic ? " magic" : " length");
        case RecordKind::image_record:
            return f.field == RecordField::word ? "the skipped word" : "the image size";
        case RecordKind::checksum:
            return "the image checksum";
        case RecordKind::trailing_word:
            return "the trailing word";
        case RecordKind::image:
            return "the " + f.component + " image length";
        case RecordKind::payload:
            return "the " + f.component + " payload size";
        case RecordKind::crc:
            return "the " + f.component + " CRC";
        case RecordKind::file_content:
            return "the file content size";
        case RecordKind::archive:
            return "the web archive size";
        // Keeps the sentence readable for a record kind that has no field name of its own.
        default:
            return "a field";
    }
}

// What the device met, without its lines.
std::string reason(const ListFault& f) {
    // The kind decides which members of the fault are read, and the same member can mean different
    // things: `count` is bytes of a field in one case and bytes of a payload in another. Whoever
    // raises a fault must set the members its case uses. Each case returns, so none falls through
    // except the labels that share a body.
    switch (f.kind) {
        case FaultKind::empty_input:
            return "empty input: no package magic";
        case FaultKind::cut_field:
            // With record crc, component "kernel" and count 2 this gives "cut off: the kernel CRC
            // has 2 of 4 bytes".
            return "cut off: " + field_name(f) + " has " + std::to_string(f.count) + " of 4 bytes";
        case FaultKind::cut_before:
            // The missing part depends on the container: a flash section lacks its image record, a
            // web section its archive, and anything else, a file section or a component's image,
            // its payload record.
            return "cut off: the " + structure(f.record, f.component) + " ends before its " +
                   (f.record == RecordKind::flash_section ? "image record"
                    : f.record == RecordKind::web_section ? "archive"
                                                          : "payload record");
        case FaultKind::cut_payload:
            // `size` is what the field promised and `count` what came: payload, "kernel", 100 and
            // 60 give "the kernel payload size says 100 bytes, only 60 arrived".
            return "cut off: " + field_name(f) + " says " + counted(f.size, "byte") + ", only " +
                   std::to_string(f.count) + " arrived";
        case FaultKind::cut_image_head:
            return "cut off: the image's first 4 bytes, only " + std::to_string(f.count) +
                   " arrived";
        case FaultKind::cut_file_name:
            return "cut off inside the file name record";
        case FaultKind::cut_signature:
            // The promised size is printed from the constant, not from `size`, so this kind fits
            // only a record that declares exactly that size; another size is signature_size.
            return "cut off: the signature record's content says " +
                   counted(SIGNATURE_CONTENT_SIZE, "byte") + ", only " + std::to_string(f.count) +
                   " arrived";
        case FaultKind::read_error:
            return "a read error where the package would end: the rest never arrived";
        case FaultKind::wrong_package_magic:
            return "wrong package magic " + hex32(f.magic) + " (a sectioned package begins with " +
                   hex32(PKG_MAGIC) + ", an image list with " + hex32(IMAGE_LIST_MAGIC) + ")";
        case FaultKind::wrong_magic:
            // `count` matters here too: below 4 the magic itself was cut short and the text says
            // so, so a fault about a whole magic must carry a count of 4.
            return "wrong " + structure(f.record, f.component) + " magic " + hex32(f.magic) +
                   (f.count < 4 ? " (cut off)" : "") + " (expected " + hex32(f.expected) + ")";
        case FaultKind::unknown_section:
            return "unknown section tag " + hex16(f.tag);
        case FaultKind::unknown_header_record:
            return "unknown flash header record tag " + hex16(f.tag);
        case FaultKind::record_in_image:
            // `expected` holds a full magic for wrong_magic but a 16-bit record tag here, hence
            // the narrowing before hex16.
            return "record tag " + hex16(f.tag) + " is not allowed in a " + f.component +
                   " image (its string records use " + hex16(static_cast<uint16_t>(f.expected)) +
                   ")";
        case FaultKind::not_an_image_tag:
            return hex16(f.tag) + " is not an image tag" +
                   (f.record == RecordKind::image_list
                        ? " (an image list inside a flash section ends at its jffs2 image)"
                        : "");
        case FaultKind::tag_in_file_section: {
            // A section's tag here means that another section follows the file section, so the
            // hint about order is added; any other tag gets the plain refusal. The braces keep
            // this constant out of the later cases, since a jump to their labels may not pass its
            // initialization.
            const bool section =
                f.tag == TAG_FLASH_SECTION || f.tag == TAG_WEB_SECTION || f.tag == TAG_FILE_SECTION;
            return "tag " + hex16(f.tag) + " is not allowed in a file section" +
                   (section ? " (a file section must be the last section)" : "");
        }
        case FaultKind::checksum_mismatch:
            return "flash image checksum MISMATCH (stored " + hex32(f.stored) + ", computed " +
                   hex32(f.computed) + ")";
        case FaultKind::crc_mismatch:
            return f.component + " image crc MISMATCH (stored " + hex32(f.stored) + ", computed " +
                   hex32(f.computed) + ")";
        case FaultKind::name_too_long:
            return "file name " + in_quotes(f.name) + " is over the " +
                   std::to_string(MAX_FILE_NAME) + " characters a device accepts";
        case FaultKind::name_has_parent:
            return "file name " + in_quotes(f.name) +
                   " has a \"..\" component: a device refuses it";
        case FaultKind::content_without_name:
            return "content record without a file name";
        case FaultKind::name_without_content:
            return "cut off: file name " + in_quotes(f.name) + " has no content record";
        case FaultKind::output_not_created:
            return f.path + " cannot be created";
        case FaultKind::name_is_directory:
        case FaultKind::under_a_file:
        case FaultKind::under_needed_directory:
            // The three kinds share one sentence and differ in the obstacle after the colon.
            // `path` is the obstacle, not the file to be made, and is read only for the last two;
            // for name_is_directory the name itself is the reason.
            return "file " + in_quotes(f.name) + " cannot be created in " + EXTRACT_DIR + ": " +
                   (f.kind == FaultKind::name_is_directory ? "the name stands for a directory"
                    : f.kind == FaultKind::under_a_file
                        ? shown(f.path) + " is a file, not a directory"
                        : shown(f.path) + " is a directory that an earlier name needed");
        case FaultKind::no_firmware_version:
            return "no firmware version: a device refuses a sectioned package without one";
        case FaultKind::version_refused: {
            // Carries its own leading space, so it can be appended to either wording below and
            // vanishes outside factory mode.
            const std::string mode = f.factory ? " in factory mode" : "";
            // `installed` is dereferenced only when set. With "1.2" installed in factory mode the
            // text is: a device with "1.2" installed in factory mode refuses it. Without a given
            // version, "even" tells the reader that having this same version installed does not
            // help.
            const std::string who =
                f.installed ? "a device with " + in_quotes(*f.installed) + " installed" + mode
                            : "even a device that has it installed" + mode;
            return "firmware version " + in_quotes(f.name) + ": " + who + " refuses it";
        }
        case FaultKind::signed_image_list:
            return "a bare image list cannot carry a signature record";
        case FaultKind::signature_missing:
            return std::string("no signature record (a file named exactly \"") + SIGNATURE_NAME +
                   "\") ends the package";
        case FaultKind::signature_size:
            return "the signature record's content is " + counted(f.size, "byte") + ", not " +
                   std::to_string(SIGNATURE_CONTENT_SIZE);
        case FaultKind::signature_format:
            // One kind covers both a wrong magic and a wrong algorithm, so the text names both.
            // The expected values are spelled out in the literal and must be changed by hand if
            // the format's change.
            return "the signature record's magic or algorithm is not SVG1 and 1 (Ed25519)";
        case FaultKind::signature_not_last:
            return "input follows the signature record: it must be the last";
        case FaultKind::key_unknown:
            return "the signature's key id " + f.key_id + " is none of the device's keys";
        case FaultKind::signature_mismatch:
            return "the signature by key id " + f.key_id +
                   " does not match the package's signed bytes";
    }
    // Reached only by a kind without a case above. The switch has no default, which lets a
    // compiler warn of a missing enumerator, and this return keeps the function from running off
    // its end.
    return "the device refuses the package";
}

}  // namespace

std::string describe(const ListFault& fault) {
    // No separator is added here, so device_prints must bring its own leading space, and a reason
    // should end without a full stop because more text may follow it.
    return reason(fault) + device_prints(fault.device_lines);
}

}  // namespace sorvane::pack
