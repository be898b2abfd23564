// Recording a run's failure and its column list.

#include <exception>

#include "logger_conf.hpp"
#include "models/reporting.hpp"
#include "state_database.hpp"
#include "util/error.hpp"

namespace vexa::models {

namespace {

// The trace of the exception being handled, as a Python trace reads: the frames of our own
// code it passed, then the error's type and text.
std::string current_trace() {
    if (!std::current_exception()) return {};
    const util::ErrorInfo info = util::describe_current_exception();
    std::string out = "Traceback (most recent call last):\n";
    for (const std::string& line : util::trace_lines(info.frames)) {
        if (!line.empty()) out += line + "\n";
    }
    out += info.type_name;
    const std::string text = util::Error::args_str(info.args);
    if (!text.empty()) out += ": " + text;
    out += "\n";
    return out;
}

}  // namespace

void create_fields_table(sqlite::SqliteConnection& connection) {
    connection.run(
        "CREATE TABLE IF NOT EXISTS \"fields\" (\"query_id\" INTEGER, "
        "\"column_name\" VARCHAR NULL, \"data_type\" VARCHAR NULL)");
}

void Reporter::set_error(std::optional<std::string_view> text) {
    info_log("report.error: " + (text ? std::string(*text) : std::string(util::k_py_none)));
    if (!text || text->empty()) return;
    error = std::string(*text);
    traceback = current_trace();
}

void Reporter::update_query_meta() {
    if (meta.empty() || !query_id) return;
    const nlohmann::ordered_json id = {{"query_id", *query_id}};
    state_db()->connection([&](sqlite::SqliteConnection& connection) {
        // Read outside any transaction: most runs find their columns as they are stored, and
        // then take no write lock at all.
        const sqlite::Result stored = connection.run(
            "SELECT column_name, data_type FROM fields WHERE query_id = :query_id ORDER BY rowid",
            id);
        bool same = stored.rows.size() == meta.size();
        for (std::size_t i = 0; same && i < meta.size(); ++i) {
            same =
                stored.rows[i][0] == meta[i].column_name && stored.rows[i][1] == meta[i].data_type;
        }
        if (same) return;
        // The deletion opens the transaction that the new rows commit with, so that concurrent
        // runs of one query cannot both delete first and then both insert.
        connection.run("DELETE FROM fields WHERE query_id = :query_id", id, 0);
        for (const QueryField& field : meta) {
            nlohmann::ordered_json row = util::to_json(field);
            row["query_id"] = *query_id;
            StateDB::bulk_add_record(connection, "fields", row);
        }
    });
}

}  // namespace vexa::models
