// SPDX-License-Identifier: MIT
// list --json: the lister's outcome rendered as a JSON document.
#include "pack-cli/list_json.h"

#include <cstdio>
#include <vector>

#include "pack-cli/list_text.h"
#include "pack/fault_text.h"
#include "pack/text.h"

namespace sorvane::pack_cli {
namespace {

using nlohmann::ordered_json;

// The layout of the document, its "format" member: raised when a member
// changes its meaning or goes away, not when one is added.
constexpr int FORMAT = 1;

// Tags, magics, words, CRCs and sums are bit patterns: hexadecimal text as
// in the text listing. Offsets, lengths and sizes are counts: numbers.
std::string hex(uint32_t value) { return pack::hex32(value); }

// The exact bytes of a text, two lowercase hex digits each.
std::string hex_bytes(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

// A name, version or line as the member KEY: a JSON string of the text
// itself where it is UTF-8; otherwise the text with its other bytes shown
// as \xNN, and beside it KEY_hex with the exact bytes, so nothing is lost.
void put_text(ordered_json& j, const std::string& key, const std::string& text) {
    if (pack::is_utf8(text)) {
        j[key] = text;
        return;
    }
    j[key] = pack::shown(text, pack::Quotes::none);
    j[key + "_hex"] = hex_bytes(text);
}

// The same for an array of texts: KEY_hex, where any of them is not UTF-8,
// is an array of the exact bytes of every one of them, in the same order.
void put_texts(ordered_json& j, const std::string& key, const std::vector<std::string>& texts) {
    ordered_json strings = ordered_json::array();
    ordered_json exact = ordered_json::array();
    bool all_utf8 = true;
    for (const std::string& text : texts) {
        const bool utf8 = pack::is_utf8(text);
        all_utf8 = all_utf8 && utf8;
        strings.push_back(utf8 ? text : pack::shown(text, pack::Quotes::none));
        exact.push_back(hex_bytes(text));
    }
    j[key] = std::move(strings);
    if (!all_utf8) j[key + "_hex"] = std::move(exact);
}

const char* package_kind_name(pack::PackageKind kind) {
    switch (kind) {
        case pack::PackageKind::sectioned:
            return "sectioned";
        case pack::PackageKind::image_list:
            return "image-list";
        case pack::PackageKind::unknown:
            break;
    }
    return "unknown";
}

// The name the JSON listing gives a record's kind.
const char* record_kind_name(pack::RecordKind kind) {
    using pack::RecordKind;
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

ordered_json record_json(const pack::ListedRecord& r) {
    ordered_json j;
    j["offset"] = r.offset;
    j["depth"] = r.depth;
    if (r.tag) j["tag"] = pack::hex16(*r.tag);
    j["kind"] = record_kind_name(r.kind);
    if (r.component) j["component"] = *r.component;  // a kind's name, always plain
    if (r.length) j["length"] = *r.length;
    if (r.magic) j["magic"] = hex(*r.magic);
    if (r.size) j["size"] = *r.size;
    if (r.word) j["word"] = hex(*r.word);
    if (r.text) put_text(j, "text", *r.text);
    if (r.kept) put_text(j, "kept", *r.kept);
    if (r.output) put_text(j, "output", *r.output);
    if (r.crc32) j["crc32"] = hex(*r.crc32);
    if (r.stored) j["stored"] = hex(*r.stored);
    if (r.computed) j["computed"] = hex(*r.computed);
    if (r.stored && r.computed) j["result"] = *r.stored == *r.computed ? "ok" : "mismatch";
    if (r.key_id) j["key_id"] = *r.key_id;
    return j;
}

// The device's output, one string per line without its newline.
std::vector<std::string> output_lines(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

ordered_json listing_json(const std::string& package, const pack::ListOutcome& outcome) {
    ordered_json doc;
    doc["format"] = FORMAT;
    put_text(doc, "package", package);
    doc["kind"] = package_kind_name(outcome.kind);
    if (outcome.firmware_version) {
        put_text(doc, "firmware_version", *outcome.firmware_version);
    } else {
        doc["firmware_version"] = nullptr;
    }

    ordered_json records = ordered_json::array();
    for (const pack::ListedRecord& r : outcome.records) records.push_back(record_json(r));
    doc["records"] = std::move(records);

    ordered_json files = ordered_json::array();
    for (const pack::LeftFile& file : outcome.files) {
        ordered_json entry;
        put_text(entry, "name", file.name);
        entry["size"] = file.size;
        entry["crc32"] = hex(file.crc);
        files.push_back(std::move(entry));
    }
    doc["files"] = std::move(files);
    put_texts(doc, "directories", outcome.directories);

    ordered_json warnings = ordered_json::array();
    for (const pack::ListWarning& warning : outcome.warnings) {
        ordered_json entry = {{"offset", warning.offset}};
        put_text(entry, "text", warning_text(warning));
        warnings.push_back(std::move(entry));
    }
    doc["warnings"] = std::move(warnings);
    put_texts(doc, "device_output", output_lines(outcome.device_output));
    if (outcome.signature) {
        doc["signature"] = {{"offset", outcome.signature->offset},
                            {"key_id", outcome.signature->key_id}};
    }

    ordered_json verdict = {{"accepted", outcome.accepted},
                            {"exit_status", outcome.accepted ? 0 : 1}};
    if (!outcome.accepted) {
        ordered_json fault = {{"offset", outcome.fault->offset}};
        put_text(fault, "reason", describe(*outcome.fault));
        verdict["fault"] = std::move(fault);
    }
    doc["verdict"] = std::move(verdict);
    return doc;
}

ordered_json unreadable_json(const std::string& package, const std::string& error) {
    ordered_json doc = {{"format", FORMAT}};
    put_text(doc, "package", package);
    doc["error"] = error;
    return doc;
}

std::string json_text(const ordered_json& document) {
    const std::string text = document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
    // The dump escapes the bytes below 0x20; DEL, the C1 controls (U+0080
    // to U+009F), which terminals act on too, and the format characters
    // (bidirectional controls, zero-width characters, line and paragraph
    // separators: pack::is_format_character), which reorder or hide the
    // text around them, go out as \u escapes as well. They can stand only
    // inside strings, whose values stay the same.
    std::string out;
    out.reserve(text.size() + 1);
    const auto escape = [&out](uint32_t unit) {
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit & 0xFFFF));
        out += escaped;
    };
    for (size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) == 0x7F) {
            escape(0x7F);
            ++at;
        } else if (std::optional<pack::HiddenCharacter> hidden =
                       pack::hidden_character_at(text, at)) {
            const uint32_t code = hidden->code_point;
            if (code < 0x10000) {
                escape(code);
            } else {  // a surrogate pair, as JSON writes a code point past U+FFFF
                escape(0xD800 + ((code - 0x10000) >> 10));
                escape(0xDC00 + ((code - 0x10000) & 0x3FF));
            }
            at += hidden->bytes.size();
        } else {
            out += text[at++];
        }
    }
    return out + "\n";
}

}  // namespace sorvane::pack_cli
