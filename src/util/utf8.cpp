/*
 * Checks UTF-8, describes its first error in the words of Python's codec, and replaces malformed
 * parts. The last two first call is_valid_utf8(), so that valid text takes the short way, and walk
 * the text by character only when it fails.
 */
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
            // memcpy reads the word at any alignment. The mask tests the top bit of every byte, so
            // byte order does not matter.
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
        // The lead byte gives the length, its payload bits and the smallest code point that needs
        // that length. A stray continuation byte (0x80 to 0xBF) matches no pattern and is refused.
        if ((c & 0xE0) == 0xC0) {
            length = 2, code_point = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code_point = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code_point = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // Must come before the loop, which reads up to p[length - 1].
        if (end - p < length) return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code_point = (code_point << 6) | (p[i] & 0x3F);
        }
        // Refuses overlong forms (C0 AF decodes to 0x2F, below 0x80), surrogates and values past
        // the Unicode range.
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
    // Skips valid characters up to the first bad byte; the position reported counts bytes. For
    // "ab" followed by FF it reports byte 0xff in position 2.
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char ch = decode_utf8(text, pos);
        if (ch.valid) {
            pos += ch.length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[pos]);
        const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        const char* reason = "invalid continuation byte";
        // Continuation bytes, C0 and C1 (which could only start overlong forms) and bytes above F4
        // never begin a character.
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

namespace {

// The length of the well-formed prefix of the sequence starting at `pos`: its whole length when
// it is a character, else the bytes of its maximal subpart (at least 1), with `valid` false.
Utf8Char maximal_subpart(std::string_view text, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    unsigned length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // Narrowing the second byte rules out overlong forms after E0 and F0, surrogates after ED
        // and values above 0x10FFFF after F4.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return {b0, 1, false};
    }
    for (unsigned i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return {b0, i, false};
        const auto b = static_cast<unsigned char>(text[pos + i]);
        // The bad byte is not counted, so it is examined afresh: E2 82 41 gives length 2, and the
        // 41 survives as "A".
        if (b < low || b > high) return {b0, i, false};
        // The narrowed range holds for the second byte only.
        low = 0x80;
        high = 0xBF;
    }
    return decode_utf8(text, pos);
}

}  // namespace

std::string utf8_replace(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            out += text[pos++];
            continue;
        }
        const Utf8Char ch = maximal_subpart(text, pos);
        if (ch.valid) {
            out.append(text.substr(pos, ch.length));
        } else {
            // U+FFFD in UTF-8, once for each maximal subpart: ED A0 80 yields three, as A0 is
            // refused after ED and both remaining bytes stand alone.
            out += "\xEF\xBF\xBD";
        }
        pos += ch.length;
    }
    return out;
}

}  // namespace vexa::util
