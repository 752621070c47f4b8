// SPDX-License-Identifier: MIT
// The package writer's records, sections and streams, in the layout the
// format header describes.
#include "pack/writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "pack/crc.h"
#include "pack/payload_digest.h"

namespace sorvane::pack {

namespace {

constexpr size_t CHUNK = 64 * 1024;

std::string file_failure(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

// Fills buf with bytes [offset, offset + n) of the generated pattern: a
// xorshift stream, so large payloads differ byte by byte and sums and CRCs
// mean something.
void fill_pattern(uint8_t* buf, size_t n, uint64_t offset) {
    for (size_t i = 0; i < n; ++i) {
        uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 29;
        buf[i] = static_cast<uint8_t>(x >> 24);
    }
}

// Calls emit(data, n) for the payload's bytes in chunks, until `sink` has
// failed; a file that cannot be read fails it.
template <typename Emit>
Digest for_each_chunk(const Payload& payload, Sink& sink, Emit emit) {
    Digest d;
    auto take = [&](const uint8_t* data, size_t n) {
        d.crc = host_crc32(d.crc, data, n);
        d.sum += host_byte_sum(data, n);
        d.size += n;
        emit(data, n);
    };
    if (payload.generated) {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[CHUNK]);
        for (uint64_t done = 0; done < *payload.generated && !sink.failed();) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, *payload.generated - done));
            fill_pattern(buf.get(), n, done);
            take(buf.get(), n);
            done += n;
        }
    } else if (!payload.path.empty()) {
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(
            std::fopen(payload.path.c_str(), "rb"), std::fclose);
        std::FILE* const file = owned.get();
        if (file == nullptr) {
            sink.fail(file_failure(payload.path, "cannot open"));
            return d;
        }
        struct stat st;
        if (fstat(fileno(file), &st) != 0) {
            sink.fail(file_failure(payload.path, "cannot read"));
            return d;
        }
        // Its size went into a length field already; a pipe's bytes would
        // not match it.
        if (!S_ISREG(st.st_mode)) {
            sink.fail(payload.path + ": not a regular file");
            return d;
        }
        // Chunks are read straight into the digest's buffers (no stdio
        // buffer), and digested beside the writes (pack/payload_digest.h).
        std::setvbuf(file, nullptr, _IONBF, 0);
        posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
        PayloadDigest digest;
        for (;;) {
            uint8_t* const chunk = digest.buffer();
            const size_t n = std::fread(chunk, 1, PayloadDigest::CHUNK, file);
            digest.add(n);
            if (n > 0) emit(chunk, n);
            if (n < PayloadDigest::CHUNK || sink.failed()) break;
        }
        if (std::ferror(file) != 0) sink.fail(file_failure(payload.path, "cannot read"));
        d.crc = digest.crc();
        d.sum = digest.sum();
        d.size = digest.size();
    } else {
        take(reinterpret_cast<const uint8_t*>(payload.bytes.data()), payload.bytes.size());
    }
    return d;
}

uint64_t records_size(const std::vector<std::pair<uint16_t, std::string>>& records) {
    uint64_t size = 0;
    for (const auto& record : records) size += 2 + 2 + record.second.size();
    return size;
}

uint64_t flash_image_size(const FlashSection& s) {
    return s.components ? image_list_size(*s.components) : s.image.size();
}

}  // namespace

void Sink::write(const void* data, size_t n) {
    if (error_) return;
    Status done = put(data, n);
    if (!done) {
        error_ = done.error();
        return;
    }
    written_ += n;
}

void Sink::fail(std::string message) {
    if (!error_) error_ = Error(std::move(message));
}

Status Sink::status() const {
    if (error_) return *error_;
    return {};
}

Status StringSink::put(const void* data, size_t n) {
    bytes.append(static_cast<const char*>(data), n);
    return {};
}

Status FileSink::put(const void* data, size_t n) {
    if (std::fwrite(data, 1, n, file_) != n) {
        return Error((name_.empty() ? std::string("write failed") : "cannot write " + name_) +
                     ": " + std::strerror(errno));
    }
    return {};
}

