/*
 * Walks a firmware package from its first byte to its end, or to the first point where a device
 * would fail, and builds a ListOutcome of records, warnings, device output and output files.
 * list_package() points the shared stream at the input and runs one Lister, whose package() looks
 * at the magic and goes either straight to an image list or through sections, which in turn read
 * records and payloads. The readers move one running offset, from which record positions and
 * length checks are worked out. A failure stores its fault in the outcome and throws Stop, which
 * run() catches, so what was gathered before it is still returned.
 */
#include "pack/lister.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "pack/crc.h"
#include "pack/payload_digest.h"
#include "pack/rules.h"
#include "pack/text.h"
#include "package/sections.h"
#include "package/stream.h"

// The lister follows the device's readers step by step (package/*.cpp): the
// same reads in the same order, through the same stream primitives, so the
// stream stands where the device's would at every step, and the same
// decisions at every step. Where the device prints a line, the lister adds it
// to the device's output; where the device opens or writes a file, the
// lister does so on a model of the RAM-disk that keeps each file's size and
// CRC-32. The device stops at its first failure, and so does the lister.

namespace sorvane::pack {

namespace {

// The device has failed: its line is in the output, the fault is recorded.
struct Stop {};

// A record of `kind` at `offset`, with `tag` (if any), at `depth`.
ListedRecord record(RecordKind kind, uint64_t offset, std::optional<uint16_t> tag, int depth) {
    // Fields that depend on the kind, such as size, stored or output, keep their defaults here.
    // The caller fills them in before it hands the record to line(), which moves it away.
    ListedRecord r;
    r.kind = kind;
    r.offset = offset;
    r.tag = tag;
    r.depth = depth;
    return r;
}

// A file in the model of the RAM-disk.
struct ModelFile {
    uint64_t size = 0;
    // The CRC is a running value: append() and copy() both carry on from it, so a file written in
    // several pieces ends with the CRC of the whole. It goes back to 0 when open_file() truncates
    // the file.
    uint32_t crc = 0;
    uint64_t written_at = 0;  // offset of the record that wrote it
};

// One Lister serves one run: the offset, the version buffer, the device output and the file model
// are never reset, so a second package needs a new object. The outcome belongs to the caller and
// is only borrowed through outcome_, which run() must set before anything can be recorded.
class Lister {
  public:
    explicit Lister(std::FILE* out) : out_(out), text_(MAX_STRING_RECORD + 1) {}

    // Acceptance is decided only by whether package() returns or throws Stop. The copying below
    // stands after the try block so that a refused package still reports the device output, files
    // and directories it had reached. Other exceptions are not caught here.
    void run(ListOutcome& outcome) {
        outcome_ = &outcome;
        try {
            package();
            outcome.accepted = true;
        } catch (const Stop&) {
            outcome.accepted = false;
        }
        outcome.device_output = device_output_;
        // The map and the set are ordered, so files and directories come out sorted by name, not
        // in the order in which the package wrote them.
        for (const auto& [name, file] : files_)
            outcome.files.push_back({name, file.size, file.crc});
        outcome.directories.assign(needed_.begin(), needed_.end());
        if (version_[0] != '\0') outcome.firmware_version = std::string(version_);
    }

  private:
    // ------------------------------------------------------------ output

    // The listing line of a section or record, which joins the records.
    void line(ListedRecord r, const std::string& text) {
        // The listing must come before the push, because the record is moved from there and its
        // tag and depth are read here.
        listing(r.offset, r.tag, r.depth, text);
        outcome_->records.push_back(std::move(r));
    }

    // One listing line: offset, tag (if any), indented text.
    void listing(uint64_t offset, std::optional<uint16_t> tag, int depth, const std::string& text) {
        // Without an output stream the text is dropped, but records and warnings are still
        // collected by the callers.
        if (out_ == nullptr) return;
        // Six characters of tag and a NUL fit in the 8 bytes. A missing tag leaves an empty string
        // that the format pads to the same width, so the text column stays aligned. Depth is
        // indented by two spaces a level: depth 3 gives six.
        char tag_text[8] = "";
        if (tag) std::snprintf(tag_text, sizeof tag_text, "0x%04x", *tag);
        std::fprintf(out_, "%10" PRIu64 "  %-6s  %*s%s\n", offset, tag_text, depth * 2, "",
                     text.c_str());
    }

    // A warning never stops the run or changes the verdict. It is kept apart from the records and
    // shown at the point in the listing where it arose.
    void warn(uint64_t offset, int depth, const std::string& text) {
        outcome_->warnings.push_back({offset, text});
        listing(offset, {}, depth, "warning: " + text);
    }

    // What the device prints.
    void print(const std::string& text) { device_output_ += text; }
    void print_line(const char* text) { device_output_ += std::string(text) + "\n"; }

    // The device fails here with `device_line`; `why` says what it met.
    [[noreturn]] void fail(uint64_t offset, const char* device_line, const std::string& why) {
        // The device's line is added before stop() throws, so it is the last output of this step.
        // image_list() may still add a component's failure line while the exception passes
        // through. Where the device's text is formatted and not a fixed line, callers use print()
        // and then stop() instead.
        print_line(device_line);
        stop(offset, why + " (the device prints \"" + device_line + "\")");
    }

    // Sets the fault and leaves all nested readers at once. As it never returns, callers can use
    // the value they have just checked without an else branch.
    [[noreturn]] void stop(uint64_t offset, const std::string& why) {
        outcome_->fault_offset = offset;
        outcome_->fault = why;
        throw Stop{};
    }

    // ------------------------------------------------------------ reading

