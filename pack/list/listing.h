// SPDX-License-Identifier: MIT
// What `sorvane-pack list` finds in a package (list_package, lister.h): the
// device's verdict, the files it leaves, the warnings, and every section and
// record with what its listing line shows, records, warnings and the fault
// as kinds and data only (pack/fault_text.h words the fault). The text listing, the JSON listing
// and the trial run all read it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvane::pack {

// A file the device leaves in the RAM-disk, by its path relative to it.
struct LeftFile {
    std::string name;
    uint64_t size = 0;
    uint32_t crc = 0;  // CRC-32 of the whole file
};

// What the package's magic makes it; unknown when it is neither magic (or
// cut short), which a device refuses.
enum class PackageKind { unknown, sectioned, image_list };

// What a package whose first four bytes are `magic` is.
PackageKind package_kind_of(uint32_t magic);

// The kinds of listed records, one per kind of listing line.
enum class RecordKind {
    package,           // the package magic: magic
    flash_section,     // a section's head: tag, length, magic
    web_section,       //
    file_section,      //
    firmware_version,  // a version record: text, kept
    script_version,    //
    image_record,      // the flash image record: size, word (the skipped word)
    image_list,        // an image list embedded in the flash image: magic
    image_data,        // a plain flash image: size
    checksum,          // the flash image's byte sum: stored, computed
    trailing_word,     // the flash image's last word: word, output, and size and
                       // crc32 of the whole output file
    image,             // a component image: component, length, magic
    image_string,      // a component image's string record: text
    payload,           // a component's payload: size, output
    crc,               // a component's CRC-32: stored, computed, output (its CRC file)
    trailer,           // the bytes after a jffs2 image: size (as many as arrived)
    web_string,        // a web section's string record: size
    archive,           // the web archive: size, crc32, output
    file_name,         // a file name record: text, kept
    file_content,      // a file's content: size, crc32, output, and key_id for the
                       // content of a signature record (a file named exactly
                       // SIGNATURE_NAME, of SIGNATURE_CONTENT_SIZE bytes)
    end,               // the end of the package: size (the bytes read)
};

// One section or record as its listing line shows it. Each kind sets the
// optional fields its comment above names, and no others.
struct ListedRecord {
    RecordKind kind = RecordKind::package;
    uint64_t offset = 0;                   // where it begins in the package
    int depth = 0;                         // its nesting, as the listing indents it
    std::optional<uint16_t> tag;           // its tag, where it has one
    std::optional<std::string> component;  // a component image's kind: "kernel", ...
    std::optional<uint32_t> magic;
    std::optional<uint64_t> length;  // a length field's value
    std::optional<uint64_t> size;
    std::optional<uint32_t> word;
    std::optional<std::string> text;    // a version or name as stored
    std::optional<std::string> kept;    // what a device keeps of it, where that differs
    std::optional<std::string> output;  // the RAM-disk file the bytes go to
    std::optional<uint32_t> crc32;      // CRC-32 of the bytes as read
    std::optional<uint32_t> stored;     // a stored CRC-32 or byte sum
    std::optional<uint32_t> computed;   // the same computed over the bytes read
    std::optional<std::string> key_id;  // a signature record's key id, in hex
};

// The kinds of warnings: what a device lets pass but a package should not
// hold. Each names the fields of ListWarning it sets.
enum class WarningKind {
    stray_byte,       // one byte alone where a tag would begin, at the end
    needs_directory,  // name needs directory (relative to the RAM-disk) before the run
    replaces,         // name replaces the file path, written at written_at
    length_mismatch,  // a length field of record (a section's kind, or image with
                      // component) says field, the bytes after it are holds
    name_problem,     // file name: a package rule's finding about it
    name_clash,       // file name: a package rule's finding about it beside the
                      // names before it
    name_unused,      // file name: replaced by the next name record before any content
    version_problem,  // name, a version of record (firmware_version or
                      // script_version): a package rule's finding about it
    image_too_small,  // an image size field that says field, below 4
    image_list_size,  // an image size field that says field, where the embedded
                      // image list holds holds bytes
    short_trailer,    // a jffs2 trailer of which field bytes arrived, of holds
};

// One warning, at the offset of what it concerns and the depth its listing
// line is indented to; the fields its kind's comment names.
struct ListWarning {
    WarningKind kind = WarningKind::stray_byte;
    uint64_t offset = 0;
    int depth = 0;
    RecordKind record = RecordKind::package;  // the record it concerns
    std::string component;                    // an image's kind, for an image's length
    std::string name;                         // a file name or version as the listing shows it
    std::string path;         // a directory or a file (its model path) in the RAM-disk
    std::string finding;      // a package rule's finding, as create reports it too
    uint64_t field = 0;       // what a length or size field says, or bytes that arrived
    uint64_t holds = 0;       // what it counts
    uint64_t written_at = 0;  // where the replaced file was written
};

// Which of a record's fields (ListedRecord's of the same name) a fault
// concerns.
enum class RecordField { length, magic, size, word, stored };