uint64_t Payload::size() const {
    if (generated) return *generated;
    if (path.empty()) return bytes.size();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

void Writer::u16(uint16_t value) {
    uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    sink_.write(b, sizeof b);
}

void Writer::u32(uint32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    sink_.write(b, sizeof b);
}

void Writer::raw(std::string_view bytes) { sink_.write(bytes.data(), bytes.size()); }

uint32_t Writer::size32(uint64_t size) {
    if (size <= UINT32_MAX) return static_cast<uint32_t>(size);
    sink_.fail("payload larger than 4 GiB - 1 bytes");
    return 0;
}

void Writer::string_record(std::string_view text, bool scrambled) {
    if (text.size() > MAX_STRING_RECORD) {
        sink_.fail("string over 65535 bytes");
        return;
    }
    u16(static_cast<uint16_t>(text.size()));
    raw(scrambled ? scramble(text) : std::string(text));
}

Digest Writer::bytes(const Payload& payload) {
    return for_each_chunk(payload, sink_,
                          [&](const uint8_t* data, size_t n) { sink_.write(data, n); });
}

Digest Writer::counted(const Payload& payload) {
    u32(size32(payload.size()));
    return bytes(payload);
}

std::string scramble(std::string_view plain) {
    std::string stored(plain);
    for (size_t i = 0; i < stored.size(); ++i) {
        stored[i] = static_cast<char>(static_cast<uint8_t>(plain[i]) + i + SCRAMBLE_OFFSET);
    }
    return stored;
}

uint64_t component_size(const Component& c) {
    uint64_t size = 2 + 4 + 4;  // tag, length, magic
    for (const std::string& text : c.strings) size += 2 + 2 + text.size();
    size += 2 + 4 + c.payload.size() + 4;  // payload record, CRC
    if (c.tag == TAG_JFFS2) size += c.jffs2_trailer.size();
    return size;
}

uint64_t section_body_size(const Section& section) {
    // The length field counts the bytes after itself.
    if (auto* flash = std::get_if<FlashSection>(&section)) {
        uint64_t image = flash_image_size(*flash);
        uint64_t tail = flash->components ? 0 : 8;  // checksum and trailing word
        return 4 + records_size(flash->header) + 2 + 4 + 4 + image + tail;
    }
    if (auto* web = std::get_if<WebSection>(&section)) {
        return 4 + records_size(web->records) + 2 + 4 + web->archive.size();
    }
    const auto& files = std::get<FileSection>(section);
    uint64_t size = 4;
    for (const NamedFile& file : files.files)
        size += 2 + 2 + file.name.size() + 2 + 4 + file.data.size();
    return size;
}

uint64_t image_list_size(const std::vector<Component>& components) {
    uint64_t size = 4;
    for (const Component& c : components) size += component_size(c);
    return size;
}

void write_component(Writer& out, const Component& c) {
    const ComponentSpec* const found = find_component(c.tag);
    if (found == nullptr) {
        out.sink().fail("not an image tag");
        return;
    }
    const ComponentSpec& row = *found;
    out.u16(c.tag);
    out.u32(out.size32(component_size(c) - 2 - 4));  // the body after the length field
    out.u32(c.magic.value_or(row.magic));
    for (const std::string& text : c.strings) {
        out.u16(row.string_tag);
        out.string_record(text, true);
    }
    out.u16(REC_IMAGE_DATA);
    Digest d = out.counted(c.payload);
    out.u32(c.crc.value_or(d.crc));
    if (c.tag == TAG_JFFS2) out.raw(c.jffs2_trailer);
}

void write_image_list(Writer& out, const std::vector<Component>& components) {
    out.u32(IMAGE_LIST_MAGIC);
    for (const Component& c : components) write_component(out, c);
}

namespace {

// A section's tag, its length field and its magic.
void section_head(Writer& out, uint16_t tag, const Section& section, uint32_t magic) {
    out.u16(tag);
    out.u32(out.size32(section_body_size(section)));
    out.u32(magic);
}

}  // namespace

void write_section(Writer& out, const Section& section) {
    if (auto* flash = std::get_if<FlashSection>(&section)) {
        section_head(out, TAG_FLASH_SECTION, section, flash->magic.value_or(FLASH_SECTION_MAGIC));
        for (const auto& [tag, text] : flash->header) {
            out.u16(tag);
            out.string_record(text, true);
        }
        out.u16(REC_IMAGE_DATA);
        out.u32(flash->image_size.value_or(out.size32(flash_image_size(*flash))));
        out.u32(flash->skipped_word);
        if (flash->components) {
            write_image_list(out, *flash->components);
            return;
        }
        Digest d = out.bytes(flash->image);
        out.u32(flash->checksum.value_or(d.sum));
        out.u32(flash->trailing_word);
    } else if (auto* web = std::get_if<WebSection>(&section)) {
        section_head(out, TAG_WEB_SECTION, section, web->magic.value_or(WEB_SECTION_MAGIC));
        for (const auto& [tag, text] : web->records) {
            out.u16(tag);
            out.string_record(text, false);
        }
        out.u16(TAG_CONTENT_DATA);
        out.counted(web->archive);
    } else {
        const auto& files = std::get<FileSection>(section);
        section_head(out, TAG_FILE_SECTION, section, files.magic.value_or(FILE_SECTION_MAGIC));
        for (const NamedFile& file : files.files) {
            out.u16(REC_FILE_NAME);
            out.string_record(file.name, false);
            out.u16(TAG_CONTENT_DATA);
            out.counted(file.data);
        }
    }
}

Status write_sectioned_package(Sink& sink, const std::vector<Section>& sections) {
    Writer out(sink);
    out.u32(PKG_MAGIC);
    for (const Section& section : sections) write_section(out, section);
    return sink.status();
}

Status write_bare_image_list(Sink& sink, const std::vector<Component>& components) {
    Writer out(sink);
    write_image_list(out, components);
    return sink.status();
}

Result<std::string> sectioned_package(const std::vector<Section>& sections) {
    StringSink sink;
    if (Status done = write_sectioned_package(sink, sections); !done) return done.error();
    return std::move(sink.bytes);
}

Result<std::string> bare_image_list(const std::vector<Component>& components) {
    StringSink sink;
    if (Status done = write_bare_image_list(sink, components); !done) return done.error();
    return std::move(sink.bytes);
}

FlashSection flash_section(std::string firmware_version, std::string script_version,
                           Payload image) {
    FlashSection s;
    s.header = {{REC_FIRMWARE_VERSION, std::move(firmware_version)},
                {REC_SCRIPT_VERSION, std::move(script_version)}};
    s.image = std::move(image);
    return s;
}

std::string signature_record_head(const KeyId& id) {
    StringSink sink;
    Writer out(sink);
    out.u16(REC_FILE_NAME);
    out.string_record(SIGNATURE_NAME, false);
    out.u16(TAG_CONTENT_DATA);
    out.u32(SIGNATURE_CONTENT_SIZE);
    out.raw(
        std::string_view(reinterpret_cast<const char*>(SIGNATURE_MAGIC), sizeof SIGNATURE_MAGIC));
    out.raw(std::string(1, static_cast<char>(SIGNATURE_ED25519)));
    out.raw(std::string(SIGNATURE_KEY_ID_OFFSET - SIGNATURE_RESERVED_OFFSET, '\0'));
    out.raw(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    return sink.bytes;
}

std::string signature_record(const KeyId& id, const SignatureBytes& signature) {
    return signature_record_head(id) +
           std::string(reinterpret_cast<const char*>(signature.data()), signature.size());
}

std::string signature_content(const KeyId& id, const SignatureBytes& signature) {
    return signature_record(id, signature).substr(SIGNATURE_RECORD_SIZE - SIGNATURE_CONTENT_SIZE);
}

}  // namespace sorvane::pack
