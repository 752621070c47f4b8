// SPDX-License-Identifier: MIT
// The lister's dispatcher and version gate: mirrors package/dispatcher.cpp
// (the package magic, then sections up to the end of the input, then the
// firmware version gate) and the gate of version/firmware_version.cpp on
// the device that the GateDevice describes. fuzz/differential_fuzzer.cpp
// keeps the two together.
#include <algorithm>
#include <cstdio>

#include "pack/gate.h"
#include "pack/list/lister.h"
#include "pack/list/walk.h"
#include "pack/rules.h"

namespace sorvane::pack {

namespace {

// The device's lines of `text`, each with its newline.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }
    return lines;
}

// The gate on `device`: the package's own firmware version installed, or
// the one it names.
bool version_gate(PackageWalk& walk, const FirmwareVersionBuffer& buffer,
                  const GateDevice& device) {
    const std::string version = buffer.text;
    if (version.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, FMT_INVALID_FIRMWARE, "");
        return walk.refuse(walk.at(), {text}, listed_fault(FaultKind::no_firmware_version));
    }
    const std::string installed = device.installed.value_or(version);
    const std::optional<std::string> refusal =
        gate_refusal(installed + "\n", version, device.factory);
    if (refusal) {
        ListFault f = listed_fault(FaultKind::version_refused);
        f.name = version;
        f.installed = device.installed;
        f.factory = device.factory;
        return walk.refuse(buffer.offset, lines_of(*refusal), f);
    }
    return true;
}

// A signing device's judgement of the signature, at the end of the input:
// the signature record must have been the last thing read, by a key the
// device has, over the bytes before its signature.
bool signature_check(PackageWalk& walk) {
    const std::optional<PackageWalk::SeenSignature> seen = walk.signature();
    if (!seen) {
        return walk.fail(walk.at(), MSG_SIGNATURE_MISSING,
                         listed_fault(FaultKind::signature_missing));
    }
    KeyId id{};
    std::copy_n(seen->content.begin() + SIGNATURE_KEY_ID_OFFSET, id.size(), id.begin());
    SignatureBytes signature{};
    std::copy_n(seen->content.begin() + SIGNATURE_OFFSET, signature.size(), signature.begin());
    // Every key with that id is tried, as the device tries them: two keys
    // may share the 8 bytes of an id.
    bool known = false;
    for (const PublicKey& key : walk.keys()) {
        if (key_id_of(key) != id) continue;
        if (verify_statement(key, statement_of(seen->digest), signature)) return true;
        known = true;
    }
    ListFault f = listed_fault(known ? FaultKind::signature_mismatch : FaultKind::key_unknown);
    f.key_id = hex_of(id);
    return walk.fail(seen->offset, known ? MSG_SIGNATURE_CHECK_FAIL : MSG_SIGNATURE_KEY_UNKNOWN, f);
}

// The sections of a sectioned package, after its magic, and the gate.
bool list_sections(PackageWalk& walk, FirmwareVersionBuffer& version, const GateDevice& device) {
    for (;;) {
        const uint64_t offset = walk.at();
        std::optional<uint16_t> section = walk.tag_or_end(0);
        if (!section) break;
        bool listed = false;
        if (*section == TAG_FLASH_SECTION) {
            listed = list_flash_section(walk, offset, version);
        } else if (*section == TAG_WEB_SECTION) {
            listed = list_web_section(walk, offset);
        } else if (*section == TAG_FILE_SECTION) {
            listed = list_file_section(walk, offset);
        } else {
            ListFault f = listed_fault(FaultKind::unknown_section);
            f.tag = *section;
            return walk.fail(offset, MSG_WRONG_FORMAT, f);
        }
        if (!listed) return false;
    }
    if (input_failed()) {
        return walk.fail(walk.at(), MSG_READ_FAIL, listed_fault(FaultKind::read_error));
    }
    const uint64_t at = walk.at();
    ListedRecord last = listed_record(RecordKind::end, at, {}, 0);
    last.size = at;
    walk.line(last);
    if (walk.signing() && !signature_check(walk)) return false;
    return version_gate(walk, version, device);
}

bool list_whole_package(PackageWalk& walk, FirmwareVersionBuffer& version,
                        const GateDevice& device) {
    ListOutcome& outcome = walk.outcome();
    Field<uint32_t> magic = walk.word();
    if (magic.whole() && package_kind_of(magic.value) == PackageKind::image_list) {
        outcome.kind = PackageKind::image_list;
        ListedRecord head = listed_record(RecordKind::package, 0, {}, 0);
        head.magic = magic.value;
        walk.line(head);
        if (walk.signing()) {
            return walk.fail(0, MSG_SIGNATURE_MISSING, listed_fault(FaultKind::signed_image_list));
        }
        if (!list_image_list(walk, false, 0)) return false;
        ListedRecord end = listed_record(RecordKind::end, walk.at(), {}, 0);
        end.size = walk.at();
        walk.line(end);
        return true;
    }
    if (!magic.whole()) {
        ListFault f = listed_fault(magic.none() ? FaultKind::empty_input : FaultKind::cut_field);
        f.record = RecordKind::package;
        f.field = RecordField::magic;
        f.count = magic.count;
        return walk.fail(0, MSG_WRONG_FORMAT, f);
    }
    if (magic.value != PKG_MAGIC) {
        ListFault f = listed_fault(FaultKind::wrong_package_magic);
        f.magic = magic.value;
        return walk.fail(0, MSG_WRONG_FORMAT, f);
    }
    outcome.kind = PackageKind::sectioned;
    ListedRecord head = listed_record(RecordKind::package, 0, {}, 0);
    head.magic = magic.value;
    walk.line(head);
    return list_sections(walk, version, device);
}

}  // namespace

PackageKind package_kind_of(uint32_t magic) {
    return magic == IMAGE_LIST_MAGIC ? PackageKind::image_list
           : magic == PKG_MAGIC      ? PackageKind::sectioned
                                     : PackageKind::unknown;
}

ListOutcome list_package(std::FILE* in, const ListingSink& sink, const GateDevice& device,
                         RamdiskOutput* output, Sha256* digest) {
    // Unbuffered, as the device reads its package: each payload chunk is
    // read straight into the digest's buffer, at a page boundary.
    std::setvbuf(in, nullptr, _IONBF, 0);
    std::FILE* saved = pkg_stream;
    pkg_stream = in;
    ListOutcome outcome;
    {
        PackageWalk walk(outcome, sink);
        walk.ramdisk().set_output(output);
        if (!device.keys.empty()) walk.sign_with(device.keys);
        walk.digest_into(digest);
        FirmwareVersionBuffer version;
        outcome.accepted = list_whole_package(walk, version, device);
        if (!outcome.accepted) outcome.fault = walk.fault();
        outcome.device_output = walk.device_output();
        outcome.files = walk.ramdisk().files();
        outcome.directories = walk.ramdisk().directories();
        if (version.text[0] != '\0') outcome.firmware_version = std::string(version.text);
        if (const std::optional<PackageWalk::SeenSignature>& seen = walk.signature()) {
            outcome.signature = ListedSignature{
                seen->offset,
                hex_bytes(seen->content.data() + SIGNATURE_KEY_ID_OFFSET, SIGNATURE_KEY_ID_SIZE)};
        }
    }
    pkg_stream = saved;
    return outcome;
}

}  // namespace sorvane::pack
