#include "util/float_digits.hpp"

#include <charconv>
#include <cstdlib>

namespace vexa::util {

void append_shortest(std::string& out, double value, int min_point, ExponentStyle style) {
    // to_chars in scientific form gives the shortest digits as "-d.ddde-XX".
    char sci[32];
    char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[20];
    digits[0] = '0';
    int count = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') digits[count++] = *p;
    }
    int exponent = 0;
    if (p < end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
    const int point = exponent + 1;

    char buf[48];
    char* w = buf;
    if (negative) *w++ = '-';
    if (point >= min_point && point <= 16) {
        if (point <= 0) {
            *w++ = '0';
            *w++ = '.';
            for (int i = point; i < 0; ++i) *w++ = '0';
            for (int i = 0; i < count; ++i) *w++ = digits[i];
        } else if (point < count) {
            for (int i = 0; i < point; ++i) *w++ = digits[i];
            *w++ = '.';
            for (int i = point; i < count; ++i) *w++ = digits[i];
        } else {
            for (int i = 0; i < count; ++i) *w++ = digits[i];
            for (int i = count; i < point; ++i) *w++ = '0';
            *w++ = '.';
            *w++ = '0';
        }
    } else {
        *w++ = digits[0];
        if (count > 1) {
            *w++ = '.';
            for (int i = 1; i < count; ++i) *w++ = digits[i];
        }
        *w++ = 'e';
        if (exponent < 0) {
            *w++ = '-';
        } else if (style == ExponentStyle::python) {
            *w++ = '+';
        }
        const int magnitude = std::abs(exponent);
        if (style == ExponentStyle::python && magnitude < 10) *w++ = '0';
        w = std::to_chars(w, buf + sizeof buf, magnitude).ptr;
    }
    out.append(buf, static_cast<std::size_t>(w - buf));
}

}  // namespace vexa::util