    Field<uint16_t> tag() {
        // The offset moves by the bytes that arrived, not by the two asked for, so after a short
        // read it still equals the number of bytes consumed. The other readers keep the same rule,
        // and the end-of-package size and the length checks rest on it.
        Field<uint16_t> field = read_u16();
        at_ += field.count;
        return field;
    }

    // Leaves judging a short read to the caller, since the device treats a cut word differently
    // from place to place. word_needed() is the variant for places where it is a format failure.
    Field<uint32_t> word() {
        Field<uint32_t> field = read_u32();
        at_ += field.count;
        return field;
    }

    // A tag read where the end of the input ends the structure: one byte
    // alone ends it too, and is worth a warning.
    std::optional<uint16_t> tag_or_end(int depth) {
        // Taken before the read so that the warning points at the stray byte itself and not behind
        // it. No bytes and one byte both return nothing, and the caller ends its loop in either
        // case.
        const uint64_t offset = at_;
        Field<uint16_t> field = tag();
        if (field.count == 1) warn(offset, depth, "1 stray byte at the end, ignored by a device");
        if (!field.whole()) return std::nullopt;
        return field.value;
    }

    // A tag where the input must go on.
    uint16_t tag_needed(const std::string& ends_before) {
        // The fault is placed where the tag should have begun, even if one byte of it arrived.
        const uint64_t offset = at_;
        Field<uint16_t> field = tag();
        if (!field.whole()) fail(offset, MSG_WRONG_FORMAT, "cut off: " + ends_before);
        return field.value;
    }

    // A u32 that the device checks for a short read.
    uint32_t word_needed(const std::string& what) {
        const uint64_t offset = at_;
        Field<uint32_t> field = word();
        if (!field.whole()) {
            fail(offset, MSG_WRONG_FORMAT,
                 "cut off: " + what + " has " + std::to_string(field.count) + " of 4 bytes");
        }
        return field.value;
    }

    // A string record as the device reads it (package/stream.h): a u16
    // length, of which a missing byte counts as 0, and as much of the text
    // as arrives. Returns that text, descrambled when asked; *whole tells
    // whether all of it arrived.
    std::string string_record(bool scrambled, bool* whole = nullptr) {
        // Worked example: a length of 10 with only 6 bytes left gives got = 6, moves the offset by
        // 2 + 6 = 8, returns 6 characters and sets *whole to false. Callers that don't pass
        // `whole` notice the cut at their next read, which finds the end of the input.
        const Field<uint16_t> length = tag();
        const size_t got = read_bytes(text_.data(), length.value);
        at_ += got;
        if (scrambled) {
            // Descrambling is done in place on the bytes that arrived, and only on those, as the
            // rest of the buffer may hold text from an earlier record.
            descramble_string(reinterpret_cast<const uint8_t*>(text_.data()), text_.data(), got);
        }
        if (whole != nullptr) *whole = got == length.value;
        // The copy matters: text_ is reused by the next string record, while callers keep the
        // returned text in records and names. The length is passed explicitly, so NUL bytes inside
        // the text survive; cutting at a NUL is left to the callers.
        return std::string(text_.data(), got);
    }

    // ------------------------------------------------------------ RAM-disk

    // Opens (creates or truncates) a file of the RAM-disk as fopen would;
    // returns its model path, or nothing where the device's open fails.
    std::optional<std::string> open_file(const std::string& name, uint64_t offset, int depth) {
        // The model is keyed by the normalized path, so two spellings that normalize alike are one
        // file. The last part is taken from the raw name, because a final slash or dot matters to
        // an open: for "a/" the slash is at 1 and the rest is empty, and for "a/." it is ".", so
        // both are refused.
        const std::string path = normalize_name(name);
        const size_t slash = name.rfind('/');
        const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
        if (path.empty() || last.empty() || last == ".") {
            open_why_ = "the name stands for a directory";
            return std::nullopt;
        }
        // A parent that is already a file makes the open fail. A parent not met before is recorded
        // and warned about once, and the open then goes on as if the directory were there. Parents
        // recorded before a later failure stay recorded.
        for (const std::string& dir : directories_needed(path)) {
            if (files_.count(dir) != 0) {
                open_why_ = dir + " is a file, not a directory";
                return std::nullopt;
            }
            if (dirs_.insert(dir).second) {
                needed_.insert(dir);
                warn(offset, depth,
                     in_quotes(name) + " needs directory " + EXTRACT_DIR + "/" + dir +
                         " on the device (sorvane-pack try --mkdir " + dir + ")");
            }
        }
        // The reverse clash: after a name such as "a/b" has called for directory "a", a file
        // called "a" can no longer be created.
        if (dirs_.count(path) != 0) {
            open_why_ = path + " is a directory that an earlier name needed";
            return std::nullopt;
        }
        // Must be looked up before the assignment below, which overwrites the earlier offset that
        // the warning quotes.
        auto known = files_.find(path);
        if (known != files_.end()) {
            warn(offset, depth,
                 in_quotes(name) + " replaces " + path + ", written at offset " +
                     std::to_string(known->second.written_at));
        }
        // Creating and truncating are the same here: size and CRC start at 0 again, whatever the
        // file held. The offset is kept for a later replacement warning.
        files_[path] = ModelFile{0, 0, offset};
        return path;
    }

    void append(const std::string& path, const uint8_t* data, size_t n) {
        // The caller must have opened the path first; indexing would otherwise create an entry
        // quietly, with no write offset and no directory checks.
        ModelFile& file = files_[path];
        file.size += n;
        file.crc = host_crc32(file.crc, data, n);
    }

