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

}  // namespace vexa::duck::detail
