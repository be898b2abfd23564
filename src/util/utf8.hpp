#pragma once
// UTF-8 reading and writing shared by the text forms and the JSON writers. Texts of the system are
// UTF-8; a byte that does not start a well-formed sequence (overlong forms, surrogates and values
// beyond U+10FFFF included) is reported as invalid so that each writer can apply its own rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::util {

struct Utf8Char {
    char32_t code_point = 0;  //!< the decoded character; the byte itself when not valid
    unsigned length = 1;      //!< bytes taken: 1 to 4; 1 for an invalid byte
    bool valid = true;
};

//! Decodes the character that starts at `pos`; requires pos < text.size().
inline Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) -> unsigned {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};
    const Utf8Char invalid{b0, 1, false};
    auto cont = [&](std::size_t i) { return (byte(i) & 0xC0u) == 0x80u; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(pos + 1)) return invalid;
        return {((b0 & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu), 2, true};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned b1 = byte(pos + 1);
        if (!cont(pos + 1) || !cont(pos + 2)) return invalid;
        if (b0 == 0xE0 && b1 < 0xA0) return invalid;   // overlong
        if (b0 == 0xED && b1 >= 0xA0) return invalid;  // surrogate
        return {((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu), 3, true};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned b1 = byte(pos + 1);
        if (!cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) return invalid;
        if (b0 == 0xF0 && b1 < 0x90) return invalid;   // overlong
        if (b0 == 0xF4 && b1 >= 0x90) return invalid;  // beyond U+10FFFF
        return {((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((byte(pos + 2) & 0x3Fu) << 6) |
                    (byte(pos + 3) & 0x3Fu),
                4, true};
    }
    return invalid;
}

//! Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
//! U+10FFFF). Fast on ASCII.
bool is_valid_utf8(std::string_view text);

//! The text Python's UTF-8 decoder gives for the first byte of `text` that does not decode
//! ("'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"), or none when all
//! of it is well-formed.
std::optional<std::string> utf8_decode_error(std::string_view text);

//! `text` decoded as Python's UTF-8 decoder with errors="replace" decodes it: well-formed text
//! unchanged, and one U+FFFD for each maximal subpart of an ill-formed sequence (a lead byte with
//! the continuation bytes that fit it so far), so "\xE2\x82" cut short is one U+FFFD and the
//! surrogate "\xED\xA0\x80" three.
std::string utf8_replace(std::string_view text);

//! Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

//! Appends `width` lower-case hexadecimal digits of `value`.
inline void append_hex(std::string& out, std::uint32_t value, int width) {
    constexpr char k_digits[] = "0123456789abcdef";
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
        out += k_digits[(value >> shift) & 0xF];
}

}  // namespace vexa::util