    // The device's block copy of a counted payload of n bytes into `path`.
    // Returns the CRC-32 of `path` after the copy, which is the payload's
    // own where the file was empty before (every payload's but the flash
    // image's, whose first word goes in first), and the payload's byte sum;
    // one pass over the bytes gives both. A cut payload fails with "read
    // fail", leaving the whole blocks before the cut in the file. Payloads
    // are read PayloadDigest::CHUNK bytes at a time, a whole number of the
    // device's blocks, so the blocks before a cut are the device's.
    struct Sums {
        uint32_t crc = 0;
        uint32_t sum = 0;
    };
    // The count is what the package claims and may be far more than what is left, so nothing is
    // allocated from it. Memory use stays at the digest's buffer, and a false count ends at the
    // first short read. A count of 0 reads nothing and leaves the file's size as it was.
    Sums copy(uint32_t n, const std::string& path, uint64_t offset, const std::string& what) {
        ModelFile& file = files_[path];
        // Seeded with the file's CRC so far, so the result covers the bytes already in it. The
        // byte sum has no such seed and covers only this copy, which is why plain_image() adds the
        // first four bytes to it afterwards.
        PayloadDigest digest(file.crc);
        uint64_t done = 0;
        while (done < n) {
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>(PayloadDigest::CHUNK, n - done));
            uint8_t* const block = digest.buffer();
            const size_t got = read_bytes(block, want);
            at_ += got;
            // A full read counts entirely, even when the last chunk is not a multiple of the block
            // size. A short read is rounded down: with a block size of B, getting 2B + 5 bytes
            // credits 2B to the file, though the stream has moved on by all of them.
            const size_t whole = got == want ? got : got / COPY_BLOCK_SIZE * COPY_BLOCK_SIZE;
            digest.add(whole);
            file.size += whole;
            done += got;
            if (got < want) {
                // Stored before fail() throws, or the partial file would be reported with its new
                // size and its old CRC.
                file.crc = digest.crc();
                fail(offset, MSG_READ_FAIL,
                     "cut off: " + what + " says " + std::to_string(n) + " bytes, only " +
                         std::to_string(done) + " arrived");
            }
        }
        file.crc = digest.crc();
        return {file.crc, digest.sum()};
    }

    // ------------------------------------------------------------ package

    void package() {
        // The image-list magic is tested first, then a short read, then the sectioned magic, so
        // the outcome's kind is set only once a magic has been recognized. A bare image list
        // returns early and never reaches the version gate.
        Field<uint32_t> magic = word();
        if (magic.whole() && magic.value == IMAGE_LIST_MAGIC) {
            outcome_->kind = PackageKind::image_list;
            ListedRecord head = record(RecordKind::package, 0, {}, 0);
            head.magic = magic.value;
            line(head, "package magic " + hex32(magic.value) + ": bare image list");
            image_list(false, 0);
            ListedRecord end = record(RecordKind::end, at_, {}, 0);
            end.size = at_;
            line(end, "end of package, " + std::to_string(at_) + " bytes");
            return;
        }
        if (!magic.whole()) {
            fail(0, MSG_WRONG_FORMAT,
                 magic.none() ? "empty input: no package magic"
                              : "cut off: the package magic has " + std::to_string(magic.count) +
                                    " of 4 bytes");
        }
        if (magic.value != PKG_MAGIC) {
            fail(0, MSG_WRONG_FORMAT,
                 "wrong package magic " + hex32(magic.value) +
                     " (a sectioned package begins with " + hex32(PKG_MAGIC) +
                     ", an image list with " + hex32(IMAGE_LIST_MAGIC) + ")");
        }
        outcome_->kind = PackageKind::sectioned;
        ListedRecord head = record(RecordKind::package, 0, {}, 0);
        head.magic = magic.value;
        line(head, "package magic " + hex32(magic.value) + ": sectioned package");

        // Sections may come in any order and number, with one limit: file_section() reads until
        // the input ends, so nothing can follow it. The next tag_or_end() then finds the end and
        // leaves the loop.
        int count = 0;
        for (;;) {
            const uint64_t offset = at_;
            std::optional<uint16_t> section = tag_or_end(0);
            if (!section) break;
            ++count;
            if (*section == TAG_FLASH_SECTION) {
                flash_section(offset);
            } else if (*section == TAG_WEB_SECTION) {
                web_section(offset);
            } else if (*section == TAG_FILE_SECTION) {
                file_section(offset);
            } else {
                fail(offset, MSG_WRONG_FORMAT, "unknown section tag " + hex16(*section));
            }
        }
        std::string end = "end of package, " + std::to_string(at_) + " bytes, " +
                          std::to_string(count) + (count == 1 ? " section" : " sections");
        if (version_[0] != '\0') end += ", firmware version " + in_quotes(version_);
        ListedRecord last = record(RecordKind::end, at_, {}, 0);
        last.size = at_;
        line(last, end);
        // The gate comes last, after the end record, so a package refused here still has its full
        // listing and all its modelled files, although the outcome is not accepted.
        version_gate();
    }

