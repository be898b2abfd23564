#include "util/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vexa::util {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Most text is ASCII: skip it eight bytes at a time.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        std::uint32_t code_point;
        std::uint32_t minimum;
        if ((c & 0xE0) == 0xC0) {
            length = 2, code_point = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code_point = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code_point = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (end - p < length) return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code_point = (code_point << 6) | (p[i] & 0x3F);
        }
        if (code_point < minimum || code_point > 0x10FFFF ||
            (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            return false;
        }
        p += length;
    }
    return true;
}

std::optional<std::string> utf8_decode_error(std::string_view text) {
    if (is_valid_utf8(text)) return std::nullopt;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char ch = decode_utf8(text, pos);
        if (ch.valid) {
            pos += ch.length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[pos]);
        const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        const char* reason = "invalid continuation byte";
        if (byte < 0xC2 || byte > 0xF4) {
            reason = "invalid start byte";
        } else if (pos + needed > text.size()) {
            reason = "unexpected end of data";
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", byte);
        return std::string("'utf-8' codec can't decode byte ") + hex + " in position " +
               std::to_string(pos) + ": " + reason;
    }
    return std::nullopt;
}

}  // namespace vexa::util
