#pragma once
// The column lists of saved queries: the owner of the state table `fields` (one row per column of
// a saved query's last read result, in column order: query_id, column_name, data_type, without
// key or index) and of its statements. A run of a saved query records its list whenever its rows
// are read (Reporter::update_query_meta), so the table stands with the run in the engine base,
// below the catalogue; the store of saved queries (catalogue/query_store.hpp) creates it with its
// own table, reads the lists, and deletes them with their queries.
//
// Each function opens its own state-database connection, or runs on the one it is lent, and holds
// no lock: everything here may run on any thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/report.hpp"
#include "state_database.hpp"

namespace vexa::core::recorded_fields {

//! Creates `fields` on `connection` when it is missing; an existing table stays as it is.
void create_table(sqlite::SqliteConnection& connection);
//! Deletes every row on `connection` (the caller's scope commits it with its own deletions).
void wipe(sqlite::SqliteConnection& connection);
//! Deletes the column list of the query `query_id`, in an operation of its own.
void delete_(std::int64_t query_id);

//! The recorded column list of the query as (column_name, data_type) pairs in column order (a
//! null text as the empty text); empty when none is recorded.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> get(std::int64_t query_id);
//! Replaces the recorded column list of the query by `fields` in one transaction, so that runs
//! of one query at the same time leave the rows of one of them; no write when the stored rows
//! are `fields` already. Throws the state database's errors.
void record(std::int64_t query_id, const std::vector<models::QueryField>& fields);

}  // namespace vexa::core::recorded_fields
