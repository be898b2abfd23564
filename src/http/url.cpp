/*
 * Turns percent-escaped request text into UTF-8 in two passes. url_decode() first collects raw
 * bytes, and only then does append_valid_utf8() repair them, so a character whose bytes come from
 * separate escapes is checked as one sequence. parse_query() splits at the separators as written
 * and decodes each half afterwards, so an escaped & or = stays part of its name or value.
 */
#include "http/url.hpp"

namespace vexa::http {
namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies `in` to `out`, replacing each maximal ill-formed subsequence (Unicode 15, table 3-7) by
// U+FFFD, so that what handlers see is always valid UTF-8.
void append_valid_utf8(std::string& out, std::string_view in) {
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A len left at 0 marks a byte that cannot start a sequence, such as a stray 0x80. lo and
        // hi bound the second byte alone, where overlong forms, surrogates and values past
        // U+10FFFF show themselves.
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3, lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            len = 3;
        } else if (c == 0xED) {
            len = 3, hi = 0x9F;
        } else if (c == 0xF0) {
            len = 4, lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4, hi = 0x8F;
        }
        // j stops at the first byte that cannot continue the sequence; it is not consumed.
        std::size_t j = i + 1;
        bool whole = len != 0;
        // For E2 82 41, len is 3, 82 is accepted and 41 is not: one U+FFFD stands for E2 82, and i
        // moves to 41, which the next round copies as "A".
        for (std::size_t k = 1; whole && k < len; ++k) {
            const auto d = j < n ? static_cast<unsigned char>(in[j]) : 0;
            whole = j < n && d >= (k == 1 ? lo : 0x80) && d <= (k == 1 ? hi : 0xBF);
            if (whole) ++j;
        }
        if (whole) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append(k_replacement);
            i = j;
        }
    }
}

}  // namespace

std::string url_decode(std::string_view text, bool plus_is_space) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The bound keeps both digits inside the text: for "%4", i + 2 is 2, not below the size,
        // so both characters are copied as they are.
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            bytes += ' ';
        } else {
            bytes += c;
        }
    }
    std::string out;
    out.reserve(bytes.size());
    append_valid_utf8(out, bytes);
    return out;
}

QueryParams parse_query(std::string_view query) {
    QueryParams params;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first '=' separates, so "a=b=c" gives the name "a" and the value "b=c".
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            params.emplace_back(url_decode(piece, true), std::string());
        } else {
            params.emplace_back(url_decode(piece.substr(0, eq), true),
                                url_decode(piece.substr(eq + 1), true));
        }
    }
    return params;
}

}  // namespace vexa::http
