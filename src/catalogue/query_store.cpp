/*
 * Reads and writes the rows of saved queries in the state database. Lookups by id, key or name go
 * through one shared ItemTable and come back as raw rows or, converted, as Query objects; the
 * joined reads build on two common SELECT fragments, whose LEFT JOIN keeps queries that have lost
 * their connection. Creating, wiping and deleting also reach the recorded column lists, so that
 * these do not outlive their queries. The functions hold no state between calls apart from the
 * constant lookup table.
 */
#include "catalogue/query_store.hpp"

#include "core/recorded_fields.hpp"
#include "logger_conf.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::query_store {

using models::Query;

namespace {

using Json = nlohmann::ordered_json;

// The connection columns of the list and info rows; null when the connection is gone.
constexpr const char* k_connection_join =
    " FROM queries q LEFT JOIN connections c ON q.connection_id = c.connection_id";

// The source rows of a lineage walk.
constexpr const char* k_lineage_select =
    "SELECT query_id, query_key, queries.name AS name, query, connection_key, "
    "(connection_key == 'vaz') AS is_vaz FROM queries LEFT JOIN connections "
    "USING (connection_id)";

}  // namespace

// In SQLite an INTEGER PRIMARY KEY is the row id itself, and without AUTOINCREMENT the id of a
// deleted last row can be given out again. Whatever refers to a query by id must therefore go with
// it. UNIQUE columns still admit several nulls, so a key or a name may be null.
const char* const k_queries_ddl =
    "CREATE TABLE IF NOT EXISTS \"queries\" (\"query_id\" INTEGER PRIMARY KEY, "
    "\"query_key\" VARCHAR UNIQUE, \"connection_id\" INTEGER NULL, \"name\" VARCHAR UNIQUE, "
    "\"lang\" VARCHAR NULL, \"query\" VARCHAR NULL, \"description\" VARCHAR NULL, "
    "\"author\" VARCHAR NULL, \"author_pub\" VARCHAR NULL, \"author_sign\" VARCHAR NULL, "
    "\"query_sign\" VARCHAR NULL)";

void create_tables(sqlite::SqliteConnection& connection) {
    connection.run(k_queries_ddl);
    core::recorded_fields::create_table(connection);
}

void init_tables() {
    state_db()->connection([](sqlite::SqliteConnection& connection) { create_tables(connection); });
}

// Works on the lent connection and opens no scope of its own, so the caller decides when both
// deletions are committed.
void wipe(sqlite::SqliteConnection& connection) {
    connection.run("DELETE FROM queries");
    core::recorded_fields::wipe(connection);
}

const catalogue::ItemTable& table() {
    // Built on the first call, which C++ makes thread-safe for a static local; the reference stays
    // valid for the rest of the run.
    static const catalogue::ItemTable lookups{"query_id", "query_key", "queries"};
    return lookups;
}

std::optional<std::int64_t> get_query_id(const QueryRef& ref) {
    return table().get_item_id({.name = ref.name, .key = ref.key});
}

std::optional<sqlite::Row> get_query_row(const QueryRef& ref) {
    // A reference that names nothing is answered here, before any lookup is made.
    if (!ref.name && !ref.key) return std::nullopt;
    return table().get_item_raw_record({.name = ref.name, .key = ref.key});
}

std::optional<sqlite::Row> get_query_row(std::int64_t query_id) {
    return table().get_item_raw_record({.item_id = query_id});
}

// The conversion, not the lookup, is what rejects an incomplete row: get_query_row still returns
// such a row where this function throws.
std::optional<Query> get_query(const QueryRef& ref) {
    std::optional<sqlite::Row> row = get_query_row(ref);
    if (!row) return std::nullopt;
    return util::from_json<Query>(*row);
}

std::optional<Query> get_query(std::int64_t query_id) {
    std::optional<sqlite::Row> row = get_query_row(query_id);
    if (!row) return std::nullopt;
    return util::from_json<Query>(*row);
}

