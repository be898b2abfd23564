#pragma once
// The store of data models (core.data_model): the owner of the state tables `models` (one row
// per model), `model_content` (one row per source of a model: a saved query and whether the
// cube shows it) and `model_link` (one row per link: a field of one query joined to a field of
// another), and of every statement on them. The operations on models as a whole (export,
// import, clearing, wiping) are models/data_model.hpp; routers call both and write no SQL.
//
// The tables have no constraint: names and keys are unique only by what the callers check, and
// a source or link names its queries by row id without a foreign key. Row ids are SQLite's, so
// a deleted model's id is handed out again; what outlives a model is removed with it
// (models/data_model.hpp).
//
// Each function opens its own state-database connection, or runs on the one its caller lends
// it; nothing is locked, so everything here may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/item_table.hpp"
#include "models/interchange.hpp"
#include "state_database.hpp"

namespace vexa::catalogue::data_model_store {

// ---- tables ----

//! Creates `models`, `model_link` and `model_content` on `connection`, in that order; existing
//! tables stay as they are.
void create_tables(sqlite::SqliteConnection& connection);
//! Start-up's call: create_tables in one connection scope of state_db().
void init_tables();
//! Deletes every row of the three tables on `connection` (the caller's scope commits).
void wipe(sqlite::SqliteConnection& connection);

// ---- lookups ----

//! The lookups of `models` (id column model_id, key column model_key).
[[nodiscard]] const ItemTable& table();

//! The model_id of the model with that name, else with that key (the name wins); the lowest id
//! when several match; none without a match, and none without a database call for neither.
[[nodiscard]] std::optional<std::int64_t> get_id(const std::optional<std::string>& name,
                                                 const std::optional<std::string>& key);
//! The same on the caller's connection.
[[nodiscard]] std::optional<std::int64_t> get_id(sqlite::SqliteConnection& connection,
                                                 const std::optional<std::string>& key);
//! The whole `models` row selected by id, else name, else key; none without a match. Throws
//! std::invalid_argument when none is given.
[[nodiscard]] std::optional<sqlite::Row> get_raw_record(const ItemSelector& selector);
//! The model_key of the model with that name, else with that id; none without a match.
[[nodiscard]] std::optional<std::string> get_key(const std::optional<std::string>& name,
                                                 std::optional<std::int64_t> item_id);

// ---- models ----

//! Inserts a model row (name, model_key, is_olap_visible; last_updated stays null) in its own
//! scope, or on `connection`; answers its model_id.
std::int64_t add_model(const std::string& name, const std::string& model_key, bool is_olap_visible);
std::int64_t add_model(sqlite::SqliteConnection& connection, const std::string& name,
                       const std::string& model_key, bool is_olap_visible);
//! Sets the model's is_olap_visible, and its name when one is given; nothing else is checked.
void edit_model(std::int64_t model_id, const std::optional<std::string>& name,
                bool is_olap_visible);
//! Sets the model's name on `connection`.
void set_name(sqlite::SqliteConnection& connection, std::int64_t model_id, const std::string& name);
//! Deletes the model's row on `connection`; its sources and links stay (see clear_content).
void delete_model(sqlite::SqliteConnection& connection, std::int64_t model_id);
//! Every model as name, model_key, is_olap_visible, in table order.
[[nodiscard]] std::vector<sqlite::Row> list_models();
//! The key of every model, in table order (null keys left out).
[[nodiscard]] std::vector<std::string> model_keys();

// ---- sources and links ----

//! The model's sources as the model's description shows them: query_key, name, query,
//! connection_key, connection_name (null members for a query or connection that is gone) and
//! is_olap_visible of the source, in table order.
[[nodiscard]] std::vector<sqlite::Row> list_sources(std::int64_t model_id);
//! The model's links: link_id, left_table, left_field, right_table, right_field (the tables
//! being the queries' names, null for a query that is gone), in table order.
[[nodiscard]] std::vector<sqlite::Row> list_links(std::int64_t model_id);

// ---- the model as a cube (the local OLAP backend's reads) ----

//! The model's OLAP-visible sources: name, query and connection_id of each source's saved query
//! (null members for a query that is gone), in table order.
[[nodiscard]] std::vector<sqlite::Row> list_olap_queries(std::int64_t model_id);
//! The query_id of every OLAP-visible source of the model that has no recorded field, each
//! once, with `count` 0.
[[nodiscard]] std::vector<sqlite::Row> list_olap_queries_without_fields(std::int64_t model_id);
//! The recorded fields of the model's OLAP-visible sources as column_name, data_type and
//! table_name (the query's name), leaving out the fields whose name is LIKE "%_duplicate%"
//! (SQLite's LIKE: "_" any one character, ASCII letters in either case), in table order.
[[nodiscard]] std::vector<sqlite::Row> list_olap_fields(std::int64_t model_id);

//! The model's sources and links as interchange records, in table order, on `connection`. A
//! source or link whose saved query is gone is left out: it names no query another
//! installation could find.
[[nodiscard]] std::vector<models::DataModelContent> export_content(
    sqlite::SqliteConnection& connection, std::int64_t model_id);
[[nodiscard]] std::vector<models::DataModelLink> export_links(sqlite::SqliteConnection& connection,
                                                              std::int64_t model_id);

//! Makes the query a source of the model with that visibility: its earlier rows for the pair
//! are deleted and one row inserted, in one scope.
void put_source(std::int64_t model_id, std::int64_t query_id, bool is_olap_visible);
//! Sets the visibility of the pair's rows; nothing when the query is no source of the model.
void set_source_visibility(std::int64_t model_id, std::int64_t query_id, bool is_olap_visible);
//! Deletes the pair's rows and the model's links whose left or right query is the query, in
//! one scope; other models keep theirs.
void remove_source(std::int64_t model_id, std::int64_t query_id);
//! Inserts a source row on `connection` as it is (a null query_id included; no check for the
//! pair being there).
void insert_content(sqlite::SqliteConnection& connection, std::int64_t model_id,
                    std::optional<std::int64_t> query_id, bool is_olap_visible);

//! Inserts a link in its own scope, or on `connection`, and answers its link_id. Nothing checks
//! the fields or that the queries are sources of the model.
std::int64_t add_link(std::int64_t model_id, std::optional<std::int64_t> left_query_id,
                      const std::string& left_field, std::optional<std::int64_t> right_query_id,
                      const std::string& right_field);
std::int64_t add_link(sqlite::SqliteConnection& connection, std::int64_t model_id,
                      std::optional<std::int64_t> left_query_id, const std::string& left_field,
                      std::optional<std::int64_t> right_query_id, const std::string& right_field);
//! The model_key of the model the link belongs to; none for a link no row has (or a model
//! that is gone).
[[nodiscard]] std::optional<std::string> link_model_key(std::int64_t link_id);
//! Deletes the link; nothing for an id no row has.
void delete_link(std::int64_t link_id);

//! Deletes the model's links and then its sources on `connection`.
void delete_content(sqlite::SqliteConnection& connection, std::int64_t model_id);
//! Deletes every source row and every link of the saved query `query_id`, in every model, on
//! `connection`: the part of a query's removal that falls to the model tables.
void remove_query(sqlite::SqliteConnection& connection, std::int64_t query_id);

}  // namespace vexa::catalogue::data_model_store
