#pragma once
// The store of saved MDX queries (core.md_query): the owner of the state table `md_queries` (one
// row per saved MDX statement, under its unique key, for one source: a stored XMLA pass-through
// connection or a data model, named by row id) with its two indexes and its one upgrade, and of
// every statement on it: the listing with each source's name, key and XMLA link, the lookups,
// the rows' writes, the detaching of a removed source, the wipe, and the MDX queries' member of
// the catalogue interchange (get_export, import_item).
//
// Each function opens its own state-database connection, or runs on the one its caller lends
// it; nothing is locked, so everything here may run on any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/item_table.hpp"
#include "models/interchange.hpp"
#include "models/md_query.hpp"
#include "state_database.hpp"

namespace vexa::catalogue::md_query {

// ---- tables ----

//! Creates `md_queries` (md_query_id, md_query_key UNIQUE, source_type, source_id, name, query,
//! format, description) and its indexes md_query_key_index and md_source_type_index on
//! `connection`; existing ones stay as they are.
void create_tables(sqlite::SqliteConnection& connection);
//! The upgrade from a database of `version` 0: adds the column `format` (logging "try updating
//! md_queries" at debug level first); a failure, such as the column being there already, is
//! logged at debug level and passed over. Nothing for version 1 and above.
void update_tables(sqlite::SqliteConnection& connection, int version);
//! Start-up's call: create_tables and then update_tables with the version state_db() found, in
//! one connection scope. Throws the state database's errors of the creation.
void init_tables();
//! Deletes every row on `connection` (the caller's scope commits); the indexes stay.
void wipe(sqlite::SqliteConnection& connection);

// ---- listing ----

//! The listing statement: name, format, query, description, md_query_key, source_type, then
//! connection_name and connection_key of a pass-through source and model_name and model_key of
//! a model source (each joined only for its own type), without filter or order.
[[nodiscard]] std::string list_query();
//! Shapes one row of the listing statement in place: source_name, source_key and source_link
//! ("/xmla_proxy/" or "/xmla/", followed by a non-empty source key) for the two known types,
//! then the four join columns removed. A source that is gone lists with a null name and key
//! and the bare prefix; an unknown type lists without the three members.
void format_record(sqlite::Row& record);
//! The listing rows, each shaped: of `source_type` only when one is given, and then of the
//! source with the key `source_key` only when that is not empty; in table order. The statement
//! is logged at debug level.
[[nodiscard]] std::vector<sqlite::Row> get_records(
    std::optional<models::MDSourceType> source_type,
    const std::optional<std::string>& source_key = std::nullopt);

// ---- lookups ----

//! The lookups of `md_queries` (id column md_query_id, key column md_query_key).
[[nodiscard]] const ItemTable& table();
//! The md_query_id of the query with that key; none without a match or for a none key.
[[nodiscard]] std::optional<std::int64_t> get_id(const std::optional<std::string>& key);
//! The stored query selected by id, else name, else key; none without a match. Throws
//! std::invalid_argument when none is given, util::ValidationError for a row that is no
//! MDQuery (a null name, say).
[[nodiscard]] std::optional<models::MDQuery> get_item(const ItemSelector& selector);

// ---- rows ----

//! Inserts the record (its members as columns) in its own scope; answers its md_query_id.
std::int64_t add(const nlohmann::ordered_json& record);
//! Writes the record's members that are not null into the row `md_query_id`; a record without
//! any leaves the row alone (no statement is run).
void update(std::int64_t md_query_id, const nlohmann::ordered_json& record);
//! Deletes the row; nothing for an id no row has.
void delete_(std::int64_t md_query_id);
//! Sets source_id to null in every query of `source_type` whose source is `source_id`, on
//! `connection` or in its own scope: the source is being removed, and its id may be handed out
//! to a later one. Such queries then list like those of a deleted source.
void detach_source(sqlite::SqliteConnection& connection, models::MDSourceType source_type,
                   std::int64_t source_id);
void detach_source(models::MDSourceType source_type, std::int64_t source_id);
//! The key of every saved MDX query, in table order.
[[nodiscard]] std::vector<std::string> keys();

// ---- interchange ----

//! The query `md_query_key` as an interchange record, its source_key the connection's or the
//! model's key (none once the source is gone); adds what it uses to `uses`: a pass-through
//! source's connection key and name, a model source's key, the variables its text names. None
//! (and nothing added) without a match. Throws util::ValidationError for a row without a text.
[[nodiscard]] std::optional<models::MDQueryExport> get_export(const std::string& md_query_key,
                                                              models::ExportUses& uses);
//! Imports one MDX query by its key: a new one is stored with source_id the connection of
//! `connection_map` under its source_key (pass-through), or the stored model of that key (none
//! without one), or none for another type; a stored one is compared by name and by text and
//! source type (format and description do not count), and replace or merge give it the
//! incoming name and text. Answers the conflict (location md_query) or none. Throws
//! util::KeyError for a pass-through source whose key `connection_map` lacks.
[[nodiscard]] std::optional<models::ImportConflict> import_item(
    const models::MDQueryExport& new_item, std::optional<models::ConflictDecision> decision,
    const models::ConnectionMap& connection_map);

}  // namespace vexa::catalogue::md_query
