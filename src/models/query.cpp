// The saved-query catalogue: the tables, the look-ups by name or key, and the cached column list.
#include "models/query.hpp"

#include "vexa_config.hpp"

namespace vexa::models::query {

const char* const k_queries_ddl =
    "CREATE TABLE IF NOT EXISTS \"queries\" (\"query_id\" INTEGER PRIMARY KEY, "
    "\"query_key\" VARCHAR UNIQUE, \"connection_id\" INTEGER NULL, \"name\" VARCHAR UNIQUE, "
    "\"lang\" VARCHAR NULL, \"query\" VARCHAR NULL, \"description\" VARCHAR NULL, "
    "\"author\" VARCHAR NULL, \"author_pub\" VARCHAR NULL, \"author_sign\" VARCHAR NULL, "
    "\"query_sign\" VARCHAR NULL)";

void create_tables(sqlite::SqliteConnection& connection) {
    connection.run(k_queries_ddl);
    create_fields_table(connection);
}

void init_tables() {
    state_db()->connection([](sqlite::SqliteConnection& connection) { create_tables(connection); });
}

void wipe(sqlite::SqliteConnection& connection) {
    connection.run("DELETE FROM queries");
    connection.run("DELETE FROM fields");
}

namespace {

// The WHERE clause and parameters that `ref` selects by; none when it names nothing. The name
// is tested after the key, so it wins.
struct Selection {
    std::string where;
    sqlite::Params params;
};
std::optional<Selection> select(const QueryRef& ref) {
    std::optional<Selection> selection;
    if (ref.key) selection = Selection{"query_key=:query_key", {{"query_key", *ref.key}}};
    if (ref.name) selection = Selection{"name=:name", {{"name", *ref.name}}};
    return selection;
}

}  // namespace

std::optional<std::int64_t> get_query_id(const QueryRef& ref) {
    const std::optional<Selection> selection = select(ref);
    if (!selection) return std::nullopt;
    const sqlite::Value id = state_db()->get_single_value(
        "SELECT query_id FROM queries WHERE " + selection->where, selection->params);
    if (!id.is_number_integer()) return std::nullopt;
    return id.get<std::int64_t>();
}

std::optional<sqlite::Row> get_query_row(const QueryRef& ref) {
    const std::optional<Selection> selection = select(ref);
    if (!selection) return std::nullopt;
    std::vector<sqlite::Row> rows =
        state_db()->execute("SELECT * FROM queries WHERE " + selection->where, selection->params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::optional<Query> get_query(const QueryRef& ref) {
    std::optional<sqlite::Row> row = get_query_row(ref);
    if (!row) return std::nullopt;
    return util::from_json<Query>(*row);
}

namespace {

std::vector<std::pair<std::string, std::string>> cached_fields(std::int64_t query_id) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& row : state_db()->execute_raw(
             "SELECT column_name, data_type FROM fields WHERE query_id=:query_id",
             {{"query_id", query_id}})) {
        auto text = [](const sqlite::Value& v) {
            return v.is_string() ? v.get<std::string>() : std::string();
        };
        fields.emplace_back(text(row.at(0)), text(row.at(1)));
    }
    return fields;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> get_fields(std::optional<std::int64_t> query_id) {
    if (!query_id) return {};
    std::vector<std::pair<std::string, std::string>> fields = cached_fields(*query_id);
    if (!fields.empty()) return fields;
    // Reading the result records its columns; the rows themselves are not needed.
    (void)execute_query(*query_id, settings()->meta_query_size).plain_data();
    return cached_fields(*query_id);
}

}  // namespace vexa::models::query
