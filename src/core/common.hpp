#pragma once
// Small helpers many components share: the JSON answer body of data (DataJsonAnswer) and one
// member of a streamed answer (encode_json_field), SQL literal quoting of one value, the lookup
// of a class by name in a registry, the trace lines of an error, and integers written as text.
//
// All of it is stateless and may run on any thread.

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "logger_conf.hpp"
#include "state_database.hpp"
#include "util/json_writer.hpp"
#include "util/record.hpp"
#include "util/text_forms.hpp"

namespace vexa::core {

// ---- JSON of data ----

//! The body of a data answer: compact UTF-8 JSON as the data writer writes it (NaN and
//! infinities as null, binary values as null). Media type application/json.
struct DataJsonAnswer {
    static constexpr std::string_view media_type = "application/json";
    static std::string render(const nlohmann::ordered_json& content);
};

//! One member of a JSON object without the enclosing braces: "\"rows\":5".
std::string encode_json_field(std::string_view name, const nlohmann::ordered_json& value);

// ---- SQL ----

//! `value` as an SQL literal: null gives the text null, a text its apostrophes doubled inside
//! apostrophes, any other value its ordinary text form (5 stays 5).
std::string sql_escape(const nlohmann::ordered_json& value);

// ---- registries ----

//! The entry of `classes` (a registry's class table, keys in lower case) under the lower-case
//! form of `name`, or none. An empty name, a registry without a table (null) and a name the
//! table lacks are each logged at error level ("class name is empty", "<registry> have no
//! classes", "<registry> have no such class: <name>") and give none.
template <class Classes>
auto get_named_class(std::string_view registry, const Classes* classes, std::string_view name)
    -> std::optional<std::remove_cvref_t<decltype(classes->begin()->second)>> {
    const std::string lower = util::py_lower(name);
    if (lower.empty()) {
        error_log("class name is empty");
        return std::nullopt;
    }
    if (classes == nullptr) {
        error_log(std::string(registry) + " have no classes");
        return std::nullopt;
    }
    for (const auto& [key, entry] : *classes) {
        if (key == lower) return entry;
    }
    error_log(std::string(registry) + " have no such class: " + lower);
    return std::nullopt;
}

// ---- errors and texts ----

//! The trace lines of an error as the error answers carry them (see util::trace_lines): the
//! catching frame dropped, the frames from the first of our own code on, each line followed by
//! an empty text. Empty for an error that recorded no frame of ours.
std::vector<std::string> get_trace_string(const std::exception& error);

//! The integer that `s` writes (an optional sign, blanks around it, "_" between digits), or `s`
//! itself when it writes none, also when the number is beyond the 64-bit range.
std::variant<std::int64_t, std::string> try_convert_to_int(std::string_view s);

}  // namespace vexa::core
