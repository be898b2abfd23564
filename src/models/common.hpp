#pragma once
// The shared option records of the records layer. The errors a user reads (KnownError and its
// kinds) are in util/known_error.hpp; HttpError, the framework-level error whose answer is
// {"detail": ...} with its status, is named here too.
//
// UserOption describes one field of a form that the add-in draws (engine options, credential
// options, the service's settings); UserOptionUpdate is the same with every field optional.
// Both travel through the record codec (util/record.hpp).
//
// The option presets are process-wide and immutable: each single preset is one object for the
// whole process, and each preset list is handed out as a fresh copy that the caller adjusts
// with change_option. Nothing here is built before its first use. Everything is thread-safe.

#include <boost/describe.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "util/record.hpp"

namespace vexa::models {

//! The web layer's HTTP error (status and detail), named here too for the records layer.
using util::HttpError;

//! Value types of an option; each travels as its name ("file_path").
enum class OptionValueType { bool_, str_, int_, choice, file_path, show_file, custom };
BOOST_DESCRIBE_ENUM(OptionValueType, bool_, str_, int_, choice, file_path, show_file, custom)

//! The value an option starts with: kept as the JSON type it was given (no conversion).
using OptionDefault = std::variant<bool, std::int64_t, std::string>;

//! One option of a form.
struct UserOption {
    std::string name;
    std::string display_name;
    std::optional<std::string> doc;
    OptionValueType value_type = OptionValueType::str_;
    std::optional<util::JsonObject> options;  //!< for choice: stored value -> text shown
    std::optional<std::string> call;          //!< the route that refreshes this option
    std::optional<std::vector<std::string>> call_params;
    bool required = false;
    bool user_write = true;
    bool hide_value = false;
    bool hidden = false;
    std::optional<OptionDefault> default_value;
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "name", .required = true},
        {.member = "display_name", .required = true, .title = "Name shown in UI"},
        {.member = "doc", .title = "Help for user"},
        {.member = "value_type", .required = true},
        {.member = "options", .title = "Possible values"},
        {.member = "call", .title = "Call to api"},
        {.member = "call_params", .title = "Parameters required before calling api"},
        {.member = "hide_value", .title = "Hide value, use for passwords"},
        {.member = "hidden", .title = "Do not show, use for wizards and synthetic fields"},
    };

    //! The log shows a masked default for an option whose value is hidden (a password).
    bool log_hides(std::string_view field) const { return hide_value && field == "default_value"; }
};
BOOST_DESCRIBE_STRUCT(UserOption, (),
                      (name, display_name, doc, value_type, options, call, call_params, required,
                       user_write, hide_value, hidden, default_value))

//! The fields of one option to change; a field left null does not change.
struct UserOptionUpdate {
    std::optional<std::string> name;
    std::optional<std::string> display_name;
    std::optional<std::string> doc;
    std::optional<OptionValueType> value_type;
    std::optional<util::JsonObject> options;
    std::optional<std::string> call;
    std::optional<std::vector<std::string>> call_params;
    std::optional<bool> required;
    std::optional<bool> user_write;
    std::optional<bool> hide_value;
    std::optional<bool> hidden;
    std::optional<OptionDefault> default_value;
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "display_name", .title = "Name shown in UI"},
        {.member = "doc", .title = "Help for user"},
        {.member = "options", .title = "Possible values"},
        {.member = "call", .title = "Call to api"},
        {.member = "call_params", .title = "Parameters required before calling api"},
        {.member = "hide_value", .title = "Hide value, use for passwords"},
        {.member = "hidden", .title = "Do not show, use for wizards and synthetic fields"},
    };

    bool log_hides(std::string_view field) const {
        return hide_value.value_or(false) && field == "default_value";
    }
};
BOOST_DESCRIBE_STRUCT(UserOptionUpdate, (),
                      (name, display_name, doc, value_type, options, call, call_params, required,
                       user_write, hide_value, hidden, default_value))

// ---- option presets (one object each for the whole process) ----

const UserOption& load_to_memory_option();
const UserOption& cache_option();
const UserOption& host_option();
const UserOption& port_option();
const UserOption& database_option();
const UserOption& db_schema_option();
const UserOption& root_path_option();
const UserOption& path_pattern_option();
const UserOption& include_subdirectories_option();
//! Named "schema" (not "db_schema"): the hidden load schema of file sources.
const UserOption& load_schema_option();
const UserOption& header_row_option();
//! Named "database", like database_option: a file database's path stands in its place.
const UserOption& db_path_option();

//! cache_option, load_to_memory_option: a new copy on every call.
std::vector<UserOption> cache_options();
//! host_option, port_option: a new copy on every call.
std::vector<UserOption> net_options();
//! root_path_option, path_pattern_option, include_subdirectories_option: a new copy.
std::vector<UserOption> file_options();

//! Sets `field` of every option in `src` named `name` to `value` (all of them, not only the
//! first); nothing happens when no option has the name.
template <class M, class V>
void change_option(std::vector<UserOption>& src, std::string_view name, M UserOption::*field,
                   V&& value) {
    for (UserOption& option : src) {
        if (option.name == name) option.*field = value;
    }
}

//! As above with the field named by its text (one of the twelve field names) and the value as
//! JSON, which must fit the field's type. Throws std::invalid_argument for another field name or
//! a value the field cannot hold.
void change_option(std::vector<UserOption>& src, std::string_view name, std::string_view field,
                   const nlohmann::ordered_json& value);

}  // namespace vexa::models
