// Text helpers of sorvane-pack's messages and listings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace sorvane::pack {

// Text in double quotes, with quotes, backslashes and bytes outside
// printable ASCII escaped, so names and versions show exactly.
inline std::string in_quotes(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const unsigned char ch = static_cast<unsigned char>(c);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += c;
        } else if (ch < 0x20 || ch >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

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

}  // namespace sorvane::pack
