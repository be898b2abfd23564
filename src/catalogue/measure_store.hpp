#pragma once
// The store of measures: the owner of the state table `measures` (one row per measure of a data
// model, under its unique key and a name unique over all models) and of every statement on it.
// Routers, the data model store and imports call these functions and write no SQL of their
// own. Lookups go through the table's ItemTable.
//
// Each function opens its own state-database connection, or runs on the one its caller lends
// it (so that a model's change commits or rolls back as one); nothing is locked, so everything
// here may run on any thread. The UNIQUE columns are what keeps keys and names unique.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/item_table.hpp"
#include "models/interchange.hpp"
#include "models/measure.hpp"
#include "state_database.hpp"

namespace vexa::catalogue::measure_store {

//! The CREATE TABLE IF NOT EXISTS statement of `measures`.
extern const char* const k_measures_ddl;

//! Creates `measures` on `connection`; an existing table stays as it is.
void create_tables(sqlite::SqliteConnection& connection);
//! Start-up's call: create_tables in one connection scope of state_db().
void init_tables();

//! The lookups of `measures` (id column measure_id, key column measure_key).
[[nodiscard]] const catalogue::ItemTable& table();

//! Which measure: by name or by key; the name wins when both are given.
struct MeasureRef {
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> key = std::nullopt;
};

//! The measure_id of the measure `ref` names, in any model; none without a match, and none
//! without a database call when it names neither.
[[nodiscard]] std::optional<std::int64_t> get_item_id(const MeasureRef& ref);
//! The measure `ref` names; none as get_item_id. Throws util::ValidationError for a row with a
//! null model_id or expression.
[[nodiscard]] std::optional<models::Measure> get_item(const MeasureRef& ref);

//! Inserts the row (its members as columns: measure_key, model_id, name, description,
//! expression, sources) in its own scope; answers its measure_id. Throws sqlite::IntegrityError
//! for a key or name that a stored measure has.
std::int64_t add(const nlohmann::ordered_json& record);
//! As add, on the caller's connection.
std::int64_t add(sqlite::SqliteConnection& connection, const nlohmann::ordered_json& record);
//! Writes the record's members that are not null into the row `measure_id`; a record without
//! any leaves the row alone (no statement is run). Throws sqlite::IntegrityError as add.
void update(std::int64_t measure_id, const nlohmann::ordered_json& record);
//! Deletes the row `measure_id`; nothing for an id no row has.
void delete_(std::int64_t measure_id);

//! Every row of the model, all columns in table order (measure_id, measure_key, model_id, name,
//! expression, sources, description), in table order.
[[nodiscard]] std::vector<sqlite::Row> list_for_model(std::int64_t model_id);
//! The model's measures as interchange records, in table order.
[[nodiscard]] std::vector<models::MeasureExport> exports_for_model(std::int64_t model_id);
[[nodiscard]] std::vector<models::MeasureExport> exports_for_model(
    sqlite::SqliteConnection& connection, std::int64_t model_id);
//! The key of the first stored measure that has the key `key` or the name `name`, leaving out
//! the measures of the model `except_model_id` when one is given; none when neither is taken.
//! Read on the caller's connection.
[[nodiscard]] std::optional<std::string> holder_of(
    sqlite::SqliteConnection& connection, const std::string& key, const std::string& name,
    std::optional<std::int64_t> except_model_id = std::nullopt);

//! Deletes every measure of the model on `connection`.
void delete_for_model(sqlite::SqliteConnection& connection, std::int64_t model_id);
//! Deletes every row on `connection` (the caller's scope commits).
void wipe(sqlite::SqliteConnection& connection);

}  // namespace vexa::catalogue::measure_store
