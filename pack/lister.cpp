#include "pack/lister.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include "package/checksum.h"
#include "package/crc32.h"
#include "package/stream.h"
#include "pack/plan.h"
#include "pack/text.h"

namespace sorvane::pack {

namespace {

// The first fault ends the listing; it travels up as an exception.
struct Fault {
    uint64_t offset;
    std::string reason;
};

struct PayloadSums {
    uint32_t crc = 0;
    uint32_t sum = 0;
};

class Lister {
  public:
    explicit Lister(std::FILE* out) : out_(out), block_(64 * 1024), text_(MAX_STRING_RECORD + 1) {}

    void run(ListOutcome& outcome) {
        Field<uint32_t> magic = read_u32();
        at_ += magic.count;
        if (!magic.whole()) {
            throw Fault{0, magic.none() ? "empty input: no package magic"
                                        : "cut off: the package magic has " +
                                              std::to_string(magic.count) + " of 4 bytes"};
        }
        if (magic.value == PKG_MAGIC) {
            line(0, {}, 0, "package magic " + hex32(magic.value) + ": sectioned package");
            sections(outcome);
        } else if (magic.value == IMAGE_LIST_MAGIC) {
            line(0, {}, 0, "package magic " + hex32(magic.value) + ": bare image list");
            image_list(false, 0);
            line(at_, {}, 0, "end of package, " + std::to_string(at_) + " bytes");
        } else {
            throw Fault{0, "wrong package magic " + hex32(magic.value) + " (a sectioned package " +
                               "begins with " + hex32(PKG_MAGIC) + ", an image list with " +
                               hex32(IMAGE_LIST_MAGIC) + ")"};
        }
    }

    const std::optional<std::string>& firmware_version() const { return firmware_; }

  private:
    // One listing line: offset, tag (if any), indented text.
    void line(uint64_t offset, std::optional<uint16_t> tag, int depth, const std::string& text) {
        if (out_ == nullptr) return;
        char tag_text[8] = "";
        if (tag) std::snprintf(tag_text, sizeof tag_text, "0x%04x", *tag);
        std::fprintf(out_, "%10" PRIu64 "  %-6s  %*s%s\n", offset, tag_text, depth * 2, "",
                     text.c_str());
    }

    Field<uint16_t> tag() {
        Field<uint16_t> field = read_u16();
        at_ += field.count;
        return field;
    }

    // A tag where the input may end; one byte alone is a cut, never an end.
    std::optional<uint16_t> tag_or_end(const char* where) {
        const uint64_t offset = at_;
        Field<uint16_t> field = tag();
        if (field.none()) return std::nullopt;
        if (!field.whole())
            throw Fault{offset, std::string("cut off: 1 byte where ") + where + " should be"};
        return field.value;
    }

    // A tag where the input must not end.
    uint16_t tag_needed(const std::string& ends_before) {
        const uint64_t offset = at_;
        std::optional<uint16_t> value = tag_or_end("a record tag");
        if (!value) throw Fault{offset, "cut off: " + ends_before};
        return *value;
    }

    uint32_t word(const std::string& what) {
        const uint64_t offset = at_;
        Field<uint32_t> field = read_u32();
        at_ += field.count;
        if (!field.whole()) {
            throw Fault{offset,
                        "cut off: " + what + " has " + std::to_string(field.count) + " of 4 bytes"};
        }
        return field.value;
    }

    // A string record, whole; returns its text (descrambled when asked).
    std::string string_record(bool scrambled, const std::string& what, uint64_t record_offset) {
        StringRecord record = read_string_record(scrambled, text_.data(), text_.size());
        // A cut length field leaves the record looking whole, but the stream
        // is at its end then.
        if (!record.whole() || (record.length == 0 && std::feof(pkg_stream))) {
            throw Fault{record_offset, "cut off inside the " + what + " string record"};
        }
        at_ += 2 + record.length;
        return std::string(text_.data(), record.length);
    }