// The kinds of faults: why the device refuses the package. Each names the
// fields of ListFault it sets; a field of a record is named by record and
// field (and component, for an image's).
enum class FaultKind {
    empty_input,             // no byte of the package arrived
    cut_field,               // a 4-byte field (record, field, component) of which count
                             // bytes arrived
    cut_before,              // record (flash_section, web_section, or image with
                             // component) ends before the record it needs next
    cut_payload,             // the bytes that the size field of record (image_record,
                             // payload with component, file_content, archive) counts:
                             // size, of which count arrived
    cut_image_head,          // the flash image's first 4 bytes, of which count arrived
    cut_file_name,           // a file name record ends before its text does
    cut_signature,           // a signature record's content, of which count bytes arrived
    read_error,              // the input failed where the package would end
    wrong_package_magic,     // magic: neither a sectioned package's nor an image list's
    wrong_magic,             // the magic of record (a section, or image with component):
                             // magic, expected, and count, the bytes of it that arrived
    unknown_section,         // tag: where a section would begin
    unknown_header_record,   // tag: in a flash section's header
    record_in_image,         // tag: in an image with component, whose string records use
                             // expected
    not_an_image_tag,        // tag: in an image list, inside a flash section when record
                             // is image_list, a bare one when it is package
    tag_in_file_section,     // tag: in a file section
    checksum_mismatch,       // the flash image's byte sum: stored, computed
    crc_mismatch,            // an image's CRC-32: component, stored, computed
    name_too_long,           // file name: over MAX_FILE_NAME characters
    name_has_parent,         // file name: has a ".." component
    content_without_name,    // a content record that no file name record precedes
    name_without_content,    // file name: the input ends before its content record
    output_not_created,      // path: a file of the device's own (flash.bin, an image's
                             // output or CRC file, www.tar.gz) cannot be opened
    name_is_directory,       // file name: cannot be created, it stands for a directory
    under_a_file,            // file name: cannot be created, path (a part of it) is a file
    under_needed_directory,  // file name: cannot be created, path (the same name) is a
                             // directory an earlier name needed
    no_firmware_version,     // a sectioned package without a firmware version
    version_refused,         // name, the package's firmware version: the gate refuses it on
                             // a device with installed (none: with name itself) installed,
                             // in factory mode when factory
    signed_image_list,       // a bare image list, on a device that takes signed packages only
    signature_missing,       // no signature record ends the package
    signature_size,          // a signature record's content of size bytes (signing only)
    signature_format,        // a signature record's magic or algorithm is not the one known
    signature_not_last,      // input follows the signature record
    key_unknown,             // key_id: the signature's, none of the device's keys
    signature_mismatch,      // key_id: the signature by it does not match the signed bytes
};

// Where the device stops and why: the record it was reading, the fields its
// kind's comment names, and the lines the device prints from its failure
// on, the failure lines of enclosing readers included.
struct ListFault {
    FaultKind kind = FaultKind::empty_input;
    uint64_t offset = 0;                      // the record's offset in the package
    RecordKind record = RecordKind::package;  // the record it concerns
    RecordField field = RecordField::length;  // the field of record it concerns
    std::string component;                    // an image's kind: "kernel", ...
    std::string name;                         // a file name or version as stored or kept
    std::string path;                         // a file or directory in the RAM-disk
    std::optional<std::string> installed;     // the firmware version a device has
    bool factory = false;                     // the device is in factory mode
    uint16_t tag = 0;
    uint32_t magic = 0;
    uint32_t expected = 0;  // the magic or tag that belongs there
    uint32_t stored = 0;    // a stored CRC-32 or byte sum
    uint32_t computed = 0;  // the same computed over the bytes read
    uint64_t size = 0;      // what a size field says
    uint64_t count = 0;     // the bytes that arrived
    std::string key_id;     // a signature's key id, in hex
    // What the device prints from its failure on, one line each, without
    // the newlines.
    std::vector<std::string> device_lines;
};

// The signature record that ended the package: its name record's offset
// and its key id, in hex.
struct ListedSignature {
    uint64_t offset = 0;
    std::string key_id;
};

struct ListOutcome {
    PackageKind kind = PackageKind::unknown;
    // Every section and record that has a listing line, in the listing's
    // order; where the device refuses, they stop where the listing does.
    std::vector<ListedRecord> records;
    bool accepted = false;  // the device tool's exit status would be 0
    // Where the device stops and why: set exactly when it refuses.
    std::optional<ListFault> fault;
    std::vector<ListWarning> warnings;
    // The firmware version a device takes to its version gate (the last
    // firmware version record, as the device keeps it); none without one.
    std::optional<std::string> firmware_version;
    // Everything the device tool prints on standard output, in order.
    std::string device_output;
    // The files the device leaves, sorted by name.
    std::vector<LeftFile> files;
    // Directories (relative to the RAM-disk, sorted) that the package's
    // names need the RAM-disk to hold before the run.
    std::vector<std::string> directories;
    // The signature record, when one was the last thing the walk read.
    std::optional<ListedSignature> signature;
    // The input ended with one byte where a tag would begin.
    bool stray_byte = false;
};

// One thing the walk comes to: a section or record, or a warning; exactly
// one of the two is set. The records and warnings of the outcome are the
// same, in the same order each; the events tell how they interleave.
struct ListEvent {
    const ListedRecord* record = nullptr;
    const ListWarning* warning = nullptr;
};

// Takes each event as the walk comes to it; printers render them
// (pack-cli/list_text.h, the text listing). The event's pointers hold only
// for the call: the outcome's vectors grow after it.
using ListingSink = std::function<void(const ListEvent& event)>;

}  // namespace sorvane::pack
