#pragma once
// The connection records: a connection as a caller describes it (ConnectionParams,
// NewConnectionParams) and as the state database keeps it (ConnectionItem), the named settings
// sets and their applications (ConnectionSettings, NewConnectionSettings, ConnectionSettingLink),
// the kind of an engine (ConnectionKind), the filter around a saved query (CommonFilter), the
// columns of a file preview's schema (SchemaItemIn, SchemaItemOut) and the preview type names.
//
// Every record travels through the record codec (util/record.hpp): fields in the order declared
// here, unknown members ignored, and the fields the caller gave remembered in `fields_set`, so
// that the store and export write only those. Option maps (`custom_options`) are free JSON
// objects from option names to values. Plain values: safe to share once built.

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "data/value.hpp"
#include "models/auth.hpp"
#include "util/record.hpp"

namespace vexa::models {

//! What kind of source an engine serves; travels as its name ("xmla_proxy").
enum class ConnectionKind {
    sql,         //!< a database server; the default kind of an engine
    local,       //!< files, database files and the local analytic context
    xmla_proxy,  //!< a remote XMLA server, also reached through the pass-through
    xmla,        //!< a BI platform served to OLAP clients through an OLAP backend
};
BOOST_DESCRIBE_ENUM(ConnectionKind, sql, local, xmla_proxy, xmla)

//! How a common filter treats the rows whose column equals the value.
enum class CommonFilterType { remove_one, keep_one };
BOOST_DESCRIBE_ENUM(CommonFilterType, remove_one, keep_one)

//! A filter that the saved-query layer wraps around a query's result.
struct CommonFilter {
    CommonFilterType filter_type = CommonFilterType::keep_one;
    std::string column;
    //! Kept in the JSON type it was given: 5 stays an integer, "5" a text.
    std::variant<std::string, std::int64_t, double> value;
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "filter_type", .required = true},
        {.member = "column", .required = true},
        {.member = "value", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(CommonFilter, (), (filter_type, column, value))

//! A preview type name; travels as its text ("int", "null").
enum class DType { null_, int_, float_, string, boolean, datetime, date, duration };
BOOST_DESCRIBE_ENUM(DType, null_, int_, float_, string, boolean, datetime, date, duration)

//! The type names of load schemas of file connections, in the order the add-in lists them.
inline constexpr std::array<std::string_view, 7> dtypes_supported = {
    "int", "float", "string", "boolean", "datetime", "date", "duration"};

//! The preview type of a value by the name of its plain type; a type not listed is "string".
inline constexpr std::array<std::pair<std::string_view, DType>, 6> dtype_mapping = {{
    {"str", DType::string},
    {"bool", DType::boolean},
    {"int", DType::int_},
    {"float", DType::float_},
    {"datetime", DType::datetime},
    {"date", DType::date},
}};

//! The preview type of a non-null cell: texts "string", booleans "boolean" (never "int"),
//! integers of any width "int", floats "float", date-times "datetime" (never "date"), dates
//! "date", and every other kind (decimals, times, spans, bytes, lists) "string".
[[nodiscard]] DType preview_dtype(const data::Value& value);

//! One column of the input schema of a file preview.
struct SchemaItemIn {
    std::int64_t index = 0;  //!< position of the column, from 0
    std::string name;
    DType dtype = DType::string;
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "index", .required = true},
        {.member = "name", .required = true},
        {.member = "dtype", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(SchemaItemIn, (), (index, name, dtype))

//! One column of the schema a file preview reports.
struct SchemaItemOut {
    std::int64_t index = 0;
    std::string name;
    DType dtype = DType::string;
    std::vector<DType> dtypes_detected;
    std::int64_t nulls = 0;
    std::vector<std::string> issues;
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "index", .required = true},
        {.member = "name", .required = true},
        {.member = "dtype", .required = true},
        {.member = "dtypes_detected", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(SchemaItemOut, (), (index, name, dtype, dtypes_detected, nulls, issues))

//! A connection as a caller describes it (request bodies, interchange entries, ad-hoc file
//! connections); every field optional.
struct ConnectionParams {
    std::optional<std::string> connection_key;  //!< given only for a stored or imported one
    std::optional<std::string> name;
    std::optional<std::string> engine;  //!< a registered engine's name, any letter case
    std::optional<std::string> auth_key;
    std::optional<util::JsonObject> custom_options;
    util::FieldSet fields_set;
};
BOOST_DESCRIBE_STRUCT(ConnectionParams, (),
                      (connection_key, name, engine, auth_key, custom_options))

//! A stored connection as loaded from the state database.
struct ConnectionItem {
    std::int64_t connection_id = 0;
    std::string connection_key;
    std::string name;
    std::string engine;  //!< as stored
    std::optional<std::int64_t> auth_id;
    std::optional<util::JsonObject> custom_options;
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "connection_id", .required = true},
        {.member = "connection_key", .required = true},
        {.member = "name", .required = true},
        {.member = "engine", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(ConnectionItem, (),
                      (connection_id, connection_key, name, engine, auth_id, custom_options))

//! The body of a request that creates a connection.
struct NewConnectionParams {
    std::string name;
    std::string engine;
    std::optional<std::string> auth_key;
    std::optional<util::JsonObject> custom_options;
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "name", .required = true},
        {.member = "engine", .required = true},
    };

    //! The same four fields as a ConnectionParams, all of them given (also those that are none);
    //! `connection_key` stays none and not given.
    [[nodiscard]] ConnectionParams to_params() const;
};
BOOST_DESCRIBE_STRUCT(NewConnectionParams, (), (name, engine, auth_key, custom_options))

//! A named settings set for the connections of one engine (table connection_settings, where
//! `custom_options` is the column `params`).
struct ConnectionSettings {
    std::optional<std::string> setting_key;
    std::optional<std::string> name;
    std::optional<std::string> engine;
    std::optional<util::JsonObject> custom_options;
    util::FieldSet fields_set;
};
BOOST_DESCRIBE_STRUCT(ConnectionSettings, (), (setting_key, name, engine, custom_options))

//! The body of a request that creates a settings set.
struct NewConnectionSettings {
    std::optional<std::string> name;
    std::string engine;
    util::JsonObject custom_options;
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "engine", .required = true},
        {.member = "custom_options", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(NewConnectionSettings, (), (name, engine, custom_options))

//! One application of a settings set to a stored connection, optionally limited to a table, a
//! file or a table of a file (table connection_applied_settings).
struct ConnectionSettingLink {
    std::string setting_key;
    std::string connection_key;
    std::optional<std::string> table_name;  //!< none: every table
    std::optional<std::string> file_name;   //!< none: every file
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "setting_key", .required = true},
        {.member = "connection_key", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(ConnectionSettingLink, (),
                      (setting_key, connection_key, table_name, file_name))

//! The connections interchange file. All four keys must be present; `auth`, `settings` and
//! `settings_links` may hold null.
struct ConnectionsExport {
    std::optional<std::vector<AuthDataParams>> auth;  //!< secrets under the export key
    std::vector<ConnectionParams> connections;
    std::optional<std::vector<ConnectionSettings>> settings;
    std::optional<std::vector<ConnectionSettingLink>> settings_links;
    util::FieldSet fields_set;

    static constexpr util::FieldInfo field_info[] = {
        {.member = "auth", .required = true},
        {.member = "connections", .required = true},
        {.member = "settings", .required = true},
        {.member = "settings_links", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(ConnectionsExport, (), (auth, connections, settings, settings_links))

}  // namespace vexa::models
