// SPDX-License-Identifier: MIT
// What `sorvane-pack list` finds in a package (list_package, lister.h): the
// device's verdict, the files it leaves, the warnings, and every section and
// record with what its listing line shows, records and warnings as kinds and
// data only. The text listing, the JSON listing and the trial run all read
// it.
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
    // Where the device stops and why, when it refuses: the offset of the
    // record it was reading and a description (with the device's own line).
    uint64_t fault_offset = 0;
    std::string fault;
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
