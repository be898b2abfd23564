#include "core/recorded_fields.hpp"

#include <nlohmann/json.hpp>

#include "util/record.hpp"

namespace vexa::core::recorded_fields {

namespace {

using Json = nlohmann::ordered_json;

std::string text_or_empty(const sqlite::Value& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

void create_table(sqlite::SqliteConnection& connection) {
    connection.run(
        "CREATE TABLE IF NOT EXISTS \"fields\" (\"query_id\" INTEGER, "
        "\"column_name\" VARCHAR NULL, \"data_type\" VARCHAR NULL)");
}

void wipe(sqlite::SqliteConnection& connection) { connection.run("DELETE FROM fields"); }

void delete_(std::int64_t query_id) {
    state_db()->exec("DELETE FROM fields WHERE query_id=:query_id", {{"query_id", query_id}});
}

std::vector<std::pair<std::string, std::string>> get(std::int64_t query_id) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& row : state_db()->execute_raw(
             "SELECT column_name, data_type FROM fields WHERE query_id=:query_id",
             {{"query_id", query_id}})) {
        fields.emplace_back(text_or_empty(row.at(0)), text_or_empty(row.at(1)));
    }
    return fields;
}

void record(std::int64_t query_id, const std::vector<models::QueryField>& fields) {
    const Json id = {{"query_id", query_id}};
    state_db()->connection([&](sqlite::SqliteConnection& connection) {
        // Read outside any transaction: most runs find their columns as they are stored, and
        // then take no write lock at all.
        const sqlite::Result stored = connection.run(
            "SELECT column_name, data_type FROM fields WHERE query_id = :query_id ORDER BY rowid",
            id);
        bool same = stored.rows.size() == fields.size();
        for (std::size_t i = 0; same && i < fields.size(); ++i) {
            same = stored.rows[i][0] == fields[i].column_name &&
                   stored.rows[i][1] == fields[i].data_type;
        }
        if (same) return;
        // The deletion opens the transaction that the new rows commit with, so that concurrent
        // runs of one query cannot both delete first and then both insert.
        connection.run("DELETE FROM fields WHERE query_id = :query_id", id, 0);
        for (const models::QueryField& field : fields) {
            Json row = util::to_json(field);
            row["query_id"] = query_id;
            StateDB::bulk_add_record(connection, "fields", row);
        }
    });
}

}  // namespace vexa::core::recorded_fields
