#pragma once
// Byte strings of the DIME tests written as hex, the way the record layout is written out.

#include <string>
#include <string_view>

namespace vexa::test {

//! "0E 10 00 04" -> the four bytes (blanks between bytes optional).
inline std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

//! The bytes as "0E 10 00 04".
inline std::string to_hex(std::string_view bytes) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (!out.empty()) out += ' ';
        out += k_digits[b >> 4];
        out += k_digits[b & 15];
    }
    return out;
}

}  // namespace vexa::test