// The text is left out of the result on purpose of the caller's choice of text: passes_access_gate
// adds the one it is about to run before it checks the signature.
std::optional<sqlite::Row> get_signature(std::int64_t query_id) {
    std::vector<sqlite::Row> rows = state_db()->execute(
        "SELECT author, author_pub, author_sign, query_sign FROM queries WHERE query_id = "
        ":query_id",
        {{"query_id", query_id}});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::optional<std::string> get_query_key(std::int64_t query_id) {
    return table().get_item_key({.item_id = query_id});
}

void add(const Json& record) { (void)state_db()->add_record("queries", record); }

void update(std::int64_t query_id, const Json& record) {
    // An UPDATE needs an assignment.
    bool changes = false;
    // Null members do not count as changes: {"name": null} runs no statement, while {"name": "a",
    // "query": null} runs an update for the name.
    for (const auto& [name, value] : record.items()) changes = changes || !value.is_null();
    if (changes) state_db()->update_record("queries", record, "query_id", query_id);
}

// The column list has to go too. Ids are reused, and query::get_fields returns a recorded list
// without running the query, so a new query under this id would show the old one's columns.
void delete_(std::int64_t query_id) {
    const sqlite::Params id = {{"query_id", query_id}};
    state_db()->exec("DELETE FROM queries WHERE query_id=:query_id", id);
    core::recorded_fields::delete_(query_id);
}

// Both tables have a name column, so the connection's is renamed to connection_name; without the
// alias the two would clash in the row. No ORDER BY is given, so callers that need a certain order
// must sort.
std::vector<sqlite::Row> list_with_connections() {
    return state_db()->execute(
        std::string("SELECT q.name, q.query_key, q.query, c.name AS connection_name, "
                    "c.connection_key, q.description, q.author, c.engine") +
        k_connection_join);
}

std::optional<sqlite::Row> info_with_connection(const std::string& key) {
    std::vector<sqlite::Row> rows = state_db()->execute(
        std::string("SELECT q.name, q.query_key, q.query, q.description, q.author, "
                    "q.author_pub, q.author_sign, q.query_sign, c.name AS connection_name, "
                    "c.connection_key, c.engine") +
            k_connection_join + " WHERE q.query_key = :query_key",
        {{"query_key", key}});
    // query_key is UNIQUE, so the first row is the match.
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// SQLite compares text with "=" case-sensitively by default, so "Sales" does not find "sales".
std::optional<sqlite::Row> get_source(const std::string& name) {
    std::vector<sqlite::Row> rows = state_db()->execute(
        std::string("SELECT q.name AS query_name, q.query AS query_text, c.connection_key, "
                    "c.custom_options") +
            k_connection_join + " WHERE q.name = :name",
        {{"name", name}});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<sqlite::Value> names() {
    std::vector<sqlite::Value> names;
    // Raw rows are read by position, and 0 is the single selected column. The value can be moved
    // out because the row is dropped right after.
    for (auto& row : state_db()->execute_raw("SELECT queries.name FROM queries")) {
        names.push_back(std::move(row.at(0)));
    }
    return names;
}

std::vector<std::string> keys() {
    std::vector<std::string> keys;
    for (const auto& row : state_db()->execute_raw("SELECT query_key FROM queries")) {
        // Null keys are skipped because the result holds plain strings, whereas names() passes
        // nulls on as stored values.
        if (row.at(0).is_string()) keys.push_back(row.at(0).get<std::string>());
    }
    return keys;
}

// query::get_export reads connection_key, connection_name and query from this row by name and
// converts the whole row to a QueryExport, so the aliases must stay in step with it.
std::optional<sqlite::Row> export_row(const std::string& key) {
    std::vector<sqlite::Row> rows = state_db()->execute(
        std::string("SELECT q.name, q.query, q.query_key, q.description, "
                    "c.name AS connection_name, c.connection_key, q.author, q.author_pub, "
                    "q.author_sign, q.query_sign") +
            k_connection_join + " WHERE q.query_key = :query_key",
        {{"query_key", key}});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<sqlite::Row> lineage_rows() { return state_db()->execute(k_lineage_select); }

std::vector<sqlite::Row> lineage_rows_named(const std::string& name) {
    // The shared SELECT ends without a WHERE, so a condition can be appended; its leading space
    // keeps the two apart. The column is qualified because connections has a name as well.
    const std::string sql = std::string(k_lineage_select) + " WHERE queries.name=:query_name";
    debug_log(sql);
    return state_db()->execute(sql, {{"query_name", name}});
}

// IN tests membership, so a query that the model lists more than once does not come back more than
// once, as it would with a join.
std::vector<sqlite::Row> lineage_rows_of_model(std::int64_t model_id) {
    return state_db()->execute(
        std::string(k_lineage_select) +
            " WHERE query_id IN (SELECT query_id FROM model_content WHERE model_id=:model_id)",
        {{"model_id", model_id}});
}

// A query whose connection is gone has a null key, which equals nothing in SQL, so it is left out
// here although lineage_rows returns it.
std::vector<sqlite::Row> lineage_rows_on_vaz() {
    const std::string sql = std::string(k_lineage_select) + " WHERE connection_key='vaz'";
    debug_log(sql);
    return state_db()->execute(sql);
}

}  // namespace vexa::catalogue::query_store
