// SPDX-License-Identifier: MIT
// The package rules for names and versions, each written once, and the
// warnings the lister gives where a package breaks one.
#include "pack/rules.h"

#include <cstdio>
#include <cstring>

#include "pack/gate.h"
#include "pack/text.h"
#include "package/format.h"
#include "package/sections.h"

namespace sorvane::pack {

namespace {

// "is N characters, over the device's LIMIT".
std::string too_long(size_t size, size_t limit) {
    return "is " + std::to_string(size) + " characters, over the device's " + std::to_string(limit);
}

// The first control byte, or with `plain` also the first space or
// non-ASCII byte, if any.
std::optional<unsigned char> unwanted_byte(std::string_view text, bool plain) {
    // The cast matters where char is signed: byte 0xC3 would be negative there and pass for a
    // control byte below 0x20.
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return byte;
        if (plain && (byte == ' ' || byte >= 0x80)) return byte;
    }
    return std::nullopt;
}

// A device line of FORMAT and TEXT, with its newline.
std::string format_line(const char* format, const char* text) {
    // snprintf() cuts a longer line to the buffer and still ends it with a NUL, so the conversion
    // to a string stays within `line`.
    char line[VERSION_BUFFER_SIZE + 64];
    std::snprintf(line, sizeof line, format, text);
    return line;
}

std::string byte_text(unsigned char byte) {
    return pack::in_quotes(std::string(1, static_cast<char>(byte)));
}

// " (the device prints "LINE"; "LINE")" for the lines of `printed`, each
// ending in a newline, as a refusal's message ends.
std::string device_prints_text(const std::string& printed) {
    std::vector<std::string> lines;
    // For "A\nB\n" the pieces are "A" and "B": after the second newline `start` equals the size
    // and the loop ends, so the closing newline makes no empty third line. Text without a final
    // newline still gives its last piece.
    for (size_t start = 0; start < printed.size();) {
        size_t end = printed.find('\n', start);
        if (end == std::string::npos) end = printed.size();
        lines.push_back(printed.substr(start, end - start));
        start = end + 1;
    }
    return pack::device_prints(lines);
}

}  // namespace

// Drops empty and "." parts and joins the rest with single slashes, so "/./a//b/" becomes "a/b"
// and "." becomes an empty string. A ".." part is kept as it is, which is why callers test for it
// separately.
std::string normalize_name(std::string_view name) {
    std::string out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

// Compares whole names exactly, so the argument must have been through normalize_name(): "./"
// before an output's name would hide the match.
std::optional<std::string> device_output(std::string_view normalized) {
    if (normalized == FLASH_IMAGE_NAME || normalized == WEB_ARCHIVE_NAME) {
        return std::string(normalized);
    }
    for (const ComponentSpec& row : COMPONENTS) {
        if (normalized == row.output_name || normalized == row.crc_name) {
            return std::string(normalized);
        }
    }
    return std::nullopt;
}

std::vector<std::string> name_problems(std::string_view name) {
    std::vector<std::string> problems;
    const std::string no_open = device_prints_text(std::string(MSG_OPEN_OUTPUT_FAIL) + "\n");
    if (name.empty()) return {"is empty" + no_open};
    if (name.find('\0') != std::string_view::npos) {
        problems.push_back("contains a NUL character; a device would cut it there");
        // The later rules judge the part before the NUL. A name that starts with a NUL is empty
        // from here on and is also reported below as naming a directory.
        name = name.substr(0, name.find('\0'));
    }
    const std::string wrong_format = device_prints_text(std::string(MSG_WRONG_FORMAT) + "\n");
    if (name.size() > MAX_FILE_NAME) {
        problems.push_back(too_long(name.size(), MAX_FILE_NAME) + wrong_format);
    }
    if (std::optional<unsigned char> byte = unwanted_byte(name, false)) {
        problems.push_back("contains " + byte_text(*byte) + "; a file name holds no control bytes");
    }
    // A right-to-left override makes "\u202egkp.exe" show as "exe.pkg", a
    // zero-width space makes two names look one: names must show as they are.
    if (std::optional<HiddenCharacter> hidden = first_hidden_character(name)) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04lX", static_cast<unsigned long>(hidden->code_point));
        problems.push_back("contains " + pack::in_quotes(hidden->bytes) + " (" + code +
                           "); a file name holds no control or format characters, which "
                           "change or hide how it shows");
    }
    const std::string plain(name);
    // Stops here because normalize_name() does not resolve "..", so comparing the result with the
    // reserved names below would tell nothing reliable.
    if (has_parent_component(plain.c_str())) {
        problems.push_back("has a \"..\" component; a device refuses it" + wrong_format);
        return problems;
    }
    const std::string normalized = normalize_name(name);
    const size_t last_slash = name.rfind('/');
    // The last part is taken from the name as given, since normalizing turns "a/b/" into "a/b" and
    // would hide that it ends in a slash. "a/b/" has an empty last part and "a/." has ".", and
    // both are refused as directories.
    const std::string_view last =
        last_slash == std::string_view::npos ? name : name.substr(last_slash + 1);
    if (normalized.empty() || last.empty() || last == ".") {
        problems.push_back("names a directory, not a file; a device cannot create it" + no_open);
    } else if (std::optional<std::string> output = device_output(normalized)) {
        problems.push_back("is the device's own output " + *output +
                           "; the extra file would replace it");
    } else if (normalized == SIGNATURE_NAME) {
        problems.push_back(std::string("stands for the signature record's file ") + SIGNATURE_NAME +
                           "; only a signature (create --sign, sign) has it");
    }
    return problems;
}

