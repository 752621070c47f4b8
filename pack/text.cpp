// SPDX-License-Identifier: MIT
// shown() and is_utf8() (text.h): one walk over the bytes that tells valid
// UTF-8 sequences from everything else.
#include "pack/text.h"

namespace sorvane::pack {

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at TEXT[at], or 0 where the byte
// there begins none. The ranges of the second byte rule out overlong
// forms (0xC0, 0xC1, 0xE0 0x80..0x9F, 0xF0 0x80..0x8F), surrogates (0xED
// 0xA0..0xBF) and code points past U+10FFFF (0xF4 0x90.., 0xF5..).
size_t sequence_length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!continuation(byte(i))) return 0;
    }
    return length;
}

void append_hex(std::string& out, unsigned char byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    out += hex;
}

bool needs_quotes(std::string_view text) {
    return text.empty() || text.front() == ' ' || text.back() == ' ' ||
           text.find('"') != std::string_view::npos;
}

}  // namespace

std::string shown(std::string_view text, Quotes quotes) {
    const bool quoted =
        quotes == Quotes::always || (quotes == Quotes::when_needed && needs_quotes(text));
    const bool name = quotes != Quotes::none;
    std::string out;
    out.reserve(text.size() + 2);
    if (quoted) out += '"';
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const size_t length = sequence_length(text, at);
        // U+0080 to U+009F are 0xC2 0x80..0x9F.
        const bool c1 =
            length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
        if (length == 0 || byte < 0x20 || byte == 0x7F || c1) {
            append_hex(out, byte);
            if (c1) append_hex(out, static_cast<unsigned char>(text[at + 1]));
            at += c1 ? 2 : 1;
            continue;
        }
        if (name && (byte == '\\' || (quoted && byte == '"'))) out += '\\';
        out.append(text.substr(at, length));
        at += length;
    }
    if (quoted) out += '"';
    return out;
}

bool is_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = sequence_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace sorvane::pack
