/*
 * Reads and writes the rows of the state table user_var and converts them into the records the
 * rest of the catalogue uses. Lookups by name share one ItemTable; get_stored turns the raw row
 * into typed fields, and get_var builds on it, exchanging the row's query id for the saved query's
 * key. Creating the table and unbinding queries run on a connection the caller passes in, while
 * the other statements go through state_db(). The table has to exist before any of them runs,
 * which init_tables sees to.
 */
#include "catalogue/user_var_store.hpp"

#include "catalogue/query_store.hpp"
#include "util/text_forms.hpp"

namespace vexa::catalogue::user_var_store {

using models::UserVarExport;

namespace {

// Booleans and numbers count by their value, so 1 and 0.5 are true and 0 is false; null and texts,
// even "true", are false.
bool truthy(const sqlite::Value& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    return false;
}

}  // namespace

// query_id has no foreign key, so deleting a saved query does not clear it by itself; unbind_query
// does that. var_id is SQLite's row id and is assigned when an insert leaves it out.
const char* const k_user_var_ddl =
    "CREATE TABLE IF NOT EXISTS \"user_var\" (\"var_id\" INTEGER PRIMARY KEY, "
    "\"name\" VARCHAR UNIQUE, \"is_string\" BOOLEAN, \"query_id\" INTEGER NULL, \"val\" VARCHAR)";

void create_tables(sqlite::SqliteConnection& connection) { connection.run(k_user_var_ddl); }

void init_tables() {
    state_db()->connection([](sqlite::SqliteConnection& connection) { create_tables(connection); });
}

const catalogue::ItemTable& table() {
    static const catalogue::ItemTable lookups{"var_id", "", "user_var"};
    return lookups;
}

std::optional<std::int64_t> get_var_id(const std::optional<std::string>& name) {
    return table().get_item_id({.name = name});
}

std::optional<StoredVar> get_stored(const std::string& name) {
    const std::optional<sqlite::Row> row = table().get_item_raw_record({.name = name});
    if (!row) return std::nullopt;
    StoredVar var;
    var.name = row->value("name", std::string());
    var.is_string = truthy(row->value("is_string", sqlite::Value()));
    const sqlite::Value& query_id = row->value("query_id", sqlite::Value());
    // A null or any other non-integer leaves query_id none, which makes the variable one with a
    // fixed value.
    if (query_id.is_number_integer()) var.query_id = query_id.get<std::int64_t>();
    var.val = row->value("val", sqlite::Value());
    return var;
}

std::optional<UserVarExport> get_var(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::optional<StoredVar> stored = get_stored(*name);
    if (!stored) return std::nullopt;
    UserVarExport var;
    var.name = std::move(stored->name);
    var.is_string = stored->is_string;
    // The export record holds val as text, so a stored number or null is converted.
    var.val = stored->val.is_string() ? stored->val.get<std::string>() : util::py_str(stored->val);
    if (stored->query_id) var.query_key = query_store::get_query_key(*stored->query_id);
    return var;
}

void add(const nlohmann::ordered_json& record) { (void)state_db()->add_record("user_var", record); }

void update(std::int64_t var_id, const nlohmann::ordered_json& record) {
    state_db()->update_record("user_var", record, "var_id", var_id);
}

// Works on the caller's connection and so belongs to any transaction open there. Only query_id is
// cleared; val is untouched, so get_value answers the fixed value from then on.
void unbind_query(sqlite::SqliteConnection& connection, std::optional<std::int64_t> query_id) {
    if (query_id) {
        connection.run("UPDATE user_var SET query_id = NULL WHERE query_id = :query_id",
                       {{"query_id", *query_id}});
    } else {
        connection.run("UPDATE user_var SET query_id = NULL WHERE query_id IS NOT NULL");
    }
}

void delete_(std::int64_t var_id) {
    state_db()->exec("DELETE FROM user_var WHERE var_id=:var_id", {{"var_id", var_id}});
}

std::vector<sqlite::Row> list_with_queries() {
    // The left join keeps variables with a fixed value or a vanished query; an inner join would
    // drop them.
    return state_db()->execute(
        "SELECT v.name, v.is_string, v.val, q.name AS query_name FROM user_var v "
        "LEFT JOIN queries q ON v.query_id = q.query_id");
}

}  // namespace vexa::catalogue::user_var_store
