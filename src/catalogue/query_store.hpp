#pragma once
// The store of saved queries: the owner of the state table `queries` (one row per saved query,
// under its unique key and unique name), which creates and empties the table of their column
// lists (`fields`, core/recorded_fields.hpp) with its own. Every statement on `queries` is here;
// routers, engines and the run of a query call these functions and write no SQL of their own.
// Lookups go through the table's ItemTable.
//
// Each function opens its own state-database connections (or runs on the one it is lent) and
// holds no lock, so everything here may run on any thread; the UNIQUE columns of `queries` are
// what keeps names and keys unique.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/item_table.hpp"
#include "models/report.hpp"
#include "models/saved_query.hpp"
#include "state_database.hpp"

namespace vexa::catalogue::query_store {

// ---- tables ----

//! The CREATE TABLE IF NOT EXISTS statement of `queries`.
extern const char* const k_queries_ddl;

//! Creates `queries`, then `fields` (the column list of each saved query's last read result,
//! one row per column: query_id, column_name, data_type, without key or index), on
//! `connection`; existing tables stay as they are.
void create_tables(sqlite::SqliteConnection& connection);
//! Start-up's call: create_tables in one connection scope of state_db(). Throws the state
//! database's errors.
void init_tables();
//! Deletes every row of `queries` and then of `fields` on `connection` (the caller's scope
//! commits both together).
void wipe(sqlite::SqliteConnection& connection);

// ---- lookups ----

//! The lookups of `queries` (id column query_id, key column query_key).
[[nodiscard]] const catalogue::ItemTable& table();

//! Which saved query: by name or by key; the name wins when both are given.
struct QueryRef {
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> key = std::nullopt;
};

//! The query_id of the query `ref` names; none without a match, and none without a database
//! call when it names neither.
[[nodiscard]] std::optional<std::int64_t> get_query_id(const QueryRef& ref);
//! The stored row itself, every column included (the signature fields); none without a match
//! or when `ref` names neither.
[[nodiscard]] std::optional<sqlite::Row> get_query_row(const QueryRef& ref);
//! The same by row id.
[[nodiscard]] std::optional<sqlite::Row> get_query_row(std::int64_t query_id);
//! The whole query `ref` names; none as get_query_row. Throws util::ValidationError for a row
//! with a null connection_id, name, query or query_key.
[[nodiscard]] std::optional<models::Query> get_query(const QueryRef& ref);
//! The same by row id.
[[nodiscard]] std::optional<models::Query> get_query(std::int64_t query_id);
//! The signature columns of the row `query_id` (author, author_pub, author_sign, query_sign),
//! the record that check_signature reads with the query's text; none without a match.
[[nodiscard]] std::optional<sqlite::Row> get_signature(std::int64_t query_id);
//! The key of the query with row id `query_id`; none without a match.
[[nodiscard]] std::optional<std::string> get_query_key(std::int64_t query_id);

// ---- rows ----

//! Inserts the record (its members as columns) in its own scope.
void add(const nlohmann::ordered_json& record);
//! Writes the record's members that are not null into the row `query_id`; a record without
//! any leaves the row alone (no statement is run).
void update(std::int64_t query_id, const nlohmann::ordered_json& record);
//! Deletes the row `query_id` and then, in a second operation, its column list.
void delete_(std::int64_t query_id);

//! Every saved query with the name, key and engine of its connection (null when the connection
//! is gone), in table order: name, query_key, query, connection_name, connection_key,
//! description, author, engine.
[[nodiscard]] std::vector<sqlite::Row> list_with_connections();
//! The query `key` with its signature and its connection's name, key and engine: name,
//! query_key, query, description, author, author_pub, author_sign, query_sign,
//! connection_name, connection_key, engine; none without a match.
[[nodiscard]] std::optional<sqlite::Row> info_with_connection(const std::string& key);
//! The query named exactly `name` with what a batch's ordering reads of it: query_name,
//! query_text, connection_key and custom_options (its connection's options as stored, null when
//! the connection is gone); none without a match.
[[nodiscard]] std::optional<sqlite::Row> get_source(const std::string& name);
//! The name of every saved query, in table order (as stored: a name may be null).
[[nodiscard]] std::vector<sqlite::Value> names();
//! The key of every saved query, in table order (null keys left out).
[[nodiscard]] std::vector<std::string> keys();
//! The query `key` as it travels: name, query, query_key, description, connection_name,
//! connection_key (null when its connection is gone), author, author_pub, author_sign,
//! query_sign; none without a match.
[[nodiscard]] std::optional<sqlite::Row> export_row(const std::string& key);

// ---- lineage ----

//! The rows a lineage walk starts from and follows: query_id, query_key, name, query,
//! connection_key (null when the connection is gone) and is_vaz (1 for a query on the local
//! analytic context, 0 for another, null without a connection), in table order. Of every saved
//! query; of the one named `name` (the statement is logged at debug level); of the sources of
//! the model `model_id`; of every query on the local context (logged at debug level).
[[nodiscard]] std::vector<sqlite::Row> lineage_rows();
[[nodiscard]] std::vector<sqlite::Row> lineage_rows_named(const std::string& name);
[[nodiscard]] std::vector<sqlite::Row> lineage_rows_of_model(std::int64_t model_id);
[[nodiscard]] std::vector<sqlite::Row> lineage_rows_on_vaz();

}  // namespace vexa::catalogue::query_store
