// The connection tables, their upgrade from databases of before schema versions, the lookups of
// `connections` and its listings; the operations on stored connections are in
// connection_instances.cpp, the interchange entries in connection_export.cpp.
#include "catalogue/connection_store.hpp"

#include <array>
#include <utility>

#include "catalogue/auth_base.hpp"
#include "catalogue/connection_settings.hpp"
#include "core/connection.hpp"
#include "core/file_set.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/record.hpp"
#include "util/text_forms.hpp"

namespace vexa::catalogue::connection_store {

using core::init_connection_defaults;

using Json = nlohmann::ordered_json;

const char* const k_connections_ddl = R"(CREATE TABLE IF NOT EXISTS "connections" (
    "connection_id" INTEGER,
    "name" VARCHAR NOT NULL,
    "connection_key" VARCHAR NOT NULL UNIQUE,
    "engine" VARCHAR NULL,
    "auth_id" INTEGER,
    "dbms_host" VARCHAR NULL,
    "dbms_port" INTEGER NULL,
    "database" VARCHAR NULL,
    "db_schema" VARCHAR NULL,
    "user" VARCHAR NULL,
    "password" VARCHAR NULL,
    "cp" VARCHAR NULL,
    "root_path" VARCHAR NULL,
    "pattern" VARCHAR NULL,
    "include_subdirectories" BOOLEAN NULL,
    "consolidate_files" BOOLEAN NULL,
    "load_to_memory" BOOLEAN NULL,
    "cache" BOOLEAN NULL,
    "ssl_mode" VARCHAR NULL,
    "ssl_cert" VARCHAR NULL,
    "ssl_key" VARCHAR NULL,
    "ssl_root_cert" VARCHAR NULL,
    "custom_options" VARCHAR NULL,
    PRIMARY KEY ("connection_id")
))";

void create_tables(sqlite::SqliteConnection& conn) {
    conn.run(k_connections_ddl);
    connection_settings::create_tables(conn);
}

namespace {

// The legacy columns that the upgrade folds into the option map, in this order, with the
// option each becomes. The schema column becomes the connection's schema option, db_schema:
// the engines know no other, so a legacy schema named anything else would be dropped as an
// unknown option the first time the connection is loaded.
struct LegacyColumn {
    std::string_view column;
    std::string_view option;
    bool is_flag;  // a BOOLEAN column: true exactly for the value 1
};
constexpr std::array<LegacyColumn, 14> k_legacy_columns = {{
    {"dbms_host", "host", false},
    {"dbms_port", "port", false},
    {"database", "database", false},
    {"db_schema", "db_schema", false},
    {"root_path", core::FilesOptions::k_root_path, false},
    {"pattern", core::FilesOptions::k_path_pattern, false},
    {"include_subdirectories", core::FilesOptions::k_include_subdirectories, true},
    {"consolidate_files", "consolidate_files", true},
    {"load_to_memory", "load_to_memory", true},
    {"cache", "cache", true},
    {"ssl_mode", "ssl_mode", false},
    {"ssl_cert", "ssl_cert", false},
    {"ssl_key", "ssl_key", false},
    {"ssl_root_cert", "ssl_ca_cert", false},
}};

// The row's value of `column`; null for a column an old table lacks.
const Json& column_of(const sqlite::Row& row, std::string_view column) {
    static const Json k_null;
    const auto found = row.find(column);
    return found == row.end() ? k_null : *found;
}

// Whether a stored value counts as given: not null, not zero, not an empty text.
bool holds_value(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_binary()) return !value.get_binary().empty();
    return true;
}

bool equals_one(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
    if (value.is_number_float()) return value.get<double>() == 1.0;
    return false;
}

// The option map a stored custom_options text starts from: an empty map for null, an empty
// text or a JSON null.
Json stored_options(const Json& text) {
    if (!text.is_string() || text.get_ref<const std::string&>().empty()) return Json::object();
    Json parsed = Json::parse(text.get_ref<const std::string&>());
    if (parsed.is_null()) return Json::object();
    if (!parsed.is_object()) {
        throw util::ValueError("stored connection options are not a JSON object: " +
                               util::py_repr(text));
    }
    return parsed;
}

// A row with a user name and no credential item gets a "basic" item with its user name and
// password as stored: the rows kept them encrypted under the installation key already.
void move_login_to_credential(const sqlite::Row& row) {
    const Json& user = column_of(row, "user");
    if (!column_of(row, "auth_id").is_null() || user.is_null()) return;
    models::AuthDataParams login;
    util::assign(login, &models::AuthDataParams::auth_type, std::string("basic"));
    util::assign(login, &models::AuthDataParams::content,
                 util::JsonObject{{"user_name", user}, {"password", column_of(row, "password")}});
    const std::string key = auth_base::store_new(std::move(login), false);
    const std::optional<std::int64_t> auth_id = auth_base::get_id(key);
    debug_log("update auth for connection " + util::py_str(column_of(row, "name")));
    state_db()->update_record("connections", {{"auth_id", auth_id ? Json(*auth_id) : Json()}},
                              "connection_id", row.at("connection_id").get<std::int64_t>());
}

