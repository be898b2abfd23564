#pragma once
// Settings sets of stored connections: named option maps for the connections of one engine
// (table connection_settings, the map as json.dumps-style text in `params`) and their
// applications to a connection as a whole, to one of its files, one of its tables or one table
// of one file (table connection_applied_settings, no key of its own). An engine merges the
// sets applied to what it loads over its own options (Connection::load_settings, through
// applied_options). This module owns both tables: every statement on them is here.
//
// A set is addressed from outside by its key (a time-based UUID made when it is created) and
// inside by its row id. Every operation opens its own state-database connections, one per
// statement, with no lock between them; everything here may run on any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/item_table.hpp"
#include "models/connection.hpp"
#include "state_database.hpp"

namespace vexa::catalogue::connection_settings {

//! The CREATE TABLE IF NOT EXISTS statements of the two tables, in creation order.
extern const char* const k_connection_settings_ddl;
extern const char* const k_connection_applied_settings_ddl;

//! Runs the two creation statements on `conn`; existing tables stay as they are. The
//! connection store calls it with its own tables' creation.
void create_tables(sqlite::SqliteConnection& conn);

//! The lookups of connection_settings (id column setting_id, key column setting_key).
const ItemTable& table();

//! The row id of the settings set with `key`; none without a match, and none without a
//! database call for a none key.
[[nodiscard]] std::optional<std::int64_t> get_id(const std::optional<std::string>& key);

//! The stored `params` text of the settings set with `key`; none without a match or when
//! the set stores none.
[[nodiscard]] std::optional<std::string> get_params(const std::string& key);

//! Where a settings set applies: none for every file / every table.
struct Scope {
    std::optional<std::string> file_name = std::nullopt;
    std::optional<std::string> table_name = std::nullopt;
};

//! Stores a new settings set with a new key and answers the key. Logged at debug level
//! ("Create new settings", then the row). Throws the state database's errors (an
//! IntegrityError for a set without a name).
std::string settings_new(const models::NewConnectionSettings& settings);

//! Writes the set's setting_key, engine, name and (when it is not none) option map into the
//! set with row id `setting_id`; a field that is none keeps its stored value, and a given key
//! renames the set. Throws the state database's errors (an IntegrityError for a key another
//! set has; an OperationalError when every field is none).
void settings_edit(std::int64_t setting_id, const models::ConnectionSettings& settings);

//! Deletes the set and then, in a second operation, its applications on every connection.
void settings_delete(std::int64_t setting_id);

//! Whether the set is applied to the connection at `scope`, where a none file or table name
//! puts no condition on that column: an application to file F matches a scope of F alone, of
//! F and any table, and of nothing at all.
[[nodiscard]] bool is_applied(std::int64_t connection_id, std::int64_t setting_id,
                              const Scope& scope);

//! Applies the set to the connection at `scope`. Throws util::HttpError 400 "Settings already
//! applied" (logged at error level) when is_applied() holds; nothing is written then. The
//! set's engine, the file and the table are not checked.
void settings_apply(std::int64_t connection_id, std::int64_t setting_id, const Scope& scope);

//! Removes the application of the set to the connection at exactly `scope` (a none name
//! matches null); its applications at other scopes stay. Nothing for one that is not there.
void settings_unlink(std::int64_t connection_id, std::int64_t setting_id, const Scope& scope);

//! Removes every application of any set to the connection (the sets stay).
void unlink_connection(std::int64_t connection_id);

//! The option maps (the stored `params` values, null included) of the sets applied to the
//! connection, in the order they are merged: those applied to the whole connection, then to
//! `file_name`, then to `table_name`, then to that table of that file (empty names count as
//! none), each layer in table order. Read on one state-database connection.
[[nodiscard]] std::vector<sqlite::Value> applied_options(std::int64_t connection_id,
                                                         std::optional<std::string_view> table_name,
                                                         std::optional<std::string_view> file_name);

// ---- interchange ----

//! Every set as rows of setting_key, name, engine and params (the stored text), in table order.
[[nodiscard]] std::vector<sqlite::Row> list_sets();
//! Every application as rows of connection_key, setting_key, table_name and file_name, the
//! keys null when the connection or the set is gone, in table order.
[[nodiscard]] std::vector<sqlite::Row> list_links();
//! Stores `row` (setting_key, name, engine, params) as the set with its key: over the set with
//! row id `setting_id` when given, else as a new set. Answers the set's row id.
std::int64_t put_set(const nlohmann::ordered_json& row, std::optional<std::int64_t> setting_id);
//! Applies the set to the connection at `scope` without any check.
void add_link(std::int64_t connection_id, std::int64_t setting_id, const Scope& scope);

//! Filters of settings_list; none puts no condition.
struct ListFilter {
    std::optional<std::string> connection_key = std::nullopt;
    std::optional<std::string> engine = std::nullopt;
    std::optional<std::string> file_name = std::nullopt;
    std::optional<std::string> table_name = std::nullopt;
};

//! The sets as {setting_id, setting_key, name, engine}, in storage order, those of `engine`
//! only when it is given. With a connection key, file or table in the filter, a set is kept
//! only when it has an application and the first of its applications the database returns
//! has the given connection key, file and table (a null there differs from every value).
[[nodiscard]] std::vector<nlohmann::ordered_json> settings_list(const ListFilter& filter);

//! Every column of the set (`params` as the stored text) and `links`: per application the
//! connection's `connection_key` and `connection_name` (null when the connection is gone),
//! `table_name` and `file_name`. None when no set has the id.
[[nodiscard]] std::optional<nlohmann::ordered_json> settings_info(std::int64_t setting_id);

}  // namespace vexa::catalogue::connection_settings
