// SPDX-License-Identifier: MIT
// The lister's walker, shared by its readers (package.cpp, flash.cpp,
// image_list.cpp, web.cpp, files.cpp) and used by nothing else: the stream
// position, the reads, the records, warnings and fault (data only: their
// text is a printer's and pack/fault_text.h's), the device's output, and the
// RAM-disk model.
//
// The reads mirror package/stream.h and go through its primitives over
// pkg_stream, so the stream stands where the device's would at every step;
// on top they count the offset and say how a cut field ended. Every step
// that the device can fail returns a [[nodiscard]] bool: false when the
// device has stopped, its line printed and the fault recorded; the caller
// then returns false at once, as the device's readers return EXTRACT_FAIL.
// fuzz/differential_fuzzer.cpp keeps the walk and the device's readers
// together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pack/background_hash.h"
#include "pack/list/listing.h"
#include "pack/list/ramdisk_model.h"
#include "pack/verification.h"
#include "package/format.h"
#include "package/stream.h"

namespace sorvane::pack {

// A record of `kind` at `offset`, with `tag` (if any), at `depth`.
ListedRecord listed_record(RecordKind kind, uint64_t offset, std::optional<uint16_t> tag,
                           int depth);

// A warning of `kind` at `offset`, at `depth`.
ListWarning listed_warning(WarningKind kind, uint64_t offset, int depth);

// A fault of `kind`, for PackageWalk::fail() or refuse() to place.
ListFault listed_fault(FaultKind kind);

// The dispatcher's firmware version buffer, which the flash sections fill,
// and where its last record stands.
struct FirmwareVersionBuffer {
    char text[VERSION_BUFFER_SIZE] = "";
    uint64_t offset = 0;
};

class PackageWalk {
  public:
    PackageWalk(ListOutcome& outcome, const ListingSink& sink);
    ~PackageWalk();

    ListOutcome& outcome() { return outcome_; }
    RamdiskModel& ramdisk() { return ramdisk_; }
    const std::string& device_output() const { return device_output_; }

    // ------------------------------------------------------------ output

    // A section or record, which joins the records and goes to the sink.
    void line(ListedRecord r);
    // A warning, which joins the warnings and goes to the sink.
    void warn(ListWarning w);

    // What the device prints: one line each, `text` with its newline.
    void print(const std::string& text);
    void print_line(const char* text) { print(std::string(text) + "\n"); }

    // The device fails at `offset` with `device_line`; `fault` says what
    // it met. Returns false.
    [[nodiscard]] bool fail(uint64_t offset, const char* device_line, ListFault fault);
    // The device fails at `offset`, printing each of `lines` (each with its
    // newline). Returns false.
    [[nodiscard]] bool refuse(uint64_t offset, const std::vector<std::string>& lines,
                              ListFault fault);
    // The fault as the outcome holds it: what fail() or refuse() was given,
    // with every line the device prints from its failure on, the failure
    // lines of enclosing readers included ("CRC check fail", then "Extract
    // kernel fail").
    ListFault fault() const;

    // ------------------------------------------------------------ reading

    // Offset of the next byte to read.
    uint64_t at() const { return at_; }

    Field<uint16_t> tag();
    Field<uint32_t> word();
    size_t bytes(void* buffer, size_t n);
    // As bytes(), but left out of the hash of the signed bytes: the
    // signature of a signature record.
    size_t unsigned_bytes(void* buffer, size_t n);

    // ------------------------------------------------------------ signing

    // Judges as a device built with `keys` would: every byte read from here
    // on, but the unsigned ones, is hashed. Called before the first read;
    // without it the walk is the default device's.
    void sign_with(const std::vector<PublicKey>& keys);
    bool signing() const { return hash_ != nullptr; }
    const std::vector<PublicKey>& keys() const { return keys_; }
    // The SHA-256 of the bytes hashed so far (signing only).
    Sha256Digest signed_digest();
    // Adds every byte read from here on, the unsigned ones too, to `all`.
    void digest_into(Sha256* all) { all_ = all; }

    // The signature record read last: set when its content has been read
    // whole, cleared by any byte read after it.
    struct SeenSignature {
        uint64_t offset = 0;  // of its name record
        std::array<uint8_t, SIGNATURE_CONTENT_SIZE> content{};
        Sha256Digest digest{};  // of the signed bytes (signing only)
    };
    std::optional<SeenSignature>& signature() { return signature_; }

    // A tag read where the end of the input ends the structure: one byte
    // alone ends it too, and is worth a warning.
    std::optional<uint16_t> tag_or_end(int depth);

