// SPDX-License-Identifier: MIT
// The lister's walker (list_walk.h): its reads over the device's stream
// primitives (package/stream.h, package/stream.cpp), its listing lines and
// its record of the device's output and fault.
#include "pack/list_walk.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "pack/payload_digest.h"
#include "pack/text.h"

namespace sorvane::pack {

// Reads package fields while writing the listing as finished text: a line for each record or
// warning, and a sentence for the fault. The four basic reads, tag(), word(), bytes() and
// unsigned_bytes(), advance at_ and feed the hashes, and the checks above them turn a short count
// into wording. refuse() records the reason and the device's lines and returns false, which
// callers pass up. fault() later joins the two, taking in lines printed since.
ListedRecord listed_record(RecordKind kind, uint64_t offset, std::optional<uint16_t> tag,
                           int depth) {
    ListedRecord r;
    r.kind = kind;
    r.offset = offset;
    r.tag = tag;
    r.depth = depth;
    return r;
}

// text_ is sized once and reused by string_record(), which may ask for up to 65535 bytes, so a
// text must be copied out before the next one is read.
PackageWalk::PackageWalk(ListOutcome& outcome, const ListingSink& sink)
    : outcome_(outcome), sink_(sink), text_(MAX_STRING_RECORD + 1) {}

PackageWalk::~PackageWalk() = default;

// ---------------------------------------------------------------- signing

void PackageWalk::sign_with(const std::vector<PublicKey>& keys) {
    // From here on hashed() also feeds hash_. Call this before the first read, or the digest lacks
    // the bytes already taken.
    keys_ = keys;
    hash_ = std::make_unique<BackgroundSha256>();
}

// Dereferences hash_ unchecked, so sign_with() must have run.
Sha256Digest PackageWalk::signed_digest() { return hash_->finish(); }

void PackageWalk::hashed(const void* data, size_t n) {
    // Any byte that goes through here ends the standing of the last signature; an empty read does
    // not.
    if (n != 0) signature_.reset();
    if (hash_) hash_->add(data, n);
    if (all_ != nullptr) all_->add(data, n);
}

// ---------------------------------------------------------------- output

void PackageWalk::line(ListedRecord r, const std::string& text) {
    // The line is written before the record is moved away, as r must not be read after the move.
    listing(r.offset, r.tag, r.depth, text);
    outcome_.records.push_back(std::move(r));
}

// One listing line: offset, tag (if any), indented text.
void PackageWalk::listing(uint64_t offset, std::optional<uint16_t> tag, int depth,
                          const std::string& text) {
    // Without a sink no text is formatted, though records and warnings are still collected by the
    // callers.
    if (!sink_) return;
    char tag_text[8] = "";
    // A u16 gives exactly 6 characters, which fit the buffer with their NUL.
    if (tag) std::snprintf(tag_text, sizeof tag_text, "0x%04x", *tag);
    char head[64];
    // The empty string padded to depth * 2 makes the indent. At depth 1, with an offset of up to
    // ten digits, the head is 10 + 2 + 6 + 2 + 2 = 22 characters.
    std::snprintf(head, sizeof head, "%10" PRIu64 "  %-6s  %*s", offset, tag_text, depth * 2, "");
    sink_(head + text);
}

void PackageWalk::warn(uint64_t offset, int depth, const std::string& text) {
    // The outcome keeps the bare text; the "warning: " prefix belongs to the listing line alone.
    outcome_.warnings.push_back({offset, text});
    listing(offset, {}, depth, "warning: " + text);
}

void PackageWalk::print(const std::string& text) {
    device_output_ += text;
    // Stored without its last newline, because fault() quotes these entries inside one sentence.
    printed_.push_back(text.substr(0, text.size() - (!text.empty() && text.back() == '\n')));
}

bool PackageWalk::fail(uint64_t offset, const char* device_line, const std::string& why) {
    return refuse(offset, {std::string(device_line) + "\n"}, why);
}

bool PackageWalk::refuse(uint64_t offset, const std::vector<std::string>& lines,
                         const std::string& why) {
    // The position before printing, so that fault() starts with the first failure line and leaves
    // out ordinary output.
    fault_from_ = printed_.size();
    for (const std::string& text : lines) print(text);
    outcome_.fault_offset = offset;
    why_ = why;
    return false;
}

// For a reason R and failure lines A and B the result is R (the device prints A; B), with each
// line in quotes. Lines that outer readers print after the failure are included if they come
// before this call.
std::string PackageWalk::fault() const {
    std::string text = why_ + " (the device prints ";
    for (size_t i = fault_from_; i < printed_.size(); ++i) {
        text += (i == fault_from_ ? "" : "; ") + in_quotes(printed_[i]);
    }
    return text + ")";
}

// ---------------------------------------------------------------- reading

// The bytes that arrived of a little-endian field are its low bytes.
Field<uint16_t> PackageWalk::tag() {
    Field<uint16_t> field = read_u16();
    const uint8_t arrived[2] = {static_cast<uint8_t>(field.value),
                                static_cast<uint8_t>(field.value >> 8)};
    // Just the bytes that arrived are hashed; the zero padding of a cut field must not enter the
    // digest.
    hashed(arrived, field.count);
    at_ += field.count;
    return field;
}

Field<uint32_t> PackageWalk::word() {
    Field<uint32_t> field = read_u32();
    // Low byte first: 0x11223344 gives 0x44, 0x33, 0x22, 0x11. A field cut after 3 bytes hashes
    // and counts the first three.
    const uint8_t arrived[4] = {
        static_cast<uint8_t>(field.value), static_cast<uint8_t>(field.value >> 8),
        static_cast<uint8_t>(field.value >> 16), static_cast<uint8_t>(field.value >> 24)};
    hashed(arrived, field.count);
    at_ += field.count;
    return field;
}

size_t PackageWalk::bytes(void* buffer, size_t n) {
    const size_t got = read_bytes(buffer, n);
    // Hash and offset follow the count that arrived, not the count asked for, so at_ stays exact
    // after a short read.
    hashed(buffer, got);
    at_ += got;
    return got;
}

size_t PackageWalk::unsigned_bytes(void* buffer, size_t n) {
    const size_t got = read_bytes(buffer, n);
    // hashed() is not called here, so its clearing of signature_ and its feeding of all_ are done
    // separately; hash_ alone misses these bytes.
    if (got != 0) signature_.reset();
    if (all_ != nullptr) all_->add(buffer, got);
    at_ += got;
    return got;
}

std::optional<uint16_t> PackageWalk::tag_or_end(int depth) {
    const uint64_t offset = at_;
    Field<uint16_t> field = tag();
    // No byte at all is a quiet end; one byte is an end with a warning; two give a tag.
    if (field.count == 1) {
        outcome_.stray_byte = true;
        warn(offset, depth, "1 stray byte at the end, ignored by a device");
    }
    if (!field.whole()) return std::nullopt;
    return field.value;
}

bool PackageWalk::tag_needed(const std::string& ends_before, uint16_t* value) {
    const uint64_t offset = at_;
    Field<uint16_t> field = tag();
    if (!field.whole()) return fail(offset, MSG_WRONG_FORMAT, "cut off: " + ends_before);
    *value = field.value;
    return true;
}

bool PackageWalk::word_needed(const std::string& what, uint32_t* value) {
    // Kept from before the read, so the fault names the field's start. With 3 bytes there the text
    // ends in "has 3 of 4 bytes".
    const uint64_t offset = at_;
    Field<uint32_t> field = word();
    if (!field.whole()) {
        return fail(offset, MSG_WRONG_FORMAT,
                    "cut off: " + what + " has " + std::to_string(field.count) + " of 4 bytes");
    }
    *value = field.value;
    return true;
}

std::string PackageWalk::string_record(bool scrambled, bool* whole) {
    const Field<uint16_t> length = tag();
    const size_t got = bytes(text_.data(), length.value);
    if (scrambled) {
        descramble_string(reinterpret_cast<const uint8_t*>(text_.data()), text_.data(), got);
    }
    // Compares the text alone. A length with no bytes reads as 0 and counts as whole; a length cut
    // after a first byte of 5 asks for 5, gets none and does not.
    if (whole != nullptr) *whole = got == length.value;
    return std::string(text_.data(), got);
}

bool PackageWalk::section_head(uint64_t offset, uint16_t section_tag, const char* name,
                               uint32_t expected, uint32_t* length) {
    const std::string section = std::string(name) + " section";
    // For the other sections a cut length goes on to the magic read, which then finds no bytes and
    // fails there.
    if (section_tag == TAG_FLASH_SECTION) {
        if (!word_needed("the " + section + " length", length)) return false;
    } else {
        *length = word().value;
    }
    const uint64_t magic_offset = at_;
    Field<uint32_t> magic = word();
    if (!magic.whole()) {
        return fail(magic_offset, MSG_WRONG_FORMAT,
                    "cut off: the " + section + " magic has " + std::to_string(magic.count) +
                        " of 4 bytes");
    }
    if (magic.value != expected) {
        return fail(magic_offset, MSG_WRONG_FORMAT,
                    "wrong " + section + " magic " + hex32(magic.value) + " (expected " +
                        hex32(expected) + ")");
    }
    ListedRecord head = listed_record(section_tag == TAG_FLASH_SECTION ? RecordKind::flash_section
                                      : section_tag == TAG_WEB_SECTION ? RecordKind::web_section
                                                                       : RecordKind::file_section,
                                      offset, section_tag, 0);
    head.length = *length;
    head.magic = magic.value;
    line(head, section + ", length " + std::to_string(*length) + ", magic ok");
    return true;
}

void PackageWalk::check_length(uint64_t length_offset, uint32_t length, int depth,
                               const std::string& what) {
    // Bytes read since the end of the 4-byte field: with the field at 10 and at_ at 64 that is 50.
    // A mismatch warns and the walk goes on.
    const uint64_t holds = at_ - length_offset - 4;
    if (holds != length) {
        warn(length_offset, depth,
             what + " length field says " + std::to_string(length) + ", it holds " +
                 counted(holds, "byte"));
    }
}

// ---------------------------------------------------------------- RAM-disk

std::optional<std::string> PackageWalk::open_file(const std::string& name, uint64_t offset,
                                                  int depth) {
    const RamdiskModel::Opened opened = ramdisk_.open(name, offset);
    for (const std::string& dir : opened.new_directories) {
        warn(offset, depth,
             in_quotes(name) + " needs directory " + shown(std::string(EXTRACT_DIR) + "/" + dir) +
                 " on the device (sorvane-pack try --mkdir " + shown(dir) + ")");
    }
    // The failing verdicts leave their reason in open_why_ and share the empty return; the other
    // two return the model's path and do not touch it.
    switch (opened.verdict) {
        case RamdiskModel::Verdict::created:
            return opened.path;
        case RamdiskModel::Verdict::replaced:
            warn(offset, depth,
                 in_quotes(name) + " replaces " + shown(opened.path) + ", written at offset " +
                     std::to_string(opened.replaced_written_at));
            return opened.path;
        case RamdiskModel::Verdict::names_directory:
            open_why_ = "the name stands for a directory";
            break;
        case RamdiskModel::Verdict::component_is_file:
            open_why_ = shown(opened.clash) + " is a file, not a directory";
            break;
        case RamdiskModel::Verdict::needed_directory:
            open_why_ = shown(opened.clash) + " is a directory that an earlier name needed";
            break;
    }
    return std::nullopt;
}

bool PackageWalk::copy(uint32_t n, const std::string& path, uint64_t offset,
                       const std::string& what, Sums* sums) {
    PayloadDigest digest(ramdisk_.file(path).crc);
    uint64_t done = 0;
    uint64_t written = 0;  // the whole blocks the device writes
    while (done < n) {
        // The subtraction is done in 64 bits and the last read is the remainder: CHUNK + 10 bytes
        // are read as CHUNK, then 10.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(PayloadDigest::CHUNK, n - done));
        uint8_t* chunk = digest.buffer();
        const size_t got = bytes(chunk, want);
        // Bytes of an unfinished block are dropped only where the input is cut, so `written` and
        // `done` differ in that case alone.
        const size_t whole = got == want ? got : got / COPY_BLOCK_SIZE * COPY_BLOCK_SIZE;
        digest.add(whole);
        // The chunk stays readable until the next buffer().
        ramdisk_.deliver(path, chunk, whole);
        written += whole;
        done += got;
        if (got < want) {
            // Records the delivered blocks before the failure returns; *sums is left untouched on
            // this path.
            ramdisk_.appended(path, written, digest.crc());
            return fail(offset, MSG_READ_FAIL,
                        "cut off: " + what + " says " + counted(n, "byte") + ", only " +
                            std::to_string(done) + " arrived");
        }
    }
    ramdisk_.appended(path, written, digest.crc());
    // Read after appended(), which has just been given the new CRC.
    sums->crc = ramdisk_.file(path).crc;
    sums->sum = digest.sum();
    return true;
}

}  // namespace sorvane::pack
