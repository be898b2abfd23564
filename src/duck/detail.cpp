#include "duck/detail.hpp"

#include <cstring>

#include "duck/error.hpp"

namespace vexa::duck::detail {

std::string c_text(std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos) {
        throw Error(std::string(what) + " contains a NUL character");
    }
    return std::string(text);
}

std::string take_string(char* owned) {
    if (owned == nullptr) return {};
    std::string copy(owned);
    duckdb_free(owned);
    return copy;
}

std::string take_string(const char* owned) {
    // Several C API calls return `const char*` that the caller must still free.
    return take_string(const_cast<char*>(owned));
}

void throw_error_data(duckdb_error_data error, const std::string& fallback) {
    std::string message = fallback;
    duckdb_error_type type = DUCKDB_ERROR_INVALID;
    if (error != nullptr && duckdb_error_data_has_error(error)) {
        message = duckdb_error_data_message(error);
        type = duckdb_error_data_error_type(error);
    }
    duckdb_destroy_error_data(&error);
    throw Error(message, type);
}

void throw_result_error(duckdb_result& result) {
    const char* error = duckdb_result_error(&result);
    Error failure(error != nullptr ? error : "DuckDB failed without a message",
                  duckdb_result_error_type(&result));
    duckdb_destroy_result(&result);
    throw failure;
}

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

}  // namespace vexa::duck::detail