    // The gate on a device that runs the package's own firmware version.
    void version_gate() {
        // version_ holds the text of the last firmware version record read, or nothing if no such
        // record came or its text was empty. Both of those lead to the refusal below.
        const std::string version = version_;
        if (version.empty()) {
            char text[64];
            std::snprintf(text, sizeof text, FMT_INVALID_FIRMWARE, "");
            print(text);
            stop(at_, "no firmware version: a device refuses a sectioned package without one");
        }
        // The package's own version is passed on both sides, the first time with a newline at its
        // end. A refusal even then means that the version text itself cannot pass, so the fault
        // points at its record and not at the end of the package.
        const std::optional<std::string> refusal = gate_refusal(version + "\n", version);
        if (refusal) {
            print(*refusal);
            std::string shown = *refusal;
            while (!shown.empty() && shown.back() == '\n') shown.pop_back();
            // The device's text may span lines, but the fault is one sentence: final newlines are
            // dropped and inner ones become spaces, so "A\nB\n" is quoted as "A B". The device
            // output above keeps the original form.
            for (char& c : shown) c = c == '\n' ? ' ' : c;
            stop(version_offset_, "firmware version " + in_quotes(version) +
                                      ": even a device that has it installed refuses it (\"" +
                                      shown + "\")");
        }
    }

    void check_length(uint64_t length_offset, uint32_t length, int depth, const std::string& what) {
        // The length counts what follows its own 4 bytes. With the field at offset 2 and the
        // reader now at 106, the structure holds 106 - 2 - 4 = 100 bytes. Callers come here only
        // after the whole field was read, so the subtraction cannot go below zero. A mismatch is
        // only a warning, because reading follows the records and not this length.
        const uint64_t holds = at_ - length_offset - 4;
        if (holds != length) {
            warn(length_offset, depth,
                 what + " length field says " + std::to_string(length) + ", it holds " +
                     std::to_string(holds) + " bytes");
        }
    }

    // ------------------------------------------------------------ flash

    void version_record(uint64_t offset, uint16_t record, char* buffer, const char* what) {
        // `buffer` must have room for MAX_VERSION_TEXT characters and a NUL. The problem checks
        // below look at the full text from the package, while the buffer and the device's printed
        // line use only the kept part.
        const std::string text = string_record(true);
        // The device keeps the first 31 bytes that arrived, up to a NUL.
        const std::string kept = std::string(text.substr(0, MAX_VERSION_TEXT).c_str());
        std::memcpy(buffer, kept.c_str(), kept.size() + 1);
        std::string shown = std::string(what) + " " + in_quotes(text);
        if (kept != text) shown += " (a device keeps " + in_quotes(kept) + ")";
        // The parameter `record` hides the helper function of the same name, so the helper has to
        // be called by its qualified name. The same holds in other loops below that name their tag
        // `record`.
        ListedRecord r =
            sorvane::pack::record(record == REC_FIRMWARE_VERSION ? RecordKind::firmware_version
                                                                 : RecordKind::script_version,
                                  offset, record, 1);
        r.text = text;
        if (kept != text) r.kept = kept;
        line(r, shown);
        const std::vector<std::string> problems = record == REC_FIRMWARE_VERSION
                                                      ? firmware_version_problems(text)
                                                      : script_version_problems(text);
        for (const std::string& problem : problems) {
            warn(offset, 2, std::string(what) + " " + in_quotes(text) + " " + problem);
        }
    }

    void flash_section(uint64_t offset) {
        const uint64_t length_offset = at_;
        const uint32_t length =
            section_head(offset, TAG_FLASH_SECTION, "flash", FLASH_SECTION_MAGIC);
        // The file is opened before the header records are read, so a section that fails later
        // still leaves an empty flash image in the model, in place of one from an earlier flash
        // section.
        const std::optional<std::string> flash = open_file(FLASH_IMAGE_NAME, offset, 1);
        if (!flash) fail(offset, MSG_OPEN_OUTPUT_FAIL, "flash.bin cannot be created");

        uint64_t record_offset = 0;
        // Version records may repeat and come in either order until the image record ends the
        // loop. A later firmware version overwrites the earlier one, and its offset with it. A
        // script version is printed but kept only for the record.
        for (;;) {
            record_offset = at_;
            const uint16_t record = tag_needed("the flash section ends before its image record");
            if (record == REC_IMAGE_DATA) break;
            if (record == REC_FIRMWARE_VERSION) {
                version_record(record_offset, record, version_, "firmware version");
                version_offset_ = record_offset;
                print(format_text(FMT_FIRMWARE_VERSION, version_));
            } else if (record == REC_SCRIPT_VERSION) {
                char script[VERSION_BUFFER_SIZE];
                version_record(record_offset, record, script, "support script version");
                print(format_text(FMT_SCRIPT_VERSION, script));
            } else {
                fail(record_offset, MSG_WRONG_FORMAT,
                     "unknown flash header record tag " + hex16(record));
            }
        }
        const uint64_t size_offset = at_;
        const uint32_t size = word_needed("the image size");
        char size_text[64];
        // The size goes to the format as a signed int, so 4294967295 becomes -1 in the device's
        // line, while the record and the listing keep the unsigned value. It is printed before the
        // next word is read, so an input cut there still shows the size line.
        std::snprintf(size_text, sizeof size_text, FMT_IMAGE_SIZE, static_cast<int>(size));
        print(size_text);
        const uint32_t skipped = word_needed("the skipped word");
        ListedRecord image = record(RecordKind::image_record, record_offset, REC_IMAGE_DATA, 1);
        image.size = size;
        image.word = skipped;
        line(image,
             "image record, size " + std::to_string(size) + ", skipped word " + hex32(skipped));

        const uint64_t image_offset = at_;
        // These four bytes decide between an image list and a plain image, and the stream is not
        // rewound. They therefore have to be passed on to plain_image(), which puts them into the
        // file and into the checksum itself.
        uint8_t head[4];
        const size_t got = read_bytes(head, sizeof head);
        at_ += got;
        if (got < sizeof head) {
            fail(image_offset, MSG_READ_FAIL,
                 "cut off: the image's first 4 bytes, only " + std::to_string(got) + " arrived");
        }
        const uint32_t first = load_u32(head);
        if (first == IMAGE_LIST_MAGIC) {
            ListedRecord list = record(RecordKind::image_list, image_offset, {}, 2);
            list.magic = first;
            line(list, "embedded image list, magic " + hex32(first));
            // The list's magic is already consumed, so image_list() starts at the first image tag.
            // This branch writes nothing to flash.bin; the components go to their own files.
            image_list(true, 3);
            // The magic counts as part of the image: a list that starts at offset 60 and ends at
            // 1060 should have a size field of 1000.
            const uint64_t holds = at_ - image_offset;
            if (holds != size) {
                warn(size_offset, 1,
                     "image size field says " + std::to_string(size) + ", the image list holds " +
                         std::to_string(holds) + " bytes");
            }
        } else {
            plain_image(*flash, size, size_offset, image_offset, head);
        }
        check_length(length_offset, length, 1, "flash section");
    }

