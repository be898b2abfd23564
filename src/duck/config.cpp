/*
 * Builds the start-up settings for a database and keeps automatic extension installing and loading
 * off. The constructor writes "false" for both extension settings, and set() guards them against
 * any other value afterwards. The named helpers go through set() too, so a refused value throws
 * there as well.
 */
#include "duck/config.hpp"

#include <cctype>
#include <string>

#include "duck/detail.hpp"
#include "duck/error.hpp"

namespace vexa::duck {

namespace {

constexpr std::string_view k_extension_settings[] = {"autoinstall_known_extensions",
                                                     "autoload_known_extensions"};

// DuckDB reads setting names and boolean values without regard to case.
bool same_ignoring_case(std::string_view text, std::string_view lower) {
    // Equal lengths are what make indexing both strings with one counter valid below.
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only text is folded, so lower must already be lower case: "FALSE" matches "false". The
        // cast is needed because std::tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    }
    return true;
}

bool is_extension_setting(std::string_view name) {
    for (auto setting : k_extension_settings) {
        if (same_ignoring_case(name, setting)) return true;
    }
    return false;
}

}  // namespace

Config::Config() {
    if (duckdb_create_config(handle_.out()) == DuckDBError) {
        throw Error("DuckDB could not create a configuration");
    }
    for (auto setting : k_extension_settings) {
        // Known names with a valid value: this cannot fail.
        duckdb_set_config(handle(), std::string(setting).c_str(), "false");
    }
}

Config& Config::set(std::string_view name, std::string_view value) {
    const std::string c_name = detail::c_text(name, "DuckDB setting name");
    const std::string c_value = detail::c_text(value, "DuckDB setting value");
    // Only the word false passes, in any case; other spellings such as "0" are refused too.
    if (is_extension_setting(name) && !same_ignoring_case(value, "false")) {
        throw Error("DuckDB setting " + c_name + " stays false: extensions are never installed " +
                    "or loaded automatically");
    }
    if (duckdb_set_config(handle(), c_name.c_str(), c_value.c_str()) == DuckDBError) {
        throw Error("DuckDB rejected the setting " + c_name + " = '" + c_value + "'",
                    DUCKDB_INVALID_CONFIGURATION);
    }
    return *this;
}

Config& Config::without_file_access() { return set("enable_external_access", "false"); }

Config& Config::read_only() { return set("access_mode", "READ_ONLY"); }

}  // namespace vexa::duck
