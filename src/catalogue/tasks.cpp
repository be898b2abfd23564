// The state tables `tasks` and `batches`: every statement on them.

#include "catalogue/tasks.hpp"

#include <string>
#include <utility>

#include "logger_conf.hpp"
#include "util/datetime.hpp"
#include "util/record.hpp"
#include "util/text_forms.hpp"
#include "util/validation.hpp"

namespace vexa::catalogue::tasks {

namespace {

using Json = nlohmann::ordered_json;

// Every statement tolerates what already exists, so create_tables() can run on a filled database.
// For the same reason a column added to a definition here does not reach a table that is already
// there. Each table comes before its indexes, which need it.
constexpr const char* k_create_statements[] = {
    "CREATE TABLE IF NOT EXISTS \"tasks\" (\"task_id\" INTEGER PRIMARY KEY, "
    "\"task_key\" VARCHAR UNIQUE, \"query_id\" INTEGER, \"batch_id\" INTEGER, "
    "\"format\" VARCHAR, \"path\" VARCHAR, \"error\" VARCHAR NULL, "
    "\"start_time\" INTEGER NULL, \"finish_time\" INTEGER NULL)",
    "CREATE INDEX IF NOT EXISTS \"task_key_index\" ON \"tasks\" (\"task_key\")",
    "CREATE INDEX IF NOT EXISTS \"task_batch_id_index\" ON \"tasks\" (\"batch_id\")",
    "CREATE TABLE IF NOT EXISTS \"batches\" (\"batch_id\" INTEGER PRIMARY KEY, "
    "\"batch_key\" VARCHAR UNIQUE, \"name\" VARCHAR, \"description\" VARCHAR NULL, "
    "\"last_error\" VARCHAR NULL, \"start_time\" INTEGER NULL, \"finish_time\" INTEGER NULL)",
    "CREATE INDEX IF NOT EXISTS \"batches_key_index\" ON \"batches\" (\"batch_key\")",
};

// Keeps none apart from empty text: none becomes null, "" stays "".
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// A stored time (POSIX seconds) as the ISO text of its local date-time, which the records read
// back as a naive date-time; null stays null.
void read_time(Json& record, const char* column) {
    const auto found = record.find(column);
    if (found == record.end() || found->is_null() || !found->is_number()) return;
    // A time stored with a fraction is cut to whole seconds, toward zero: 1700000000.9 becomes
    // 1700000000.
    const std::int64_t seconds = found->is_number_integer()
                                     ? found->get<std::int64_t>()
                                     : static_cast<std::int64_t>(found->get<double>());
    const std::optional<util::DateTime> local = util::DateTime::from_unix_local(seconds);
    // Thrown rather than shown as no time at all. get_task_records() catches it and skips the row;
    // get_batch_records() lets it reach its caller.
    if (!local)
        throw util::ValueError("year is out of range for the stored time " +
                               std::to_string(seconds) + " of " + column);
    *found = util::to_json(*local);
}

// The status columns of a run: the error, and each time that is set as POSIX seconds.
Json status_record(const char* error_column, const std::string& error,
                   const std::optional<util::DateTime>& start,
                   const std::optional<util::DateTime>& finish) {
    // The error is part of every report, so an empty text replaces an earlier error. A time that
    // is not given is left out rather than set to null, so a report that carries just the finish
    // time does not name start_time.
    Json record = {{error_column, error}};
    if (start) record["start_time"] = start->unix_seconds();
    if (finish) record["finish_time"] = finish->unix_seconds();
    return record;
}

// Why a listed row is no Task, on one line.
std::string problems_text(const util::ValidationError& error) {
    std::string text;
    for (const util::ErrorDetail& problem : error.errors()) {
        if (!text.empty()) text += "; ";
        text += util::py_str(problem.loc) + ": " + problem.msg;
    }
    return text;
}

// Null and other non-integers give none, which is how the key lookups below report that they have
// no id.
std::optional<std::int64_t> id_of(const sqlite::Value& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The columns that define a task, shared by add_task() and update_task(). Error, start_time and
// finish_time are absent on purpose of this split: they belong to save_task_status(), and editing
// a task does not name them.
Json task_columns(const TaskRecord& record) {
    return {{"task_key", optional_json(record.task_key)},
            {"batch_id", record.batch_id},
            {"query_id", record.query_id},
            {"format", record.format ? util::to_json(*record.format) : Json()},
            {"path", optional_json(record.path)}};
}

}  // namespace

void create_tables() {
    for (const char* statement : k_create_statements) state_db()->exec(statement);
}

// ---- batches ----

models::Batch format_batch_record(sqlite::Row record) {
    // SELECT * brings the internal number along; it is dropped here so that the conversion sees
    // the remaining columns, among them batch_key.
    record.erase("batch_id");
    read_time(record, "start_time");
    read_time(record, "finish_time");
    return util::from_json<models::Batch>(record);
}

// A row that cannot be converted throws and ends the listing, unlike in get_task_records(), where
// it is logged and skipped.
std::vector<models::Batch> get_batch_records() {
    std::vector<models::Batch> batches;
    for (sqlite::Row& row : state_db()->execute("SELECT * FROM batches ORDER BY batch_id"))
        batches.push_back(format_batch_record(std::move(row)));
    return batches;
}

// batch_key is UNIQUE, so at most one row can match.
std::optional<std::int64_t> get_batch_id(const std::string& item_key) {
    return id_of(state_db()->get_single_value(
        "SELECT batch_id FROM batches WHERE batch_key = :batch_key", {{"batch_key", item_key}}));
}

// No batch_id is given: as an INTEGER PRIMARY KEY it is assigned by SQLite. Error and times are
// not set, and a batch_key that is already taken violates the UNIQUE constraint.
void add_batch(const std::string& batch_key, const std::string& name,
               const std::optional<std::string>& description) {
    const Json record = {
        {"batch_key", batch_key}, {"name", name}, {"description", optional_json(description)}};
    debug_log(record);
    (void)state_db()->add_record("batches", record);
}

void update_batch(std::int64_t batch_id, const models::BatchEdit& edit) {
    // The name is required, so the update always has a column to set.
    state_db()->update_record("batches",
                              {{"name", edit.name},
                               {"description", optional_json(edit.description)},
                               {"batch_key", optional_json(edit.batch_key)}},
                              "batch_id", batch_id);
}

// The tables declare no foreign key, so the batch's tasks have to be deleted explicitly. Leftovers
// could even change owner: SQLite normally numbers a new row one above the highest, so after
// deleting batch 7, the highest, the next batch would be 7 again and would pick up the old tasks.
void delete_batch(std::int64_t batch_id) {
    state_db()->connection([&](sqlite::SqliteConnection& connection) {
        const sqlite::Params id = {{"batch_id", batch_id}};
        connection.run("DELETE FROM batches WHERE batch_id = :batch_id", id);
        connection.run("DELETE FROM tasks WHERE batch_id = :batch_id", id);
    });
}

// Batches keep the error in last_error and tasks in error, which is why status_record() takes the
// column name.
void save_batch_status(std::int64_t batch_id, const models::BatchReport& item) {
    state_db()->update_record(
        "batches", status_record("last_error", item.last_error, item.start_time, item.finish_time),
        "batch_id", batch_id);
}

// ---- tasks ----

models::Task format_task_record(sqlite::Row record) {
    read_time(record, "start_time");
    read_time(record, "finish_time");
    return util::from_json<models::Task>(record);
}

std::vector<models::Task> get_task_records(const std::optional<std::string>& batch_key) {
    // The LEFT JOINs keep a task whose query or batch is gone, with null for the missing key, so
    // that it reaches the conversion below and can be logged instead of disappearing unnoticed.
    std::string sql =
        "SELECT t.task_key, q.query_key, b.batch_key, t.start_time, t.finish_time, t.format, "
        "t.path, t.error FROM tasks t LEFT JOIN queries q ON t.query_id = q.query_id "
        "LEFT JOIN batches b ON t.batch_id = b.batch_id";
    sqlite::Params params;
    if (batch_key) {
        // The filter is on the joined table, so it also drops tasks without a batch row, where
        // b.batch_key is null; those turn up in the unfiltered listing alone.
        sql += " WHERE b.batch_key = :batch_key";
        params = {{"batch_key", *batch_key}};
    }
    sql += " ORDER BY t.task_id";
    std::vector<models::Task> tasks;
    for (sqlite::Row& row : state_db()->execute(sql, params)) {
        // Read before the row is moved into the conversion, because the handlers below need the
        // key afterwards.
        const std::string key = util::py_str(row.value("task_key", Json()));
        try {
            tasks.push_back(format_task_record(std::move(row)));
        } catch (const util::ValidationError& error) {
            // Such rows were stored by earlier versions (a task whose batch or query was
            // deleted, or one without a path); one of them must not hide everyone's tasks.
            info_log("Task " + key + " is not listed: " + problems_text(error));
        } catch (const util::ValueError& error) {
            // Reached through read_time(), for a stored time that has no local date-time.
            info_log("Task " + key + " is not listed: " + error.what());
        }
    }
    return tasks;
}

std::optional<std::int64_t> get_task_id(const std::string& item_key) {
    return id_of(state_db()->get_single_value(
        "SELECT task_id FROM tasks WHERE task_key = :task_key", {{"task_key", item_key}}));
}

void add_task(const TaskRecord& record) {
    const Json row = task_columns(record);
    debug_log(row);
    (void)state_db()->add_record("tasks", row);
}

void update_task(std::int64_t task_id, const TaskRecord& record) {
    state_db()->update_record("tasks", task_columns(record), "task_id", task_id);
}

// An id without a row deletes nothing and is no error.
void delete_task(std::int64_t task_id) {
    state_db()->exec("DELETE FROM tasks WHERE task_id = :task_id", {{"task_id", task_id}});
}

// Works on the connection it is given instead of asking state_db() for one, so a caller can run it
// beside its own statements. Without an id it clears the tasks of all queries, not of none; tasks
// whose query_id is null stay.
void delete_query_tasks(sqlite::SqliteConnection& connection,
                        std::optional<std::int64_t> query_id) {
    if (query_id) {
        connection.run("DELETE FROM tasks WHERE query_id = :query_id", {{"query_id", *query_id}});
    } else {
        connection.run("DELETE FROM tasks WHERE query_id IS NOT NULL");
    }
}

void save_task_status(std::int64_t task_id, const models::TaskReport& item) {
    state_db()->update_record("tasks",
                              status_record("error", item.error, item.start_time, item.finish_time),
                              "task_id", task_id);
}

// Gives the tasks in the order of their ids. The LEFT JOIN keeps a task whose query no longer
// exists, with query_name left unset, so the caller still sees it.
std::vector<TaskRow> load_batch_tasks(std::int64_t batch_id) {
    std::vector<TaskRow> tasks;
    for (const sqlite::Row& row : state_db()->execute(
             "SELECT t.task_id, t.path, q.name AS query_name FROM tasks t "
             "LEFT JOIN queries q ON q.query_id = t.query_id WHERE t.batch_id = :batch_id "
             "ORDER BY t.task_id",
             {{"batch_id", batch_id}})) {
        TaskRow task;
        // Read without a null test because the primary key has a value in every row; path and
        // query_name can be null and are tested first, so that null leaves the field as it was
        // instead of being turned into text.
        task.task_id = row.at("task_id").get<std::int64_t>();
        const Json& path = row.at("path");
        if (!path.is_null()) task.path = util::py_str(path);
        const Json& name = row.at("query_name");
        if (!name.is_null()) task.query_name = util::py_str(name);
        tasks.push_back(std::move(task));
    }
    return tasks;
}

}  // namespace vexa::catalogue::tasks
