// SPDX-License-Identifier: MIT
// shown(), is_utf8() and display_width() (text.h): one walk over the bytes
// that tells valid UTF-8 sequences from everything else, and the table of
// format characters that shown() escapes besides the controls.
#include "pack/text.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <iterator>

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

// The code point of the valid sequence of LENGTH bytes at TEXT[at].
char32_t code_point(std::string_view text, size_t at, size_t length) {
    static constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code = static_cast<unsigned char>(text[at]) & LEAD_BITS[length];
    for (size_t i = 1; i < length; ++i) {
        code = code << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    return code;
}

// Unicode's category Cf (format) as of Unicode 15.1, with the line
// separator (Zl, U+2028) and the paragraph separator (Zp, U+2029) beside
// it, as ranges of code points.
struct CodeRange {
    char32_t first, last;
};
constexpr CodeRange FORMAT_CHARACTERS[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number sign .. Arabic number mark above
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound mark above, piastre mark above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero width space, non-joiner, joiner; left-to-right, right-to-left mark
    {0x2028, 0x202E},    // line, paragraph separator; the embeddings and overrides
    {0x2060, 0x2064},    // word joiner .. invisible plus
    {0x2066, 0x206F},    // the isolates .. nominal digit shapes
    {0xFEFF, 0xFEFF},    // zero width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},    // interlinear annotation anchor .. terminator
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format letter overlap .. up step
    {0x1D173, 0x1D17A},  // musical symbol begin beam .. end phrase
    {0xE0001, 0xE0001},  // language tag
    {0xE0020, 0xE007F},  // tag space .. cancel tag
};

constexpr bool ascending(const CodeRange* ranges, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (ranges[i].first > ranges[i].last) return false;
        if (i > 0 && ranges[i - 1].last + 1 >= ranges[i].first) return false;
    }
    return true;
}
static_assert(ascending(FORMAT_CHARACTERS, sizeof FORMAT_CHARACTERS / sizeof FORMAT_CHARACTERS[0]),
              "the ranges are sorted, apart and not adjoining, for the binary search");

// The length of the character at TEXT[at] that shown() escapes though it is
// valid UTF-8 of LENGTH bytes (a C1 control, a format character), or 0.
size_t hidden_length(std::string_view text, size_t at, size_t length) {
    if (length < 2) return 0;
    const char32_t code = code_point(text, at, length);
    return (code >= 0x80 && code <= 0x9F) || is_format_character(code) ? length : 0;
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
        const size_t hidden = hidden_length(text, at, length);
        if (length == 0 || byte < 0x20 || byte == 0x7F || hidden != 0) {
            const size_t escaped = hidden != 0 ? hidden : 1;
            for (size_t i = 0; i < escaped; ++i) {
                append_hex(out, static_cast<unsigned char>(text[at + i]));
            }
            at += escaped;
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

bool is_format_character(char32_t code_point) {
    const CodeRange* const end = std::end(FORMAT_CHARACTERS);
    const CodeRange* range =
        std::lower_bound(std::begin(FORMAT_CHARACTERS), end, code_point,
                         [](const CodeRange& r, char32_t code) { return r.last < code; });
    return range != end && range->first <= code_point;
}

std::optional<HiddenCharacter> hidden_character_at(std::string_view text, size_t at) {
    const size_t length = sequence_length(text, at);
    if (hidden_length(text, at, length) == 0) return std::nullopt;
    return HiddenCharacter{text.substr(at, length), code_point(text, at, length)};
}

std::optional<HiddenCharacter> first_hidden_character(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        if (std::optional<HiddenCharacter> hidden = hidden_character_at(text, at)) return hidden;
        const size_t length = sequence_length(text, at);
        at += length == 0 ? 1 : length;
    }
    return std::nullopt;
}

namespace {

// The columns of one code point past ASCII, as wcwidth() counts them in
// the C.UTF-8 locale (glibc's tables of East Asian widths and combining
// marks), set for this thread alone for the call. Without that locale, or
// for a code point it does not know, one column.
size_t code_point_width(char32_t code) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) return 1;
    const locale_t before = uselocale(utf8);
    const int width = wcwidth(static_cast<wchar_t>(code));
    uselocale(before);
    return width < 0 ? 1 : static_cast<size_t>(width);
}

}  // namespace

size_t display_width(std::string_view text) {
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t length = sequence_length(text, at);
        if (length < 2) {
            ++width;
            ++at;
            continue;
        }
        width += code_point_width(code_point(text, at, length));
        at += length;
    }
    return width;
}

std::string padded(std::string_view text, size_t columns) {
    std::string out(text);
    const size_t width = display_width(text);
    if (width < columns) out.append(columns - width, ' ');
    return out;
}

std::string device_prints(const std::vector<std::string>& lines) {
    std::string text = " (the device prints ";
    for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "; ") + in_quotes(lines[i]);
    return text + ")";
}

}  // namespace sorvane::pack
