// SPDX-License-Identifier: MIT
// Text helpers of sorvane-pack's messages and listings.
//
// Names and versions come from packages received from anywhere and from the
// command line; every byte of them that reaches a line of text output goes
// through shown(), so that no byte of a name can move the cursor, colour or
// clear a terminal, split a line or a table row, or pass for another name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::pack {

// Where shown() puts double quotes.
enum class Quotes {
    // A name in a table, a path or a command's argument: in quotes only
    // where it is empty, has a space at either end or holds a '"', so that
    // "motd " cannot pass for motd, nor "" for nothing at all.
    when_needed,
    // A name or version in running text ("file name \"etc/motd\"").
    always,
    // A whole line of text (what the device printed, a message): bytes
    // escaped, nothing quoted, backslashes as they are. Text that shown()
    // made already comes back unchanged.
    none,
};

// TEXT as a line of output shows it: a byte below 0x20, 0x7f, a C1 control
// (U+0080 to U+009F, which terminals act on as they do on ESC), a format
// character (is_format_character: bidirectional controls, zero-width
// characters, line and paragraph separators, which reorder, hide or break
// what follows) and every byte that is not part of valid UTF-8 (a stray,
// truncated or overlong sequence, a surrogate, past U+10FFFF) is "\xNN",
// byte by byte; other valid UTF-8 shows as it is. Except with Quotes::none,
// a backslash is "\\" and, in quotes, '"' is "\"", so that the bytes of a
// name can always be read back from it.
std::string shown(std::string_view text, Quotes quotes = Quotes::when_needed);

// shown(text) always in double quotes: names and versions in running text.
inline std::string in_quotes(std::string_view text) { return shown(text, Quotes::always); }

// Whether TEXT is valid UTF-8 throughout (control bytes and NUL included).
bool is_utf8(std::string_view text);

// Whether the code point is a format character: Unicode's category Cf (as
// of Unicode 15.1: the bidirectional controls U+061C, U+200E, U+200F,
// U+202A to U+202E and U+2066 to U+2069, the zero-width U+200B to U+200D,
// U+2060 and U+FEFF, the soft hyphen, ...) and the line and paragraph
// separators U+2028 and U+2029. They change how the text around them
// shows, or show as nothing at all.
bool is_format_character(char32_t code_point);

// A character that shown() escapes though it is valid UTF-8: a C1 control
// or a format character.
struct HiddenCharacter {
    std::string_view bytes;  // its UTF-8 bytes, in the text it was found in
    char32_t code_point = 0;
};

// The first such character of TEXT, if any.
std::optional<HiddenCharacter> first_hidden_character(std::string_view text);

// The one that begins at TEXT[AT], if one does.
std::optional<HiddenCharacter> hidden_character_at(std::string_view text, size_t at);

// The columns TEXT takes on a terminal: an East Asian wide or fullwidth
// character 2, a combining mark 0, any other character or byte 1 (as the
// C library's wcwidth() in its C.UTF-8 locale counts them). Meant for text
// that shown() made, which holds no controls.
size_t display_width(std::string_view text);

// TEXT followed by spaces up to COLUMNS columns (display_width); TEXT as it
// is where it is that wide already. A table column, as printf's "%-Ns"
// makes one for text of one byte a column.
std::string padded(std::string_view text, size_t columns);

// "1 byte", "0 bytes", "2 bytes": N and UNIT, with an "s" unless N is 1.
inline std::string counted(uint64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

inline std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
    return text;
}

inline std::string hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
    return text;
}

// " (the device prints "LINE"; "LINE")": how a refusal's message ends, with
// the lines the device prints for it (without their newlines), each quoted.
std::string device_prints(const std::vector<std::string>& lines);

}  // namespace sorvane::pack
