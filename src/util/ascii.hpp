#pragma once
// Letter case of words that are ASCII by definition (HTTP methods and media types, SQL keywords,
// encoding and column names compared without case): ASCII letters only, whatever the locale;
// every other byte stays as it is.

#include <string>
#include <string_view>

namespace vexa::util {

[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

[[nodiscard]] inline std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace vexa::util
