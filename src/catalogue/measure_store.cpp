/*
 * Keeps the measures of all data models in one table and runs the statements on it. Functions that
 * take a connection work inside the caller's scope, so a model and its measures can change
 * together; the others open a scope through state_db(). A caller can ask holder_of whether a key
 * or name is taken before inserting, while the UNIQUE columns have the last word.
 */
#include "catalogue/measure_store.hpp"

#include <utility>

#include "util/record.hpp"

namespace vexa::catalogue::measure_store {

using models::Measure;
using models::MeasureExport;

namespace {

sqlite::Params model_param(std::int64_t model_id) { return {{"model_id", model_id}}; }

}  // namespace

// name is unique across the whole table, not per model, so two models cannot both have a measure
// "Total".
const char* const k_measures_ddl =
    "CREATE TABLE IF NOT EXISTS \"measures\" (\"measure_id\" INTEGER PRIMARY KEY, "
    "\"measure_key\" VARCHAR UNIQUE, \"model_id\" INTEGER NULL, \"name\" VARCHAR UNIQUE, "
    "\"expression\" VARCHAR, \"sources\" VARCHAR NULL, \"description\" VARCHAR NULL)";

void create_tables(sqlite::SqliteConnection& connection) { connection.run(k_measures_ddl); }

void init_tables() {
    state_db()->connection([](sqlite::SqliteConnection& connection) { create_tables(connection); });
}

const catalogue::ItemTable& table() {
    static const catalogue::ItemTable lookups{"measure_id", "measure_key", "measures"};
    return lookups;
}

std::optional<std::int64_t> get_item_id(const MeasureRef& ref) {
    return table().get_item_id({.name = ref.name, .key = ref.key});
}

std::optional<Measure> get_item(const MeasureRef& ref) {
    // An empty ref is answered here, before a selector with nothing set could reach the lookup.
    if (!ref.name && !ref.key) return std::nullopt;
    // The name wins over the key, as in get_item_id (the raw record prefers the key).
    const catalogue::ItemSelector selector = ref.name ? catalogue::ItemSelector{.name = ref.name}
                                                      : catalogue::ItemSelector{.key = ref.key};
    return table().get_item_record<Measure>(selector);
}

std::int64_t add(const nlohmann::ordered_json& record) {
    return state_db()->add_record("measures", record, "measure_id");
}

std::int64_t add(sqlite::SqliteConnection& connection, const nlohmann::ordered_json& record) {
    // The insert belongs to the caller's scope and is undone if that scope rolls back.
    return StateDB::bulk_add_record(connection, "measures", record, "measure_id");
}

void update(std::int64_t measure_id, const nlohmann::ordered_json& record) {
    // An UPDATE needs an assignment.
    bool changes = false;
    // A null member means "keep the stored value", so a record of nulls alone must not reach
    // update_record.
    for (const auto& [name, value] : record.items()) changes = changes || !value.is_null();
    if (changes) state_db()->update_record("measures", record, "measure_id", measure_id);
}

void delete_(std::int64_t measure_id) {
    state_db()->exec("DELETE FROM measures WHERE measure_id=:measure_id",
                     {{"measure_id", measure_id}});
}

std::vector<sqlite::Row> list_for_model(std::int64_t model_id) {
    return state_db()->execute("SELECT * FROM measures WHERE model_id=:model_id",
                               model_param(model_id));
}

std::vector<MeasureExport> exports_for_model(sqlite::SqliteConnection& connection,
                                             std::int64_t model_id) {
    std::vector<MeasureExport> measures;
    // Only the columns of the interchange record are read; row ids and sources stay behind, being
    // tied to this database or derivable from the expression.
    for (const sqlite::Row& row :
         connection.execute("SELECT measure_key, name, description, expression FROM measures "
                            "WHERE model_id=:model_id",
                            model_param(model_id))) {
        measures.push_back(util::from_json<MeasureExport>(row));
    }
    return measures;
}

std::vector<MeasureExport> exports_for_model(std::int64_t model_id) {
    return state_db()->connection([&](sqlite::SqliteConnection& connection) {
        return exports_for_model(connection, model_id);
    });
}

std::optional<std::string> holder_of(sqlite::SqliteConnection& connection, const std::string& key,
                                     const std::string& name,
                                     std::optional<std::int64_t> except_model_id) {
    // IS NOT compares nulls as values. With except_model_id 5, a row of model 5 is left out, while
    // one of model 6 or with a null model_id still counts; <> would lose the null one. A null
    // parameter makes the first half true and excludes nothing. Key and name may be held by two
    // different measures, and only one is reported.
    const sqlite::Result found = connection.run(
        "SELECT measure_key FROM measures "
        "WHERE (measure_key=:measure_key OR name=:name) "
        "AND (:except_model_id IS NULL OR model_id IS NOT :except_model_id)",
        {{"measure_key", key},
         {"name", name},
         {"except_model_id",
          except_model_id ? nlohmann::ordered_json(*except_model_id) : nlohmann::ordered_json()}},
        1);
    if (found.rows.empty()) return std::nullopt;
    const sqlite::Value& holder = found.rows.front().at(0);
    // A holder found by name may have a null key. It is answered as an empty string, so the caller
    // can still tell "taken" from none.
    return holder.is_string() ? holder.get<std::string>() : std::string();
}

void delete_for_model(sqlite::SqliteConnection& connection, std::int64_t model_id) {
    // Runs on the caller's connection only, so removing the measures can commit together with the
    // change to their model.
    connection.run("DELETE FROM measures WHERE model_id=:model_id", model_param(model_id), 0);
}

void wipe(sqlite::SqliteConnection& connection) { connection.run("DELETE FROM measures", {}, 0); }

}  // namespace vexa::catalogue::measure_store
