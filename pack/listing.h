// SPDX-License-Identifier: MIT
// What `sorvane-pack list` finds in a package (list_package, lister.h): the
// device's verdict, the files it leaves, the warnings, and every section and
// record with what its listing line shows. The text listing, the JSON
// listing and the trial run all read it.
#pragma once

#include <cstdint>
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

struct ListWarning {
    uint64_t offset;
    std::string text;
};

// What the package's magic makes it; unknown when it is neither magic (or
// cut short), which a device refuses.
enum class PackageKind { unknown, sectioned, image_list };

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

}  // namespace sorvane::pack
