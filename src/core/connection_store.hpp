#pragma once
// The state tables of stored connections: `connections` (one row per connection, under its
// unique connection key), `connection_settings` (named settings sets, their option maps as JSON
// text in `params`) and `connection_applied_settings` (which set applies to which connection,
// optionally limited to a table and/or a file), and the lookups of `connections` by key and id.
//
// The legacy columns of `connections` (dbms_host ... ssl_root_cert) are created in every new
// database as well; only the upgrade of old databases reads them.
//
// Each lookup opens its own state-database connection; everything here may run on any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "core/common.hpp"
#include "state_database.hpp"

namespace vexa::core::connection_store {

//! The CREATE TABLE IF NOT EXISTS statements of the three tables, in creation order.
extern const char* const k_connections_ddl;
extern const char* const k_connection_settings_ddl;
extern const char* const k_connection_applied_settings_ddl;

//! Runs the three creation statements on `conn` (connections, connection_settings,
//! connection_applied_settings); existing tables stay as they are. Throws the state database's
//! errors.
void create_tables(sqlite::SqliteConnection& conn);

//! Start-up's call when the connection framework loads, before any engine is registered:
//! fixes the argument defaults (core::init_connection_defaults) and, in one connection scope
//! of state_db(), creates the connection tables. Throws the state database's errors.
void init_tables();

//! The lookups of `connections` (id column connection_id, key column connection_key).
const ItemTable& table();

//! The row id of the stored connection with `key`; none without a match, and none without a
//! database call for a none key.
[[nodiscard]] std::optional<std::int64_t> get_id(const std::optional<std::string>& key);
//! The key of the stored connection with row id `item_id`; none without a match.
[[nodiscard]] std::optional<std::string> get_key(std::optional<std::int64_t> item_id);
//! The row of the stored connection with row id `item_id`, else with `key` (the id decides
//! when both are given), as the table holds it; none without a match. Throws
//! std::invalid_argument when neither is given.
[[nodiscard]] std::optional<sqlite::Row> get_raw_record(
    const std::optional<std::string>& key, std::optional<std::int64_t> item_id = std::nullopt);

}  // namespace vexa::core::connection_store
