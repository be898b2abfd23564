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
    const util::CHandle<char*, duckdb_free> text(owned);
    return text ? std::string(text.get()) : std::string();
}

std::string take_string(const char* owned) {
    // Several C API calls return `const char*` that the caller must still free.
    return take_string(const_cast<char*>(owned));
}

std::string error_text(const char* text, std::string_view fallback) {
    if (text == nullptr) return std::string(fallback);
    std::string message(text);
    // The parser adds the statement's location to its error, and preparing the statement adds
    // it again: the message then ends in the same block twice.
    constexpr std::string_view k_block = "\n\nLINE ";
    const std::size_t last = message.rfind(k_block);
    if (last == std::string::npos || last == 0) return message;
    const std::size_t before = message.rfind(k_block, last - 1);
    if (before == std::string::npos) return message;
    const std::string_view whole(message);
    if (whole.substr(before, last - before) == whole.substr(last)) message.erase(last);
    return message;
}

void throw_error_data(duckdb_error_data error, const std::string& fallback) {
    const util::CHandle<duckdb_error_data, duckdb_destroy_error_data> owned(error);
    if (owned && duckdb_error_data_has_error(owned.get())) {
        throw Error(error_text(duckdb_error_data_message(owned.get()), fallback),
                    duckdb_error_data_error_type(owned.get()));
    }
    throw Error(fallback, DUCKDB_ERROR_INVALID);
}

void throw_result_error(const ResultHandle& result) {
    const char* error = duckdb_result_error(result.get());
    throw Error(error_text(error, "DuckDB failed without a message"),
                duckdb_result_error_type(result.get()));
}

}  // namespace vexa::duck::detail