void fold_legacy_options(const sqlite::Row& row) {
    const Json& stored = column_of(row, "custom_options");
    Json options = stored_options(stored);
    for (const LegacyColumn& legacy : k_legacy_columns) {
        const Json& value = column_of(row, legacy.column);
        if (!holds_value(value)) continue;
        options[std::string(legacy.option)] = legacy.is_flag ? Json(equals_one(value)) : value;
    }
    std::string text = util::dumps_python(options);
    if (stored.is_string() && stored.get_ref<const std::string&>() == text) return;
    state_db()->update_record("connections", {{"custom_options", std::move(text)}}, "connection_id",
                              row.at("connection_id").get<std::int64_t>());
}

}  // namespace

void update_tables(sqlite::SqliteConnection& conn, int version) {
    if (version >= 1) return;
    debug_log("try updating connections from 0");
    // Added at once, outside the scope's data transaction, so that the row pass below, which
    // goes through the state database's own connections, sees the column.
    try {
        conn.run(R"(ALTER TABLE "connections" ADD COLUMN "auth_id" INTEGER)");
    } catch (const sqlite::Error& error) {
        debug_log(error);  // the column exists: the table was made at this start
    }
    for (const sqlite::Row& row : state_db()->execute("SELECT * FROM connections")) {
        debug_log("updating " + util::py_str(column_of(row, "name")));
        move_login_to_credential(row);
        fold_legacy_options(row);
    }
}

void init_tables() {
    init_connection_defaults();
    const auto db = state_db();
    db->connection([&](sqlite::SqliteConnection& conn) {
        create_tables(conn);
        update_tables(conn, db->user_version());
    });
}

const ItemTable& table() {
    static const ItemTable lookups{"connection_id", "connection_key", "connections"};
    return lookups;
}

std::optional<std::int64_t> get_id(const std::optional<std::string>& key) {
    return table().get_item_id({.key = key});
}

std::optional<std::string> get_key(std::optional<std::int64_t> item_id) {
    return table().get_item_key({.item_id = item_id});
}

std::optional<sqlite::Row> get_raw_record(const std::optional<std::string>& key,
                                          std::optional<std::int64_t> item_id) {
    return table().get_item_raw_record({.key = key, .item_id = item_id});
}

std::optional<std::string> get_engine(std::int64_t connection_id) {
    const Json engine = state_db()->get_single_value(
        "SELECT engine FROM connections WHERE connection_id = :connection_id",
        {{"connection_id", connection_id}});
    if (!engine.is_string()) return std::nullopt;
    return engine.get<std::string>();
}

namespace {

std::vector<std::int64_t> ids_of(const std::vector<std::vector<sqlite::Value>>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) {
        if (row.at(0).is_number_integer()) ids.push_back(row.at(0).get<std::int64_t>());
    }
    return ids;
}

}  // namespace

std::vector<std::int64_t> list_ids() {
    return ids_of(state_db()->execute_raw("SELECT connection_id FROM connections"));
}

std::vector<std::int64_t> list_ids_except(const std::string& key) {
    // Ordered by row id: for the condition on the key SQLite may read the key's index, which
    // would hand the rows out in key order.
    return ids_of(state_db()->execute_raw(
        "SELECT connection_id FROM connections WHERE connection_key != :key ORDER BY "
        "connection_id",
        {{"key", key}}));
}

std::vector<std::int64_t> credential_ids_in_use() {
    return ids_of(state_db()->execute_raw(
        "SELECT auth_id FROM connections GROUP BY auth_id ORDER BY min(connection_id)"));
}

std::int64_t count_using_credential(std::int64_t auth_id) {
    const Json used = state_db()->get_single_value(
        "SELECT count(*) FROM connections WHERE auth_id = :auth_id", {{"auth_id", auth_id}});
    return used.is_number_integer() ? used.get<std::int64_t>() : 0;
}

std::vector<sqlite::Row> list_using_credential(std::int64_t auth_id) {
    return state_db()->execute(
        "SELECT name, connection_key FROM connections WHERE auth_id = :auth_id",
        {{"auth_id", auth_id}});
}

void add_builtin(const std::string& key, const std::string& engine) {
    if (get_id(key)) return;
    state_db()->add_record("connections",
                           {{"name", key}, {"engine", engine}, {"connection_key", key}});
}

}  // namespace vexa::catalogue::connection_store