    void plain_image(const std::string& flash, uint32_t size, uint64_t size_offset,
                     uint64_t image_offset, const uint8_t (&head)[4]) {
        if (size < 4) {
            warn(size_offset, 2,
                 "image size " + std::to_string(size) +
                     " is below the 4 bytes a device reads first: it copies to the end of the "
                     "input");
        }
        // The first 4 bytes reach flash.bin whatever follows.
        append(flash, head, sizeof head);
        // The subtraction is unsigned on purpose. A size of 1000 leaves 996 bytes to copy after
        // the first four, but a size of 2 wraps to 4294967294, which makes the copy run on until
        // the input is exhausted, as the warning above says.
        Sums sums = copy(size - 4u, flash, image_offset, "the image size");
        // Both parts are added modulo 2^32, so the order does not matter and the total can be
        // compared with the stored 32-bit word.
        sums.sum += host_byte_sum(head, sizeof head);
        ListedRecord data = record(RecordKind::image_data, image_offset, {}, 2);
        data.size = size;
        line(data, "image data, " + std::to_string(size) + " bytes");

        const uint64_t checksum_offset = at_;
        uint8_t word_bytes[4];
        size_t got = read_bytes(word_bytes, sizeof word_bytes);
        at_ += got;
        if (got < sizeof word_bytes) {
            fail(checksum_offset, MSG_READ_FAIL,
                 "cut off: the image checksum has " + std::to_string(got) + " of 4 bytes");
        }
        // The checksum word belongs to the file and is written before it is compared, so a
        // mismatch leaves it in the model. Together with the trailing word it makes an image of
        // size 1000 a file of 1008 bytes.
        append(flash, word_bytes, sizeof word_bytes);
        const uint32_t checksum = load_u32(word_bytes);
        ListedRecord sum = record(RecordKind::checksum, checksum_offset, {}, 2);
        sum.stored = checksum;
        sum.computed = sums.sum;
        if (checksum != sums.sum) {
            // The record is listed before fail() throws, so a mismatch appears among the records
            // with both values as well as in the fault.
            line(sum, "checksum " + hex32(checksum) + ": checksum MISMATCH (stored " +
                          hex32(checksum) + ", computed " + hex32(sums.sum) + ")");
            fail(checksum_offset, MSG_CHECKSUM_FAIL,
                 "flash image checksum MISMATCH (stored " + hex32(checksum) + ", computed " +
                     hex32(sums.sum) + ")");
        }
        line(sum, "checksum " + hex32(checksum) + ": checksum ok");

        const uint64_t trailing_offset = at_;
        got = read_bytes(word_bytes, sizeof word_bytes);
        at_ += got;
        if (got < sizeof word_bytes) {
            fail(trailing_offset, MSG_READ_FAIL,
                 "cut off: the trailing word has " + std::to_string(got) + " of 4 bytes");
        }
        append(flash, word_bytes, sizeof word_bytes);
        const ModelFile& file = files_[flash];
        ListedRecord trailing = record(RecordKind::trailing_word, trailing_offset, {}, 2);
        trailing.word = load_u32(word_bytes);
        trailing.output = FLASH_IMAGE_NAME;
        // This is the size of the finished file and not of the word, because this record is where
        // the flash image's final size and CRC are reported.
        trailing.size = file.size;
        trailing.crc32 = file.crc;
        line(trailing, "trailing word " + hex32(load_u32(word_bytes)) + " -> " + FLASH_IMAGE_NAME +
                           ", " + std::to_string(file.size) + " bytes, crc32 " + hex32(file.crc));
    }