    // Reads a payload of n bytes, continuing the CRC and sum in `sums`.
    PayloadSums payload(uint64_t n, const std::string& what, uint64_t offset,
                        PayloadSums sums = {}) {
        uint64_t done = 0;
        while (done < n) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(block_.size(), n - done));
            size_t got = read_bytes(block_.data(), want);
            at_ += got;
            done += got;
            sums.crc = crc32_accumulate(sums.crc, block_.data(), got);
            sums.sum += sum_bytes(block_.data(), got);
            if (got < want) {
                throw Fault{offset, "cut off: " + what + " says " + std::to_string(n) +
                                        " bytes, only " + std::to_string(done) + " arrived"};
            }
        }
        return sums;
    }

    // The section length field counts the bytes after itself.
    void check_length(uint64_t length_offset, uint32_t length, int depth, const char* what) {
        const uint64_t holds = at_ - length_offset - 4;
        if (holds != length) {
            line(length_offset, {}, depth,
                 std::string("warning: ") + what + " length field says " + std::to_string(length) +
                     ", it holds " + std::to_string(holds) + " bytes");
        }
    }

    uint32_t section_head(uint64_t offset, uint16_t section_tag, const char* name,
                          uint32_t expected_magic, uint64_t* length_offset) {
        *length_offset = at_;
        const uint32_t length = word(std::string("the ") + name + " section length");
        const uint64_t magic_offset = at_;
        const uint32_t magic = word(std::string("the ") + name + " section magic");
        if (magic != expected_magic) {
            throw Fault{magic_offset, std::string("wrong ") + name + " section magic " +
                                          hex32(magic) + " (expected " + hex32(expected_magic) +
                                          ")"};
        }
        line(offset, section_tag, 0,
             std::string(name) + " section, length " + std::to_string(length) + ", magic ok");
        return length;
    }

    void sections(ListOutcome& outcome) {
        int count = 0;
        for (;;) {
            const uint64_t offset = at_;
            std::optional<uint16_t> section = tag_or_end("a section tag");
            if (!section) break;
            ++count;
            if (*section == TAG_FLASH_SECTION) {
                flash_section(offset);
            } else if (*section == TAG_WEB_SECTION) {
                web_section(offset);
            } else if (*section == TAG_FILE_SECTION) {
                file_section(offset);
            } else {
                throw Fault{offset, "unknown section tag " + hex16(*section)};
            }
        }
        std::string end = "end of package, " + std::to_string(at_) + " bytes, " +
                          std::to_string(count) + (count == 1 ? " section" : " sections");
        if (firmware_ && !firmware_->empty()) end += ", firmware version " + in_quotes(*firmware_);
        line(at_, {}, 0, end);
        if (!firmware_ || firmware_->empty()) {
            throw Fault{at_,
                        "no firmware version: a device refuses a sectioned package "
                        "without one"};
        }
        const std::string& v = *firmware_;
        size_t last = v.rfind('-');
        if (last == std::string::npos || last == 0 || v.rfind('-', last - 1) == std::string::npos) {
            throw Fault{firmware_offset_, "firmware version " + in_quotes(v) +
                                              " is not of the form PREFIX-CODE with a '-' in "
                                              "PREFIX: every device refuses it"};
        }
        outcome.firmware_version = firmware_;
    }

    // A version as a device keeps it: up to a NUL, at most 31 characters.
    std::string version_line(const char* what, const std::string& text, std::string* kept) {
        *kept = std::string(text.c_str()).substr(0, MAX_VERSION_TEXT);
        std::string shown = std::string(what) + " " + in_quotes(text);
        if (*kept != text) shown += " (a device keeps " + in_quotes(*kept) + ")";
        return shown;
    }

