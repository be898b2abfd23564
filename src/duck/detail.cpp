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

void throw_error_data(duckdb_error_data error, const std::string& fallback) {
    const util::CHandle<duckdb_error_data, duckdb_destroy_error_data> owned(error);
    if (owned && duckdb_error_data_has_error(owned.get())) {
        throw Error(duckdb_error_data_message(owned.get()),
                    duckdb_error_data_error_type(owned.get()));
    }
    throw Error(fallback, DUCKDB_ERROR_INVALID);
}

void throw_result_error(const ResultHandle& result) {
    const char* error = duckdb_result_error(result.get());
    throw Error(error != nullptr ? error : "DuckDB failed without a message",
                duckdb_result_error_type(result.get()));
}

}  // namespace vexa::duck::detail
