#pragma once
// Version of the mdxparse library. The service checks it at start so that it never runs
// against a parser library of another interface.

#include <string_view>

#include "mdxparse/export.hpp"

namespace mdxparse {

//! The version of the interface these headers describe, "MAJOR.MINOR.PATCH". A program compares
//! it with version() of the library it runs against.
inline constexpr const char* k_header_version = "0.1.1";

//! The library's version text, "MAJOR.MINOR.PATCH".
MDXPARSE_API const char* version() noexcept;

//! Whether a library of version `library` serves programs built against these headers: the same
//! major version, and while the major version is 0 the same minor version too. Inline, so that
//! it is the program's copy of the headers that judges.
[[nodiscard]] inline bool compatible_version(std::string_view library) noexcept {
    const std::string_view header = k_header_version;
    // The text before the `parts`-th dot (all of it when it has fewer dots).
    const auto prefix = [](std::string_view text, int parts) {
        std::size_t end = std::string_view::npos;
        for (std::size_t from = 0; parts-- > 0; from = end + 1)
            if ((end = text.find('.', from)) == std::string_view::npos) break;
        return text.substr(0, end);
    };
    const int parts = header.substr(0, header.find('.')) == "0" ? 2 : 1;
    return prefix(library, parts) == prefix(header, parts);
}

}  // namespace mdxparse
