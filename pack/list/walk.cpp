// SPDX-License-Identifier: MIT
// The lister's walker (walk.h): its reads over the device's stream
// primitives (package/stream.h, package/stream.cpp), its listing lines and
// its record of the device's output and fault.
#include "pack/list/walk.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "pack/payload_digest.h"

namespace sorvane::pack {

// Reads package fields through the stream primitives and keeps the offset, the optional hashes and
// the device's output in step with each read. tag(), word(), bytes() and unsigned_bytes() are
// where at_ moves; the other methods build on them and judge what arrived. A step that cannot go
// on ends in refuse(), which stores the fault and returns false for the caller to pass up. Lines
// printed after that still join the fault, so fault() is best asked for once the outer readers
// have returned.
ListedRecord listed_record(RecordKind kind, uint64_t offset, std::optional<uint16_t> tag,
                           int depth) {
    ListedRecord r;
    r.kind = kind;
    r.offset = offset;
    r.tag = tag;
    r.depth = depth;
    return r;
}

ListWarning listed_warning(WarningKind kind, uint64_t offset, int depth) {
    ListWarning w;
    w.kind = kind;
    w.offset = offset;
    w.depth = depth;
    return w;
}

// The offset is left alone here, since refuse() writes it when the fault is placed.
ListFault listed_fault(FaultKind kind) {
    ListFault f;
    f.kind = kind;
    return f;
}

// The outcome and the sink are held by reference and must outlive the walk. text_ has to hold
// 65535 bytes, the largest u16 length, because string_record() reads that many without a check of
// its own.
PackageWalk::PackageWalk(ListOutcome& outcome, const ListingSink& sink)
    : outcome_(outcome), sink_(sink), text_(MAX_STRING_RECORD + 1) {}

PackageWalk::~PackageWalk() = default;

// ---------------------------------------------------------------- signing

void PackageWalk::sign_with(const std::vector<PublicKey>& keys) {
    // Creating hash_ is what turns signing on: signing() tests the pointer, and bytes read before
    // this call are not in the digest.
    keys_ = keys;
    hash_ = std::make_unique<BackgroundSha256>();
}

// Needs sign_with() first; hash_ is null without it.
Sha256Digest PackageWalk::signed_digest() { return hash_->finish(); }

void PackageWalk::hashed(const void* data, size_t n) {
    // A read that brought nothing keeps the signature, so one followed directly by the end of the
    // input still stands.
    if (n != 0) signature_.reset();
    if (hash_) hash_->add(data, n);
    if (all_ != nullptr) all_->add(data, n);
}

// ---------------------------------------------------------------- output

void PackageWalk::line(ListedRecord r) {
    outcome_.records.push_back(std::move(r));
    if (sink_) sink_(ListEvent{&outcome_.records.back(), nullptr});
}

void PackageWalk::warn(ListWarning w) {
    outcome_.warnings.push_back(std::move(w));
    if (sink_) sink_(ListEvent{nullptr, &outcome_.warnings.back()});
}

void PackageWalk::print(const std::string& text) {
    device_output_ += text;
    // The condition counts as 1 or 0: "abc\n" keeps 3 of its 4 characters, and a text without a
    // newline stays whole.
    printed_.push_back(text.substr(0, text.size() - (!text.empty() && text.back() == '\n')));
}

bool PackageWalk::fail(uint64_t offset, const char* device_line, ListFault fault) {
    return refuse(offset, {std::string(device_line) + "\n"}, std::move(fault));
}

bool PackageWalk::refuse(uint64_t offset, const std::vector<std::string>& lines, ListFault fault) {
    // Marked before printing, so the failure's own lines fall inside the fault: after 3 earlier
    // lines the mark is 3 and the first failure line is printed_[3].
    fault_from_ = printed_.size();
    for (const std::string& text : lines) print(text);
    fault_ = std::move(fault);
    // Must follow the move, which would otherwise overwrite the offset.
    fault_.offset = offset;
    return false;
}

// Meaningful after a failure only: fault_from_ starts at 0, so before one the copy would carry all
// the lines printed so far.
ListFault PackageWalk::fault() const {
    ListFault fault = fault_;
    fault.device_lines.assign(printed_.begin() + fault_from_, printed_.end());
    return fault;
}

// ---------------------------------------------------------------- reading

// The bytes that arrived of a little-endian field are its low bytes.
Field<uint16_t> PackageWalk::tag() {
    Field<uint16_t> field = read_u16();
    // Rebuilds the input bytes from the value: 0x1234 gives 0x34, 0x12, and with a count of 1 just
    // 0x34 is hashed.
    const uint8_t arrived[2] = {static_cast<uint8_t>(field.value),
                                static_cast<uint8_t>(field.value >> 8)};
    hashed(arrived, field.count);
    at_ += field.count;
    return field;
}

Field<uint32_t> PackageWalk::word() {
    Field<uint32_t> field = read_u32();
    const uint8_t arrived[4] = {
        static_cast<uint8_t>(field.value), static_cast<uint8_t>(field.value >> 8),
        static_cast<uint8_t>(field.value >> 16), static_cast<uint8_t>(field.value >> 24)};
    hashed(arrived, field.count);
    at_ += field.count;
    return field;
}

size_t PackageWalk::bytes(void* buffer, size_t n) {
    const size_t got = read_bytes(buffer, n);
    hashed(buffer, got);
    at_ += got;
    return got;
}

// Goes round hashed() to stay out of hash_, so it repeats the other two duties by hand, clearing
// signature_ and feeding all_. A signature must therefore be stored after this read, not before
// it.
size_t PackageWalk::unsigned_bytes(void* buffer, size_t n) {
    const size_t got = read_bytes(buffer, n);
    if (got != 0) signature_.reset();
    if (all_ != nullptr) all_->add(buffer, got);
    at_ += got;
    return got;
}

std::optional<uint16_t> PackageWalk::tag_or_end(int depth) {
    // Taken before the read moves at_, so the warning points at the stray byte itself.
    const uint64_t offset = at_;
    Field<uint16_t> field = tag();
    if (field.count == 1) {
        outcome_.stray_byte = true;
        warn(listed_warning(WarningKind::stray_byte, offset, depth));
    }
    if (!field.whole()) return std::nullopt;
    return field.value;
}

// Unlike tag_or_end(), this treats a clean end of the input as a fault too. *value is written on
// success only.
bool PackageWalk::tag_needed(RecordKind kind, uint16_t* value, const std::string& component) {
    const uint64_t offset = at_;
    Field<uint16_t> field = tag();
    if (!field.whole()) {
        ListFault f = listed_fault(FaultKind::cut_before);
        f.record = kind;
        f.component = component;
        return fail(offset, MSG_WRONG_FORMAT, f);
    }
    *value = field.value;
    return true;
}

bool PackageWalk::word_needed(RecordKind kind, RecordField field, uint32_t* value,
                              const std::string& component) {
    const uint64_t offset = at_;
    Field<uint32_t> read = word();
    if (!read.whole()) {
        ListFault f = listed_fault(FaultKind::cut_field);
        f.record = kind;
        f.field = field;
        f.component = component;
        f.count = read.count;
        return fail(offset, MSG_WRONG_FORMAT, f);
    }
    *value = read.value;
    return true;
}

std::string PackageWalk::string_record(bool scrambled, bool* whole) {
    const Field<uint16_t> length = tag();
    const size_t got = bytes(text_.data(), length.value);
    if (scrambled) {
        // Works in place on the bytes that arrived, after bytes() has hashed them in their
        // scrambled form.
        descramble_string(reinterpret_cast<const uint8_t*>(text_.data()), text_.data(), got);
    }
    if (whole != nullptr) *whole = got == length.value;
    return std::string(text_.data(), got);
}

bool PackageWalk::section_head(uint64_t offset, uint16_t section_tag, uint32_t expected,
                               uint32_t* length) {
    const RecordKind kind = section_tag == TAG_FLASH_SECTION ? RecordKind::flash_section
                            : section_tag == TAG_WEB_SECTION ? RecordKind::web_section
                                                             : RecordKind::file_section;
    // A cut web or file length is not tested here. The input is then at its end, so the magic gets
    // 0 bytes and the failure is reported as a cut magic.
    if (section_tag == TAG_FLASH_SECTION) {
        if (!word_needed(kind, RecordField::length, length)) return false;
    } else {
        *length = word().value;
    }
    const uint64_t magic_offset = at_;
    Field<uint32_t> magic = word();
    if (!magic.whole()) {
        ListFault f = listed_fault(FaultKind::cut_field);
        f.record = kind;
        f.field = RecordField::magic;
        f.count = magic.count;
        return fail(magic_offset, MSG_WRONG_FORMAT, f);
    }
    if (magic.value != expected) {
        ListFault f = listed_fault(FaultKind::wrong_magic);
        f.record = kind;
        f.magic = magic.value;
        f.expected = expected;
        f.count = magic.count;
        return fail(magic_offset, MSG_WRONG_FORMAT, f);
    }
    // Built after both checks, so a section with a bad magic leaves a fault but no record.
    ListedRecord head = listed_record(kind, offset, section_tag, 0);
    head.length = *length;
    head.magic = magic.value;
    line(head);
    return true;
}

void PackageWalk::check_length(uint64_t length_offset, uint32_t length, int depth, RecordKind kind,
                               const std::string& component) {
    // The field counts what follows it, so its own 4 bytes come off: a field at offset 2 with at_
    // at 106 holds 100. Call this when at_ stands at the section's end.
    const uint64_t holds = at_ - length_offset - 4;
    if (holds != length) {
        ListWarning w = listed_warning(WarningKind::length_mismatch, length_offset, depth);
        w.record = kind;
        w.component = component;
        w.field = length;
        w.holds = holds;
        warn(w);
    }
}

// ---------------------------------------------------------------- RAM-disk

std::optional<std::string> PackageWalk::open_file(const std::string& name, uint64_t offset,
                                                  int depth) {
    const RamdiskModel::Opened opened = ramdisk_.open(name, offset);
    // These warnings come before the verdict is looked at, so a failed open still reports them.
    for (const std::string& dir : opened.new_directories) {
        ListWarning w = listed_warning(WarningKind::needs_directory, offset, depth);
        w.name = name;
        w.path = dir;
        warn(w);
    }
    switch (opened.verdict) {
        case RamdiskModel::Verdict::created:
            return opened.path;
        case RamdiskModel::Verdict::replaced: {
            ListWarning w = listed_warning(WarningKind::replaces, offset, depth);
            w.name = name;
            w.path = opened.path;
            w.written_at = opened.replaced_written_at;
            warn(w);
            return opened.path;
        }
        case RamdiskModel::Verdict::names_directory:
        case RamdiskModel::Verdict::component_is_file:
        case RamdiskModel::Verdict::needed_directory:
            break;
    }
    // Stored on failure only, for the open_fault() call that follows.
    open_verdict_ = opened.verdict;
    open_clash_ = opened.clash;
    return std::nullopt;
}

// Any verdict but the two tested here becomes name_is_directory, even the initial one, so call
// this only after open_file() has returned nothing, and with the same name.
ListFault PackageWalk::open_fault(const std::string& name) const {
    ListFault f = listed_fault(open_verdict_ == RamdiskModel::Verdict::component_is_file
                                   ? FaultKind::under_a_file
                               : open_verdict_ == RamdiskModel::Verdict::needed_directory
                                   ? FaultKind::under_needed_directory
                                   : FaultKind::name_is_directory);
    f.name = name;
    f.path = open_clash_;
    return f;
}

bool PackageWalk::copy(uint32_t n, const std::string& path, uint64_t offset, RecordKind kind,
                       const std::string& component, Sums* sums) {
    // Seeded with the file's present CRC, so the result also covers bytes already in the file.
    PayloadDigest digest(ramdisk_.file(path).crc);
    uint64_t done = 0;
    uint64_t written = 0;  // the whole blocks the device writes
    while (done < n) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(PayloadDigest::CHUNK, n - done));
        uint8_t* chunk = digest.buffer();
        const size_t got = bytes(chunk, want);
        // A full read counts entirely, even a last one that ends inside a block. A short read is
        // cut down to whole blocks: with blocks of 512, 1300 arrived bytes would leave 1024.
        const size_t whole = got == want ? got : got / COPY_BLOCK_SIZE * COPY_BLOCK_SIZE;
        digest.add(whole);
        // The chunk stays readable until the next buffer().
        ramdisk_.deliver(path, chunk, whole);
        written += whole;
        done += got;
        if (got < want) {
            // The model is brought up to date before failing, so the file's length and CRC match
            // the blocks delivered.
            ramdisk_.appended(path, written, digest.crc());
            ListFault f = listed_fault(FaultKind::cut_payload);
            f.record = kind;
            f.field = RecordField::size;
            f.component = component;
            f.size = n;
            f.count = done;
            return fail(offset, MSG_READ_FAIL, f);
        }
    }
    // With n = 0 the loop is skipped and this appends 0 bytes, leaving the CRC as it was.
    ramdisk_.appended(path, written, digest.crc());
    sums->crc = ramdisk_.file(path).crc;
    sums->sum = digest.sum();
    return true;
}

}  // namespace sorvane::pack
