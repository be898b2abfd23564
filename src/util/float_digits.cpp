#include "util/float_digits.hpp"

#include <charconv>
#include <cstring>

namespace vexa::util {

char* write_shortest(char* out, double value, int min_point, ExponentStyle style) {
    // to_chars in scientific form gives the shortest digits as "-d.ddde-XX".
    char sci[32];
    const char* const end =
        std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    // Digits: the first, then those after the point (if any), up to the 'e'.
    char digits[20];
    digits[0] = *p++;
    int count = 1;
    if (*p == '.') {
        for (++p; *p != 'e'; ++p) digits[count++] = *p;
    }
    // Exponent: 'e', a sign, two or three digits.
    const bool negative_exponent = p[1] == '-';
    int exponent = 0;
    for (const char* q = p + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
    if (negative_exponent) exponent = -exponent;
    const int point = exponent + 1;

    if (point >= min_point && point <= 16) {
        if (point <= 0) {
            *out++ = '0';
            *out++ = '.';
            std::memset(out, '0', static_cast<std::size_t>(-point));
            out += -point;
            std::memcpy(out, digits, static_cast<std::size_t>(count));
            return out + count;
        }
        if (point < count) {
            std::memcpy(out, digits, static_cast<std::size_t>(point));
            out += point;
            *out++ = '.';
            std::memcpy(out, digits + point, static_cast<std::size_t>(count - point));
            return out + (count - point);
        }
        std::memcpy(out, digits, static_cast<std::size_t>(count));
        out += count;
        std::memset(out, '0', static_cast<std::size_t>(point - count));
        out += point - count;
        *out++ = '.';
        *out++ = '0';
        return out;
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
        out += count - 1;
    }
    *out++ = 'e';
    if (negative_exponent) {
        *out++ = '-';
    } else if (style == ExponentStyle::python) {
        *out++ = '+';
    }
    const int magnitude = negative_exponent ? -exponent : exponent;
    if (style == ExponentStyle::python && magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
}

void append_shortest(std::string& out, double value, int min_point, ExponentStyle style) {
    char buf[k_max_shortest];
    out.append(buf, write_shortest(buf, value, min_point, style));
}

}  // namespace vexa::util
