#include "pack-cli/list_json.h"

#include "pack/text.h"

namespace sorvane::pack_cli {
namespace {

using nlohmann::ordered_json;

// Tags, magics, words, CRCs and sums are bit patterns: hexadecimal text as
// in the text listing. Offsets, lengths and sizes are counts: numbers.
std::string hex(uint32_t value) { return pack::hex32(value); }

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
    if (r.component) j["component"] = *r.component;
    if (r.length) j["length"] = *r.length;
    if (r.magic) j["magic"] = hex(*r.magic);
    if (r.size) j["size"] = *r.size;
    if (r.word) j["word"] = hex(*r.word);
    if (r.text) j["text"] = *r.text;
    if (r.kept) j["kept"] = *r.kept;
    if (r.output) j["output"] = *r.output;
    if (r.crc32) j["crc32"] = hex(*r.crc32);
    if (r.stored) j["stored"] = hex(*r.stored);
    if (r.computed) j["computed"] = hex(*r.computed);
    if (r.stored && r.computed) j["result"] = *r.stored == *r.computed ? "ok" : "mismatch";
    return j;
}

// The device's output, one string per line without its newline.
ordered_json output_lines(const std::string& output) {
    ordered_json lines = ordered_json::array();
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
    doc["package"] = package;
    doc["kind"] = package_kind_name(outcome.kind);
    doc["firmware_version"] =
        outcome.firmware_version ? ordered_json(*outcome.firmware_version) : ordered_json(nullptr);

    ordered_json records = ordered_json::array();
    for (const pack::ListedRecord& r : outcome.records) records.push_back(record_json(r));
    doc["records"] = std::move(records);

    ordered_json files = ordered_json::array();
    for (const pack::LeftFile& file : outcome.files) {
        files.push_back({{"name", file.name}, {"size", file.size}, {"crc32", hex(file.crc)}});
    }
    doc["files"] = std::move(files);
    doc["directories"] = outcome.directories;

    ordered_json warnings = ordered_json::array();
    for (const pack::ListWarning& warning : outcome.warnings) {
        warnings.push_back({{"offset", warning.offset}, {"text", warning.text}});
    }
    doc["warnings"] = std::move(warnings);
    doc["device_output"] = output_lines(outcome.device_output);

    ordered_json verdict = {{"accepted", outcome.accepted},
                            {"exit_status", outcome.accepted ? 0 : 1}};
    if (!outcome.accepted) {
        verdict["fault"] = {{"offset", outcome.fault_offset}, {"reason", outcome.fault}};
    }
    doc["verdict"] = std::move(verdict);
    return doc;
}

ordered_json unreadable_json(const std::string& package, const std::string& error) {
    return {{"package", package}, {"error", error}};
}

std::string json_text(const ordered_json& document) {
    return document.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace sorvane::pack_cli
