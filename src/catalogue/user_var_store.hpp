#pragma once
// The store of user variables: the owner of the state table `user_var` (one row per variable,
// under its unique name; no key column) and of every statement on it. Routers and the
// substitution of variables call these functions and write no SQL of their own. Lookups go
// through the table's ItemTable, by name or row id.
//
// Each function opens its own state-database connections and holds no lock, so everything here
// may run on any thread; the UNIQUE `name` column is what keeps names unique.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/item_table.hpp"
#include "models/interchange.hpp"
#include "state_database.hpp"

namespace vexa::catalogue::user_var_store {

//! The CREATE TABLE IF NOT EXISTS statement of `user_var`.
extern const char* const k_user_var_ddl;

//! Creates `user_var` on `connection`; an existing table stays as it is.
void create_tables(sqlite::SqliteConnection& connection);
//! Start-up's call: create_tables in one connection scope of state_db().
void init_tables();

//! The lookups of `user_var` (id column var_id, no key column).
[[nodiscard]] const catalogue::ItemTable& table();

//! The var_id of the variable `name`; none for a none name (no database call) or no match.
[[nodiscard]] std::optional<std::int64_t> get_var_id(const std::optional<std::string>& name);
//! A variable as its row holds it.
struct StoredVar {
    std::string name;
    //! Whether its value goes into a text as a string literal (the column's truth: a nonzero
    //! number).
    bool is_string = false;
    //! The saved query whose first cell is its value; none for a fixed value.
    std::optional<std::int64_t> query_id;
    //! The fixed value as stored (any storage class, null included).
    sqlite::Value val;
};

//! The stored variable `name`; none without a match.
[[nodiscard]] std::optional<StoredVar> get_stored(const std::string& name);
//! The variable `name` as an interchange record, its query_key that of the saved query behind
//! it (none for a fixed value or a deleted query); none for a none name or no match.
[[nodiscard]] std::optional<models::UserVarExport> get_var(const std::optional<std::string>& name);

//! Inserts the record (name, is_string, val, query_id) in its own scope.
void add(const nlohmann::ordered_json& record);
//! Writes the record's members that are not null into the row `var_id` (a null query_id
//! keeps the stored binding).
void update(std::int64_t var_id, const nlohmann::ordered_json& record);
//! Deletes the row `var_id`; nothing for an id no row has.
void delete_(std::int64_t var_id);
//! Unbinds, on `connection`, the variables whose value the removed saved query `query_id`
//! computed (every bound variable when none: all queries are gone); they keep their fixed value.
void unbind_query(sqlite::SqliteConnection& connection, std::optional<std::int64_t> query_id);
//! Every variable with the name of the saved query behind it (null for none), in table order:
//! name, is_string, val, query_name.
[[nodiscard]] std::vector<sqlite::Row> list_with_queries();

}  // namespace vexa::catalogue::user_var_store
