/*
 * Turns bytes into base64 text and back. One encoder and one decoder do the work for both
 * alphabets and take the alphabet as data: the encoder its 64 characters, the decoder a table
 * built at compile time that gives the 6-bit value of a byte. The public functions just choose
 * which to pass, so a change to either loop reaches both variants.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace vexa::util {
namespace {

constexpr std::string_view k_standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view k_urlsafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Lies outside the values 0 to 63, so it cannot be mistaken for a decoded character.
constexpr std::uint8_t k_skip = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(bool urlsafe) {
    DecodeTable table{};
    table.fill(k_skip);
    for (std::size_t i = 0; i < k_standard.size(); ++i) {
        table[static_cast<unsigned char>(k_standard[i])] = static_cast<std::uint8_t>(i);
    }
    // Added to the standard entries, not put in their place: "+" and "-" both read as 62.
    if (urlsafe) {
        table['-'] = 62;
        table['_'] = 63;
    }
    return table;
}

constexpr DecodeTable k_standard_table = make_table(false);
constexpr DecodeTable k_urlsafe_table = make_table(true);

std::string encode(std::string_view data, std::string_view alphabet) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Goes through uint8_t because a plain char may be signed: 0xff would widen to 0xffffffff and
    // overwrite its neighbours' bits in n.
    auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(std::uint8_t(data[at])); };
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    // One byte left makes two characters and "==", two make three and "=". "M" (0x4d) splits into
    // 19 and 16, giving "TQ==".
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        const std::uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += rest == 2 ? alphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Reads a group of four characters at a time and writes each byte as soon as its bits are in.
// "=" counts only from the third place of a group on; the unused low bits of a last partial
// group are dropped unchecked, so every text a lenient encoder wrote still reads.
std::string decode(std::string_view s, const DecodeTable& table) {
    std::string out;
    out.reserve(s.size() / 4 * 3 + 3);
    int quad_pos = 0;
    int pads = 0;
    std::uint8_t left = 0;
    for (const char c : s) {
        if (c == '=') {
            // Two characters need two "=", three need one. The second "=" of "TQ==" makes 2 + 2
            // and ends the reading. Before the third place the first test fails, so pads is not
            // counted.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const std::uint8_t v = table[static_cast<unsigned char>(c)];
        if (v == k_skip) continue;
        // An "=" in mid-group that did not complete it must not count towards the padding of a
        // later group.
        pads = 0;
        switch (quad_pos) {
            case 0:
                left = v;
                break;
            case 1:
                out += static_cast<char>(left << 2 | v >> 4);
                left = v & 0x0f;
                break;
            case 2:
                out += static_cast<char>(left << 4 | v >> 2);
                left = v & 0x03;
                break;
            default:
                out += static_cast<char>(left << 6 | v);
                break;
        }
        quad_pos = (quad_pos + 1) % 4;
    }
    // Whole groups have written three bytes each and the stray character none, so five characters
    // are reported as 3 / 3 * 4 + 1.
    if (quad_pos == 1) {
        throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" +
                                    std::to_string(out.size() / 3 * 4 + 1) +
                                    ") cannot be 1 more than a multiple of 4");
    }
    if (quad_pos != 0) throw std::invalid_argument("Incorrect padding");
    return out;
}

}  // namespace

std::string b64encode(std::string_view data) { return encode(data, k_standard); }

std::string urlsafe_b64encode(std::string_view data) { return encode(data, k_urlsafe); }

std::string b64decode(std::string_view s) { return decode(s, k_standard_table); }

std::string urlsafe_b64decode(std::string_view s) { return decode(s, k_urlsafe_table); }

}  // namespace vexa::util
