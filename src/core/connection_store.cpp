/*
 * Holds the SQLite schema for connections and their settings, creates it at start-up and answers
 * lookups by key or row id. init_tables sets the connection defaults and then runs the three
 * creation statements in one scope of the state database. The lookups share a single ItemTable
 * that names the id column, the key column and the table, so a renamed column must change both
 * there and in the schema text.
 */
#include "core/connection_store.hpp"

#include "core/connection.hpp"

namespace vexa::core::connection_store {

// With IF NOT EXISTS, a column added here does not reach a database that already has the table.
// connection_id is an INTEGER primary key and so an alias of SQLite's rowid, assigned when an
// insert leaves it out.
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

const char* const k_connection_settings_ddl = R"(CREATE TABLE IF NOT EXISTS "connection_settings" (
    "setting_id" INTEGER,
    "setting_key" VARCHAR NOT NULL UNIQUE,
    "name" VARCHAR NOT NULL,
    "engine" VARCHAR NULL,
    "params" VARCHAR NULL,
    PRIMARY KEY ("setting_id")
))";

// No key, UNIQUE or foreign key constraint is declared, so SQLite accepts repeated pairs and keeps
// these rows when their connection or setting is deleted.
const char* const k_connection_applied_settings_ddl =
    R"(CREATE TABLE IF NOT EXISTS "connection_applied_settings" (
    "connection_id" INTEGER,
    "setting_id" INTEGER,
    "table_name" VARCHAR NULL,
    "file_name" VARCHAR NULL
))";

void create_tables(sqlite::SqliteConnection& conn) {
    conn.run(k_connections_ddl);
    conn.run(k_connection_settings_ddl);
    conn.run(k_connection_applied_settings_ddl);
}

void init_tables() {
    init_connection_defaults();
    state_db()->connection([](sqlite::SqliteConnection& conn) { create_tables(conn); });
}

// The static is built on the first call, which C++ makes thread-safe, and the reference stays
// valid until the program ends.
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

// Passes both values on as given; choosing between them is left to get_item_raw_record.
std::optional<sqlite::Row> get_raw_record(const std::optional<std::string>& key,
                                          std::optional<std::int64_t> item_id) {
    return table().get_item_raw_record({.key = key, .item_id = item_id});
}

}  // namespace vexa::core::connection_store