    void flash_section(uint64_t offset) {
        uint64_t length_offset = 0;
        const uint32_t length =
            section_head(offset, TAG_FLASH_SECTION, "flash", FLASH_SECTION_MAGIC, &length_offset);
        uint64_t record_offset = 0;
        for (;;) {
            record_offset = at_;
            const uint16_t record = tag_needed("the flash section ends before its image record");
            if (record == REC_IMAGE_DATA) break;
            std::string kept;
            if (record == REC_FIRMWARE_VERSION) {
                std::string text = string_record(true, "firmware version", record_offset);
                line(record_offset, record, 1, version_line("firmware version", text, &kept));
                firmware_ = kept;
                firmware_offset_ = record_offset;
            } else if (record == REC_SCRIPT_VERSION) {
                std::string text = string_record(true, "support script version", record_offset);
                line(record_offset, record, 1, version_line("support script version", text, &kept));
            } else {
                throw Fault{record_offset, "unknown flash header record tag " + hex16(record)};
            }
        }
        const uint64_t size_offset = at_;
        const uint32_t size = word("the image size");
        const uint32_t skipped = word("the skipped word");
        line(record_offset, REC_IMAGE_DATA, 1,
             "image record, size " + std::to_string(size) + ", skipped word " + hex32(skipped));

        const uint64_t image_offset = at_;
        uint8_t head[4];
        size_t got = read_bytes(head, sizeof head);
        at_ += got;
        if (got < sizeof head) {
            throw Fault{image_offset, "cut off: the image's first 4 bytes, only " +
                                          std::to_string(got) + " arrived"};
        }
        const uint32_t first =
            static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
            static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
        if (first == IMAGE_LIST_MAGIC) {
            line(image_offset, {}, 2, "embedded image list, magic " + hex32(first));
            image_list(true, 3);
            const uint64_t holds = at_ - image_offset;
            if (holds != size) {
                line(size_offset, {}, 1,
                     "warning: image size field says " + std::to_string(size) +
                         ", the image list holds " + std::to_string(holds) + " bytes");
            }
        } else {
            if (size < 4) {
                throw Fault{size_offset, "image size " + std::to_string(size) +
                                             " is below the 4 bytes a device reads first"};
            }
            PayloadSums sums;
            sums.crc = crc32_accumulate(0, head, sizeof head);
            sums.sum = sum_bytes(head, sizeof head);
            sums = payload(size - 4u, "the image size", image_offset, sums);
            line(image_offset, {}, 2, "image data, " + std::to_string(size) + " bytes");

            const uint64_t checksum_offset = at_;
            const uint32_t checksum = word("the image checksum");
            if (checksum != sums.sum) {
                line(checksum_offset, {}, 2,
                     "checksum " + hex32(checksum) + ": checksum MISMATCH (stored " +
                         hex32(checksum) + ", computed " + hex32(sums.sum) + ")");
                throw Fault{checksum_offset, "flash image checksum MISMATCH (stored " +
                                                 hex32(checksum) + ", computed " + hex32(sums.sum) +
                                                 ")"};
            }
            line(checksum_offset, {}, 2, "checksum " + hex32(checksum) + ": checksum ok");
            const uint64_t trailing_offset = at_;
            const uint32_t trailing = word("the trailing word");
            // flash.bin holds the image, the checksum and the trailing word.
            const uint8_t words[8] = {
                static_cast<uint8_t>(checksum),       static_cast<uint8_t>(checksum >> 8),
                static_cast<uint8_t>(checksum >> 16), static_cast<uint8_t>(checksum >> 24),
                static_cast<uint8_t>(trailing),       static_cast<uint8_t>(trailing >> 8),
                static_cast<uint8_t>(trailing >> 16), static_cast<uint8_t>(trailing >> 24),
            };
            const uint32_t file_crc = crc32_accumulate(sums.crc, words, sizeof words);
            line(trailing_offset, {}, 2,
                 "trailing word " + hex32(trailing) + " -> " + FLASH_IMAGE_NAME + ", " +
                     std::to_string(uint64_t{size} + 8) + " bytes, crc32 " + hex32(file_crc));
        }
        check_length(length_offset, length, 1, "flash section");
    }

