// SPDX-License-Identifier: MIT
// The package writer: builds update packages record by record, for the
// tests, the benchmarks and sorvane-pack. It shares the format header with
// the device tool, so both speak the same magics, tags and sizes.
//
// Everything streams to a Sink, so packages of any size are written in
// constant memory; payloads come from memory, a file or a generated pattern.
// Every field a device checks can be overridden, so tests can build packages
// with wrong magics, CRCs and checksums on purpose.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pack/result.h"
#include "pack/signature_record.h"
#include "package/format.h"

namespace sorvane::pack {

// Where package bytes go. The first failure is kept (a write the output
// refused, a payload that could not be read, a field its value does not
// fit) and nothing is taken after it, so a writer goes on to the end and
// the caller asks once; payload reads stop at the failure.
class Sink {
  public:
    virtual ~Sink() = default;
    void write(const void* data, size_t n);
    // Records `message` as the failure, unless there is one already.
    void fail(std::string message);
    uint64_t written() const { return written_; }
    bool failed() const { return error_.has_value(); }
    // Success, or the first failure.
    Status status() const;

  protected:
    // Takes all n bytes, or says why not.
    virtual Status put(const void* data, size_t n) = 0;

  private:
    uint64_t written_ = 0;
    std::optional<Error> error_;
};

class StringSink : public Sink {
  public:
    std::string bytes;

  protected:
    Status put(const void* data, size_t n) override;
};

// Writes to a stdio stream.
// A failed write is "cannot write NAME: why" where the file has a name,
// else "write failed: why".
class FileSink : public Sink {
  public:
    explicit FileSink(std::FILE* file, std::string name = "")
        : file_(file), name_(std::move(name)) {}

  protected:
    Status put(const void* data, size_t n) override;

  private:
    std::FILE* file_;
    std::string name_;
};

// The content of a payload: bytes in memory, a file read as it is written,
// or `size` bytes of a fixed pseudo-random pattern.
struct Payload {
    std::string bytes;
    std::string path;
    std::optional<uint64_t> generated;

    static Payload of(std::string data) { return {std::move(data), {}, {}}; }
    static Payload file(std::string file_path) { return {{}, std::move(file_path), {}}; }
    static Payload pattern(uint64_t size) { return {{}, {}, size}; }

    // A file's size as it is now, or 0 for one that cannot be read or is
    // not a regular file, whose read then fails.
    uint64_t size() const;
};

// What a payload's bytes add up to, as the device computes them.
struct Digest {
    uint32_t crc = 0;  // CRC-32
    uint32_t sum = 0;  // byte sum modulo 2^32
    uint64_t size = 0;
};

// Little-endian fields and records. A value that does not fit its field
// (a payload over 4 GiB - 1 bytes, a string over 65535) fails the sink.
class Writer {
  public:
    explicit Writer(Sink& sink) : sink_(sink) {}

    void u16(uint16_t value);
    void u32(uint32_t value);
    void raw(std::string_view bytes);
    // u16 length and the text, scrambled when asked.
    void string_record(std::string_view text, bool scrambled);
    // The payload's bytes alone.
    Digest bytes(const Payload& payload);
    // u32 count and the payload's bytes.
    Digest counted(const Payload& payload);

    Sink& sink() { return sink_; }

    // The u32 of a size or length, or 0 with the sink failed.
    uint32_t size32(uint64_t size);

  private:
    Sink& sink_;
};

// Stored form of a text: byte i becomes (byte + i + SCRAMBLE_OFFSET) mod 256.
std::string scramble(std::string_view plain);

// One component image of an image list.
struct Component {
    uint16_t tag = TAG_KERNEL;
    Payload payload;
    std::vector<std::string> strings;  // string records with the kind's string tag
    std::optional<uint32_t> magic;     // default: the kind's magic
    std::optional<uint32_t> crc;       // default: the payload's CRC-32
    std::string jffs2_trailer = std::string(JFFS2_TRAILER_SIZE, '\0');  // jffs2 only
};

// One flash section: header records, then a plain image or an image list.
struct FlashSection {
    // (record tag, text), written in order; normally REC_FIRMWARE_VERSION
    // and REC_SCRIPT_VERSION.
    std::vector<std::pair<uint16_t, std::string>> header;
    Payload image;                                     // a plain image
    std::optional<std::vector<Component>> components;  // an embedded image list instead
    std::optional<uint32_t> image_size;                // default: the image's size
    uint32_t skipped_word = 0;
    std::optional<uint32_t> checksum;  // default: the image's byte sum
    uint32_t trailing_word = 0;
    std::optional<uint32_t> magic;  // default: FLASH_SECTION_MAGIC
};

// One web content section.
struct WebSection {
    std::vector<std::pair<uint16_t, std::string>> records;  // passed over by the device
    Payload archive;
    std::optional<uint32_t> magic;  // default: WEB_SECTION_MAGIC
};

// One file-set section.
struct NamedFile {
    std::string name;
    Payload data;
};
struct FileSection {
    std::vector<NamedFile> files;
    std::optional<uint32_t> magic;  // default: FILE_SECTION_MAGIC
};

using Section = std::variant<FlashSection, WebSection, FileSection>;

// Section and list bodies, each with its own tag (sections) or magic (lists).
void write_component(Writer& out, const Component& component);
void write_image_list(Writer& out, const std::vector<Component>& components);
void write_section(Writer& out, const Section& section);

// Whole packages, to a sink: its status once written.
Status write_sectioned_package(Sink& sink, const std::vector<Section>& sections);
Status write_bare_image_list(Sink& sink, const std::vector<Component>& components);
// Whole packages in memory.
Result<std::string> sectioned_package(const std::vector<Section>& sections);
Result<std::string> bare_image_list(const std::vector<Component>& components);

// The signature record (format.h's SIGNATURE_*), its key id and signature
// the caller's (signature_record.h): the signers of the host library, the
// suites and the fuzz seeds lay it out here alone.
// The record's bytes up to its signature: the name record, the content
// head, the magic, the algorithm, the reserved bytes and the key id
// (SIGNATURE_RECORD_SIZE - SIGNATURE_SIZE bytes).
std::string signature_record_head(const KeyId& id);
// The whole record, SIGNATURE_RECORD_SIZE bytes.
std::string signature_record(const KeyId& id, const SignatureBytes& signature);
// The record's content alone, SIGNATURE_CONTENT_SIZE bytes.
std::string signature_content(const KeyId& id, const SignatureBytes& signature);

// Byte counts of what the functions above write: a whole component image
// (with its tag), a whole image list (with its magic), and the body of a
// section after its length field, which is what that field holds.
uint64_t component_size(const Component& component);
uint64_t image_list_size(const std::vector<Component>& components);
uint64_t section_body_size(const Section& section);

// Plain flash section with the two version records.
FlashSection flash_section(std::string firmware_version, std::string script_version, Payload image);

}  // namespace sorvane::pack