    // A tag where the input must go on, in a record of `kind` (an image's
    // of `component`); a cut one is "wrong format".
    [[nodiscard]] bool tag_needed(RecordKind kind, uint16_t* value,
                                  const std::string& component = {});

    // A u32 that the device checks for a short read ("wrong format").
    //
    // The device has no helper of its own to call here: each of its readers
    // tests read_u32().whole() in place and returns fail(MSG_WRONG_FORMAT)
    // (package/flash_section.cpp, image_list.cpp, web_section.cpp,
    // file_section.cpp). The read is the device's read_u32; what this adds
    // is the offset and the bytes that arrived, for the fault, and the
    // device's line goes to the collected output where the device's fail()
    // would print it on standard output. The word is `field` of a record
    // of `kind` (an image's of `component`).
    [[nodiscard]] bool word_needed(RecordKind kind, RecordField field, uint32_t* value,
                                   const std::string& component = {});

    // A string record as the device reads it (package/stream.h): a u16
    // length, of which a missing byte counts as 0, and as much of the text
    // as arrives. Returns that text, descrambled when asked; *whole tells
    // whether all of it arrived.
    std::string string_record(bool scrambled, bool* whole = nullptr);

    // A section's length and magic, with its listing line. Only the flash
    // section's length must arrive whole; for the others a cut length shows
    // as a wrong magic.
    [[nodiscard]] bool section_head(uint64_t offset, uint16_t section_tag, uint32_t expected,
                                    uint32_t* length);

    // A warning where a length field at `length_offset` does not count the
    // bytes read since: the field of a record of `kind` (a section's, or an
    // image's of `component`).
    void check_length(uint64_t length_offset, uint32_t length, int depth, RecordKind kind,
                      const std::string& component = {});

    // ------------------------------------------------------------ RAM-disk

    // Opens (creates or truncates) a file of the RAM-disk as fopen would,
    // warning of the directories its name needs and of a file it replaces;
    // returns its model path, or nothing where the device's open fails
    // (open_fault() then tells why).
    std::optional<std::string> open_file(const std::string& name, uint64_t offset, int depth);
    // Why the last open_file() of the file `name` failed.
    ListFault open_fault(const std::string& name) const;

    // The device's block copy of a counted payload of n bytes into `path`.
    // Gives the CRC-32 of `path` after the copy, which is the payload's own
    // where the file was empty before (every payload's but the flash
    // image's, whose first word goes in first), and the payload's byte sum;
    // one pass over the bytes gives both. A cut payload fails with "read
    // fail", leaving the whole blocks before the cut in the file; n is the
    // size field of a record of `kind` (an image's payload of `component`).
    // Payloads
    // are read PayloadDigest::CHUNK bytes at a time, a whole number of the
    // device's blocks, so the blocks before a cut are the device's.
    struct Sums {
        uint32_t crc = 0;
        uint32_t sum = 0;
    };
    [[nodiscard]] bool copy(uint32_t n, const std::string& path, uint64_t offset, RecordKind kind,
                            const std::string& component, Sums* sums);

  private:
    void hashed(const void* data, size_t n);

    ListOutcome& outcome_;
    const ListingSink& sink_;
    uint64_t at_ = 0;
    std::vector<char> text_;  // a string record's text as read
    std::string device_output_;
    std::vector<std::string> printed_;  // device_output_, one print() each
    size_t fault_from_ = 0;             // the first of printed_ that the fault printed
    ListFault fault_;                   // what the device met where it failed
    RamdiskModel ramdisk_;
    // The last open_file()'s verdict and the clash it names.
    RamdiskModel::Verdict open_verdict_ = RamdiskModel::Verdict::created;
    std::string open_clash_;
    std::vector<PublicKey> keys_;
    std::unique_ptr<BackgroundSha256> hash_;  // signing only
    Sha256* all_ = nullptr;                   // every byte read, when asked
    std::optional<SeenSignature> signature_;
};

// The readers, one per device reader; each returns false where the device
// stops.

// package/flash_section.cpp: a flash section from its length on, filling
// `version` as the device fills the dispatcher's buffer.
[[nodiscard]] bool list_flash_section(PackageWalk& walk, uint64_t offset,
                                      FirmwareVersionBuffer& version);

// package/image_list.cpp: an image list's images up to the end of the
// input or, `embedded` in a flash section, up to its jffs2 image.
[[nodiscard]] bool list_image_list(PackageWalk& walk, bool embedded, int depth);

// package/web_section.cpp: a web section from its length on.
[[nodiscard]] bool list_web_section(PackageWalk& walk, uint64_t offset);

// package/file_section.cpp: a file section from its length on.
[[nodiscard]] bool list_file_section(PackageWalk& walk, uint64_t offset);

}  // namespace sorvane::pack