    void image_list(bool embedded, int depth) {
        for (;;) {
            const uint64_t offset = at_;
            std::optional<uint16_t> image = tag_or_end("an image tag");
            if (!image) return;
            const ComponentSpec* row = find_component(*image);
            if (row == nullptr) {
                throw Fault{offset, hex16(*image) + " is not an image tag" +
                                        (embedded ? std::string(" (an image list inside a flash "
                                                                "section ends at its jffs2 image)")
                                                  : std::string())};
            }
            component(offset, *row, depth);
            if (embedded && row->tag == TAG_JFFS2) return;
        }
    }

    void component(uint64_t offset, const ComponentSpec& row, int depth) {
        const std::string kind = kind_name(row.tag);
        const uint64_t length_offset = at_;
        const uint32_t length = word("the " + kind + " image length");
        const uint64_t magic_offset = at_;
        const uint32_t magic = word("the " + kind + " image magic");
        if (magic != row.magic) {
            throw Fault{magic_offset, "wrong " + kind + " image magic " + hex32(magic) +
                                          " (expected " + hex32(row.magic) + ")"};
        }
        line(offset, row.tag, depth,
             kind + " image, length " + std::to_string(length) + ", magic ok");
        uint64_t record_offset = 0;
        for (;;) {
            record_offset = at_;
            const uint16_t record =
                tag_needed("the " + kind + " image ends before its payload record");
            if (record == REC_IMAGE_DATA) break;
            if (record != row.string_tag) {
                throw Fault{record_offset, "record tag " + hex16(record) + " is not allowed in a " +
                                               kind + " image (its string records use " +
                                               hex16(row.string_tag) + ")"};
            }
            std::string text = string_record(true, kind + " image", record_offset);
            line(record_offset, record, depth + 1, "string " + in_quotes(text));
        }
        const uint32_t size = word("the " + kind + " payload size");
        PayloadSums sums = payload(size, "the " + kind + " payload size", record_offset);
        line(record_offset, REC_IMAGE_DATA, depth + 1,
             "payload, " + std::to_string(size) + " bytes -> " + row.output_name);
        const uint64_t crc_offset = at_;
        const uint32_t crc = word("the " + kind + " CRC");
        if (crc != sums.crc) {
            line(crc_offset, {}, depth + 1,
                 "crc " + hex32(crc) + ": crc MISMATCH (stored " + hex32(crc) + ", computed " +
                     hex32(sums.crc) + ")");
            throw Fault{crc_offset, kind + " image crc MISMATCH (stored " + hex32(crc) +
                                        ", computed " + hex32(sums.crc) + ")"};
        }
        line(crc_offset, {}, depth + 1, "crc " + hex32(crc) + ": crc ok -> " + row.crc_name);
        if (row.tag == TAG_JFFS2) {
            const uint64_t trailer_offset = at_;
            uint8_t trailer[JFFS2_TRAILER_SIZE];
            size_t got = read_bytes(trailer, sizeof trailer);
            at_ += got;
            if (got < sizeof trailer) {
                throw Fault{trailer_offset, "cut off: the jffs2 trailer has " +
                                                std::to_string(got) + " of " +
                                                std::to_string(sizeof trailer) + " bytes"};
            }
            line(trailer_offset, {}, depth + 1,
                 "trailer, " + std::to_string(sizeof trailer) + " bytes");
        }
        check_length(length_offset, length, depth + 1, (kind + " image").c_str());
    }

    void web_section(uint64_t offset) {
        uint64_t length_offset = 0;
        const uint32_t length =
            section_head(offset, TAG_WEB_SECTION, "web", WEB_SECTION_MAGIC, &length_offset);
        for (;;) {
            const uint64_t record_offset = at_;
            const uint16_t record = tag_needed("the web section ends before its archive");
            if (record == TAG_CONTENT_DATA) {
                const uint32_t size = word("the web archive size");
                PayloadSums sums = payload(size, "the web archive size", record_offset);
                line(record_offset, record, 1,
                     "archive, " + std::to_string(size) + " bytes, crc32 " + hex32(sums.crc) +
                         " -> " + WEB_ARCHIVE_NAME);
                break;
            }
            std::string text = string_record(false, "web section", record_offset);
            line(record_offset, record, 1,
                 "string record, " + std::to_string(text.size()) +
                     " bytes (passed over by a device)");
        }
        check_length(length_offset, length, 1, "web section");
    }