    static std::string format_text(const char* format, const char* text) {
        // Enough for a format with a single plain %s, whose two characters are replaced by the
        // text. For "v=%s\n" and "1.2" the buffer is 5 + 3 + 1 = 9 bytes and the result 6 long;
        // the resize then drops the unused rest.
        std::string out(std::strlen(format) + std::strlen(text) + 1, '\0');
        int n = std::snprintf(out.data(), out.size(), format, text);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    // A section's length and magic. Only the flash section's length must
    // arrive whole; for the others a cut length shows as a wrong magic.
    uint32_t section_head(uint64_t offset, uint16_t section_tag, const char* name,
                          uint32_t expected) {
        const std::string section = std::string(name) + " section";
        // The length is only returned, for check_length() at the end of the section; nothing is
        // skipped or bounded by it.
        const uint32_t length = section_tag == TAG_FLASH_SECTION
                                    ? word_needed("the " + section + " length")
                                    : word().value;
        const uint64_t magic_offset = at_;
        Field<uint32_t> magic = word();
        if (!magic.whole()) {
            fail(magic_offset, MSG_WRONG_FORMAT,
                 "cut off: the " + section + " magic has " + std::to_string(magic.count) +
                     " of 4 bytes");
        }
        if (magic.value != expected) {
            fail(magic_offset, MSG_WRONG_FORMAT,
                 "wrong " + section + " magic " + hex32(magic.value) + " (expected " +
                     hex32(expected) + ")");
        }
        ListedRecord head = record(section_tag == TAG_FLASH_SECTION ? RecordKind::flash_section
                                   : section_tag == TAG_WEB_SECTION ? RecordKind::web_section
                                                                    : RecordKind::file_section,
                                   offset, section_tag, 0);
        head.length = length;
        head.magic = magic.value;
        line(head, section + ", length " + std::to_string(length) + ", magic ok");
        return length;
    }

    // ------------------------------------------------------------ image list

    void image_list(bool embedded, int depth) {
        // A bare list ends with the input. An embedded one also ends right after its jffs2 image,
        // because the next tag then belongs to the package's section loop; reading on would take a
        // section tag for an image tag.
        for (;;) {
            const uint64_t offset = at_;
            std::optional<uint16_t> image = tag_or_end(depth);
            if (!image) return;
            const ComponentSpec* row = find_component(*image);
            if (row == nullptr) {
                fail(offset, MSG_WRONG_FORMAT,
                     hex16(*image) + " is not an image tag" +
                         (embedded ? std::string(" (an image list inside a flash section ends at "
                                                 "its jffs2 image)")
                                   : std::string()));
            }
            // A failure inside a component gives two device lines: its own, added before the
            // throw, and then the component's failure line. The bare rethrow leaves the fault as
            // first recorded. An unknown image tag fails outside this block and gets no second
            // line.
            try {
                component(offset, *row, depth);
            } catch (const Stop&) {
                print_line(row->failure_line);
                throw;
            }
            if (row->tag == TAG_JFFS2 && embedded) return;
        }
    }

    void component(uint64_t offset, const ComponentSpec& row, int depth) {
        const std::string kind = row.name;
        const uint64_t length_offset = at_;
        const uint32_t length = word_needed("the " + kind + " image length");
        // Opened after the length and before the magic is judged, so an image with a wrong magic
        // still leaves an empty output file behind.
        const std::optional<std::string> out = open_file(row.output_name, offset, depth + 1);
        if (!out)
            fail(offset, MSG_OPEN_OUTPUT_FAIL, std::string(row.output_name) + " cannot be created");
        const uint64_t magic_offset = at_;
        Field<uint32_t> magic = word();
        // Wholeness is tested as well as the value, so a cut word is refused whatever its bytes
        // came to. The device's line is formatted with the value found, hence print() and stop()
        // in place of fail().
        if (magic.value != row.magic || !magic.whole()) {
            char text[64];
            std::snprintf(text, sizeof text, FMT_WRONG_MAGIC, magic.value);
            print(text);
            stop(magic_offset, "wrong " + kind + " image magic " + hex32(magic.value) +
                                   (magic.whole() ? "" : " (cut off)") + " (expected " +
                                   hex32(row.magic) + ")");
        }
        ListedRecord image = record(RecordKind::image, offset, row.tag, depth);
        image.component = kind;
        image.length = length;
        image.magic = magic.value;
        line(image, kind + " image, length " + std::to_string(length) + ", magic ok");
        uint64_t record_offset = 0;
        for (;;) {
            record_offset = at_;
            const uint16_t record =
                tag_needed("the " + kind + " image ends before its payload record");
            if (record == REC_IMAGE_DATA) break;
            // Each component allows one tag for its string records, taken from its table row. A
            // string tag that belongs to another component is refused like an unknown one.
            if (record != row.string_tag) {
                fail(record_offset, MSG_WRONG_FORMAT,
                     "record tag " + hex16(record) + " is not allowed in a " + kind +
                         " image (its string records use " + hex16(row.string_tag) + ")");
            }
            const std::string text = string_record(true);
            ListedRecord string =
                sorvane::pack::record(RecordKind::image_string, record_offset, record, depth + 1);
            string.text = text;
            line(string, "string " + in_quotes(text));
        }
        const uint32_t size = word_needed("the " + kind + " payload size");
        // The output file was emptied above and nothing was written to it since, so the CRC
        // returned here is that of the payload alone and can be compared with the stored one.
        const Sums sums = copy(size, *out, record_offset, "the " + kind + " payload size");
        ListedRecord payload =
            record(RecordKind::payload, record_offset, REC_IMAGE_DATA, depth + 1);
        payload.size = size;
        payload.output = row.output_name;
        line(payload, "payload, " + std::to_string(size) + " bytes -> " + row.output_name);

        const uint64_t crc_offset = at_;
        Field<uint32_t> stored = word();
        if (!stored.whole()) {
            fail(crc_offset, MSG_READ_FAIL,
                 "cut off: the " + kind + " CRC has " + std::to_string(stored.count) +
                     " of 4 bytes");
        }
        const std::optional<std::string> crc_file = open_file(row.crc_name, crc_offset, depth + 1);
        if (!crc_file)
            fail(crc_offset, MSG_OPEN_CRC_FAIL, std::string(row.crc_name) + " cannot be created");
        char crc_text[16];
        const int n = std::snprintf(crc_text, sizeof crc_text, FMT_CRC_TEXT,
                                    static_cast<unsigned>(stored.value));
        // The CRC file holds the stored value as text, not the computed one, and is written before
        // the comparison. After a mismatch both the payload file and its CRC file are therefore in
        // the model.
        append(*crc_file, reinterpret_cast<const uint8_t*>(crc_text), static_cast<size_t>(n));
        ListedRecord crc = record(RecordKind::crc, crc_offset, {}, depth + 1);
        crc.stored = stored.value;
        crc.computed = sums.crc;
        crc.output = row.crc_name;
        if (stored.value != sums.crc) {
            line(crc, "crc " + hex32(stored.value) + ": crc MISMATCH (stored " +
                          hex32(stored.value) + ", computed " + hex32(sums.crc) + ")");
            fail(crc_offset, MSG_CRC_FAIL,
                 kind + " image crc MISMATCH (stored " + hex32(stored.value) + ", computed " +
                     hex32(sums.crc) + ")");
        }
        line(crc, "crc " + hex32(stored.value) + ": crc ok -> " + row.crc_name);
        // Only the jffs2 image has a trailer. It goes to no file, but must be consumed here so
        // that the next tag is read from the right place and the length check below counts it.
        if (row.tag == TAG_JFFS2) {
            const uint64_t trailer_offset = at_;
            const size_t got = skip_bytes(JFFS2_TRAILER_SIZE);
            at_ += got;
            ListedRecord trailer = record(RecordKind::trailer, trailer_offset, {}, depth + 1);
            trailer.size = got;
            line(trailer, "trailer, " + std::to_string(got) + " bytes");
            if (got < JFFS2_TRAILER_SIZE) {
                warn(trailer_offset, depth + 1,
                     "the jffs2 trailer has " + std::to_string(got) + " of " +
                         std::to_string(JFFS2_TRAILER_SIZE) +
                         " bytes; a device skips what there is");
            }
        }
        check_length(length_offset, length, depth + 1, kind + " image");
    }

    // ------------------------------------------------------------ web

    void web_section(uint64_t offset) {
        const uint64_t length_offset = at_;
        const uint32_t length = section_head(offset, TAG_WEB_SECTION, "web", WEB_SECTION_MAGIC);
        uint64_t record_offset = 0;
        for (;;) {
            record_offset = at_;
            const uint16_t record = tag_needed("the web section ends before its archive");
            if (record == TAG_CONTENT_DATA) break;
            // Any tag other than the archive's is taken for a string record, with no list of
            // allowed ones. Its text is not descrambled, and the record keeps only its length.
            const std::string text = string_record(false);
            ListedRecord string =
                sorvane::pack::record(RecordKind::web_string, record_offset, record, 1);
            string.size = text.size();
            line(string, "string record, " + std::to_string(text.size()) +
                             " bytes (passed over by a device)");
        }
        const uint32_t size = word_needed("the web archive size");
        // The archive is opened only once its size has been read, so an input cut in the size
        // field leaves no archive in the model.
        const std::optional<std::string> out = open_file(WEB_ARCHIVE_NAME, record_offset, 1);
        if (!out) fail(record_offset, MSG_OPEN_OUTPUT_FAIL, "www.tar.gz cannot be created");
        const Sums sums = copy(size, *out, record_offset, "the web archive size");
        ListedRecord archive = record(RecordKind::archive, record_offset, TAG_CONTENT_DATA, 1);
        archive.size = size;
        archive.crc32 = sums.crc;
        archive.output = WEB_ARCHIVE_NAME;
        line(archive, "archive, " + std::to_string(size) + " bytes, crc32 " + hex32(sums.crc) +
                          " -> " + WEB_ARCHIVE_NAME);
        check_length(length_offset, length, 1, "web section");
    }

    // ------------------------------------------------------------ files

    void file_section(uint64_t offset) {
        const uint64_t length_offset = at_;
        const uint32_t length = section_head(offset, TAG_FILE_SECTION, "file", FILE_SECTION_MAGIC);
        // The name waiting for its content. A name record sets it and a content record uses it up,
        // so each content needs a name of its own. If the input ends while one is waiting, the
        // package fails at that name's offset.
        std::optional<std::string> name;
        uint64_t name_offset = 0;
        // Lives for this one section and collects its names in order, so that file_name() can
        // report a name that clashes with an earlier one.
        NameSet names;
        for (;;) {
            const uint64_t record_offset = at_;
            std::optional<uint16_t> record = tag_or_end(1);
            if (!record) {
                if (name) {
                    fail(name_offset, MSG_WRONG_FORMAT,
                         "cut off: file name " + in_quotes(*name) + " has no content record");
                }
                break;
            }
            if (*record == REC_FILE_NAME) {
                if (name) {
                    warn(name_offset, 1,
                         "file name " + in_quotes(*name) +
                             " is replaced by the next name record before any content");
                }
                name = file_name(record_offset, names);
                name_offset = record_offset;
            } else if (*record == TAG_CONTENT_DATA) {
                // Read before the name is checked: a content record that has no name and is also
                // cut in its size fails with the format line, not with the one for a missing name.
                const uint32_t size = word_needed("the file content size");
                if (!name)
                    fail(record_offset, MSG_NO_FILE_NAME, "content record without a file name");
                const std::optional<std::string> out = open_file(*name, record_offset, 1);
                if (!out) {
                    fail(record_offset, MSG_OPEN_OUTPUT_FAIL,
                         "file " + in_quotes(*name) + " cannot be created in " + EXTRACT_DIR +
                             ": " + open_why_);
                }
                const Sums sums = copy(size, *out, record_offset, "the file content size");
                ListedRecord content =
                    sorvane::pack::record(RecordKind::file_content, record_offset, *record, 1);
                content.size = size;
                content.crc32 = sums.crc;
                content.output = *name;
                line(content, "content, " + std::to_string(size) + " bytes, crc32 " +
                                  hex32(sums.crc) + " -> " + *name);
                name.reset();
            } else {
                // Only the wording depends on this. A section tag is refused like any other
                // foreign tag, but the message then explains that no section can follow this one.
                const bool section = *record == TAG_FLASH_SECTION || *record == TAG_WEB_SECTION ||
                                     *record == TAG_FILE_SECTION;
                fail(record_offset, MSG_WRONG_FORMAT,
                     "tag " + hex16(*record) + " is not allowed in a file section" +
                         (section ? std::string(" (a file section must be the last section)")
                                  : std::string()));
            }
        }
        check_length(length_offset, length, 1, "file section");
    }

    // A name record as the device reads it: the name is what arrived of its
    // first MAX_FILE_NAME + 1 bytes, up to a NUL.
    std::string file_name(uint64_t offset, NameSet& names) {
        bool whole = false;
        const std::string text = string_record(false, &whole);
        if (!whole) fail(offset, MSG_READ_FAIL, "cut off inside the file name record");
        // One byte more than the limit is kept on purpose, so that too long a name can be told
        // from one of just the allowed length. A NUL early in a longer text shortens the name to
        // what stands before it, and that name may then pass.
        const std::string name = std::string(text.substr(0, MAX_FILE_NAME + 1).c_str());
        std::string shown = "file name " + in_quotes(name);
        if (name.size() != text.size())
            shown += " (a device keeps it from " + in_quotes(text) + ")";
        ListedRecord r = record(RecordKind::file_name, offset, REC_FILE_NAME, 1);
        r.text = text;
        if (name != text) r.kept = name;
        // Listed before the length and ".." checks, so a refused name still appears among the
        // records.
        line(r, shown);
        if (name.size() > MAX_FILE_NAME) {
            fail(offset, MSG_WRONG_FORMAT,
                 "file name " + in_quotes(name) + " is over the " + std::to_string(MAX_FILE_NAME) +
                     " characters a device accepts");
        }
        if (has_parent_component(name.c_str())) {
            fail(offset, MSG_WRONG_FORMAT,
                 "file name " + in_quotes(name) + " has a \"..\" component: a device refuses it");
        }
        // The problems are looked for in the full text, the clash in the kept name, since that is
        // the one a file would be created under. Both give warnings only.
        for (const std::string& problem : name_problems(text)) {
            warn(offset, 2, "file name " + in_quotes(name) + " " + problem);
        }
        if (std::optional<std::string> clash = names.add(name)) {
            warn(offset, 2, "file name " + in_quotes(name) + " " + *clash);
        }
        return name;
    }

    std::FILE* out_;
    // Borrowed from the caller of run(), and null until then.
    ListOutcome* outcome_ = nullptr;
    uint64_t at_ = 0;  // offset of the next byte to read
    std::vector<char> text_;
    // Kept across sections, because the version gate needs it after the last one.
    char version_[VERSION_BUFFER_SIZE] = "";  // the dispatcher's firmware version buffer
    uint64_t version_offset_ = 0;
    std::string device_output_;
    std::map<std::string, ModelFile> files_;
    // Directories that names have called for so far. open_file() refuses to create a file at one
    // of these paths.
    std::set<std::string> dirs_;
    std::set<std::string> needed_;
    std::string open_why_;  // why the last open_file() failed
};

}  // namespace

// Returns fixed string literals, so the caller has nothing to free. The switch has no default,
// which lets a compiler warn when a new RecordKind lacks a name here; a value outside the
// enumeration falls through to "?".
const char* record_kind_name(RecordKind kind) {
    switch (kind) {
        case RecordKind::package:
            return "package";
        case RecordKind::flash_section:
            return "flash-section";
        case RecordKind::web_section:
            return "web-section";
        case RecordKind::file_section:
            return "file-section";
        case RecordKind::firmware_version:
            return "firmware-version";
        case RecordKind::script_version:
            return "script-version";
        case RecordKind::image_record:
            return "image-record";
        case RecordKind::image_list:
            return "image-list";
        case RecordKind::image_data:
            return "image-data";
        case RecordKind::checksum:
            return "checksum";
        case RecordKind::trailing_word:
            return "trailing-word";
        case RecordKind::image:
            return "image";
        case RecordKind::image_string:
            return "image-string";
        case RecordKind::payload:
            return "payload";
        case RecordKind::crc:
            return "crc";
        case RecordKind::trailer:
            return "trailer";
        case RecordKind::web_string:
            return "web-string";
        case RecordKind::archive:
            return "archive";
        case RecordKind::file_name:
            return "file-name";
        case RecordKind::file_content:
            return "file-content";
        case RecordKind::end:
            return "end";
    }
    return "?";
}

ListOutcome list_package(std::FILE* in, std::FILE* out) {
    // Unbuffered, as the device reads its package: each payload chunk is
    // read straight into the digest's buffer, at a page boundary.
    std::setvbuf(in, nullptr, _IONBF, 0);
    // The read primitives take no stream argument, so the listing borrows pkg_stream for its run.
    // A device failure does not skip the restoring line below, because run() catches Stop itself.
    std::FILE* saved = pkg_stream;
    pkg_stream = in;
    ListOutcome outcome;
    Lister(out).run(outcome);
    pkg_stream = saved;
    return outcome;
}

}  // namespace sorvane::pack