// Keeps the files and the directories they imply apart, and records a name only when it clashes
// with nothing. After "a/b", the name "a" is refused because it is a directory; after "a", the
// name "a/b" is refused because its directory is a file. A refused name leaves the set unchanged,
// so later names are not measured against it.
std::optional<std::string> NameSet::add(std::string_view name) {
    const std::string normalized = normalize_name(name);
    if (auto known = files_.find(normalized); known != files_.end()) {
        return "stands for the same file as " + pack::in_quotes(known->second) + " before it";
    }
    if (auto dir = dirs_.find(normalized); dir != dirs_.end()) {
        return "is a directory that " + pack::in_quotes(dir->second) +
               " before it needs; a device cannot create it as a file";
    }
    // The list runs from the outermost directory inwards, so a message names the outermost one
    // that clashes.
    const std::vector<std::string> needed = directories_needed(normalized);
    for (const std::string& dir : needed) {
        if (device_output(dir)) {
            return "needs the device's own output " + dir + " as a directory";
        }
        if (auto known = files_.find(dir); known != files_.end()) {
            return "needs " + dir + " as a directory, but " + pack::in_quotes(known->second) +
                   " before it is a file there";
        }
    }
    // The key is the normalized name and the value the spelling given, so that messages can quote
    // what the user wrote. For directories, emplace() keeps the first file that needed each one.
    files_.emplace(normalized, std::string(name));
    for (const std::string& dir : needed) dirs_.emplace(dir, std::string(name));
    return std::nullopt;
}

// Gives the text before each slash: "a/b/c" yields "a" and "a/b", and a name without a slash
// yields nothing. The input must be normalized, as a leading slash would add an empty directory.
std::vector<std::string> directories_needed(std::string_view normalized) {
    std::vector<std::string> dirs;
    for (size_t slash = normalized.find('/'); slash != std::string_view::npos;
         slash = normalized.find('/', slash + 1)) {
        dirs.emplace_back(normalized.substr(0, slash));
    }
    return dirs;
}

bool valid_ramdisk_directory(std::string_view dir) {
    // has_parent_component() takes a C string, and a string_view need not end in a NUL, hence the
    // copy.
    const std::string plain(dir);
    // The last test refuses "." and "./", which are relative and not empty but name no directory
    // once normalized.
    return !dir.empty() && dir.front() != '/' && !has_parent_component(plain.c_str()) &&
           !normalize_name(dir).empty();
}

std::string missing_version_line() {
    std::string line = format_line(FMT_INVALID_FIRMWARE, "");
    // device_prints() is given lines without their newline, as device_prints_text() also does.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

std::vector<std::string> firmware_version_problems(std::string_view version) {
    std::vector<std::string> problems;
    if (version.empty()) {
        return {"is empty; a device refuses a sectioned package without one" +
                device_prints({missing_version_line()})};
    }
    // A NUL is the fault: whatever else looks wrong follows from it, since
    // a device keeps the text only up to it.
    if (version.find('\0') != std::string_view::npos) {
        return {"contains a NUL character; a device would cut it there"};
    }
    if (version.size() > MAX_VERSION_TEXT) {
        problems.push_back(too_long(version.size(), MAX_VERSION_TEXT));
    }
    if (std::optional<unsigned char> byte = unwanted_byte(version, true)) {
        problems.push_back("contains " + byte_text(*byte) +
                           "; a version holds no control, space or non-ASCII bytes");
    }
    // What a device that has this very version installed prints, if it
    // refuses it.
    const std::string kept = kept_version(version);
    const std::optional<std::string> refusal = gate_refusal(kept + "\n", kept);
    const std::string prints = refusal ? device_prints_text(*refusal) : "";
    const size_t last = version.rfind('-');
    // The test for 0 guards the next search: last - 1 would wrap to the largest size_t, the search
    // would cover the whole text and find the same '-' again, and "-05" would pass as having two.
    if (last == std::string_view::npos || last == 0 ||
        version.rfind('-', last - 1) == std::string_view::npos) {
        problems.push_back(
            "is not of the form PREFIX-CODE with a '-' in PREFIX (e.g. ACME-X1-05): every "
            "device refuses it" +
            prints);
    } else if (version.size() - last - 1 != 2) {
        problems.push_back(
            "needs exactly 2 characters of compatibility code after its last '-', "
            "it has " +
            std::to_string(version.size() - last - 1) + prints);
    }
    // What the rules above allow, a device that runs it accepts.
    if (problems.empty() && refusal) {
        problems.push_back("is refused by a device that has it installed" + prints);
    }
    return problems;
}

// Looser than the firmware rules: spaces, non-ASCII bytes and an empty text pass, and no form is
// required. A NUL is caught as a control byte, because the search goes by the length of the view.
std::vector<std::string> script_version_problems(std::string_view version) {
    std::vector<std::string> problems;
    if (version.size() > MAX_VERSION_TEXT) {
        problems.push_back(too_long(version.size(), MAX_VERSION_TEXT));
    }
    if (std::optional<unsigned char> byte = unwanted_byte(version, false)) {
        problems.push_back("contains " + byte_text(*byte) + "; it holds no control bytes");
    }
    return problems;
}

}  // namespace sorvane::pack