    void file_section(uint64_t offset) {
        uint64_t length_offset = 0;
        const uint32_t length =
            section_head(offset, TAG_FILE_SECTION, "file", FILE_SECTION_MAGIC, &length_offset);
        std::optional<std::string> name;
        uint64_t name_offset = 0;
        for (;;) {
            const uint64_t record_offset = at_;
            std::optional<uint16_t> record = tag_or_end("a record tag");
            if (!record) {
                if (name) {
                    throw Fault{name_offset, "cut off: file name " + in_quotes(*name) +
                                                 " has no content record"};
                }
                break;
            }
            if (*record == REC_FILE_NAME) {
                std::string text = string_record(false, "file name", record_offset);
                name = std::string(text.c_str());
                name_offset = record_offset;
                check_name(*name, record_offset);
                std::string shown = "file name " + in_quotes(*name);
                if (name->size() != text.size())
                    shown += " (cut at a NUL from " + in_quotes(text) + ")";
                size_t slash = name->rfind('/');
                if (slash != std::string::npos && slash != 0) {
                    shown += " (needs directory " + std::string(EXTRACT_DIR) + "/" +
                             name->substr(0, slash) + " on the device)";
                }
                line(record_offset, *record, 1, shown);
            } else if (*record == TAG_CONTENT_DATA) {
                const uint32_t size = word("the file content size");
                if (!name) throw Fault{record_offset, "content record without a file name"};
                PayloadSums sums = payload(size, "the file content size", record_offset);
                line(record_offset, *record, 1,
                     "content, " + std::to_string(size) + " bytes, crc32 " + hex32(sums.crc) +
                         " -> " + *name);
                name.reset();
            } else {
                const bool section = *record == TAG_FLASH_SECTION || *record == TAG_WEB_SECTION ||
                                     *record == TAG_FILE_SECTION;
                throw Fault{record_offset,
                            "tag " + hex16(*record) + " is not allowed in a file section" +
                                (section ? std::string(" (a file section must be the last section)")
                                         : std::string())};
            }
        }
        check_length(length_offset, length, 1, "file section");
    }

    static void check_name(const std::string& name, uint64_t offset) {
        if (name.empty()) throw Fault{offset, "empty file name: a device cannot create it"};
        if (name.size() > MAX_FILE_NAME) {
            throw Fault{offset, "file name " + in_quotes(name) + " is " +
                                    std::to_string(name.size()) + " characters, over the " +
                                    std::to_string(MAX_FILE_NAME) + " a device accepts"};
        }
        size_t start = 0;
        for (;;) {
            size_t end = name.find('/', start);
            std::string part = name.substr(start, end == std::string::npos ? end : end - start);
            if (part == "..") {
                throw Fault{offset, "file name " + in_quotes(name) +
                                        " has a \"..\" component: a device refuses it"};
            }
            if (end == std::string::npos) {
                if (part.empty() || part == ".") {
                    throw Fault{offset, "file name " + in_quotes(name) +
                                            " names a directory: a device cannot create it"};
                }
                return;
            }
            start = end + 1;
        }
    }

    std::FILE* out_;
    uint64_t at_ = 0;  // offset of the next byte to read
    std::vector<uint8_t> block_;
    std::vector<char> text_;
    std::optional<std::string> firmware_;
    uint64_t firmware_offset_ = 0;
};

}  // namespace

ListOutcome list_package(std::FILE* in, std::FILE* out) {
    std::FILE* saved = pkg_stream;
    pkg_stream = in;
    ListOutcome outcome;
    Lister lister(out);
    try {
        lister.run(outcome);
    } catch (const Fault& fault) {
        outcome.ok = false;
        outcome.fault_offset = fault.offset;
        outcome.fault = fault.reason;
    }
    if (!outcome.firmware_version) outcome.firmware_version = lister.firmware_version();
    pkg_stream = saved;
    return outcome;
}

}  // namespace sorvane::pack
