#pragma once
// Tasks and batches (core.tasks): the owner of the state tables `tasks` and `batches` and of
// every statement on them; the run of one task (its saved query's whole result written to its
// target file); the order in which a batch's tasks must run so that a task writing a file comes
// before the tasks whose queries read it; and the run of a batch as the pieces of a JSON report,
// which the route streams as they come (api/tasks.hpp). The records are in models/tasks.hpp.
//
// Stored times are POSIX seconds of a local wall-clock time, truncated toward zero; they are
// read back as local date-times. The tables declare no foreign keys: removing a batch removes
// its tasks here, removing a saved query removes its tasks through delete_query_tasks.
//
// Threads: everything may run on any thread; every operation opens its own state-database
// connections (or runs on the one it is lent). Runs that write the same target file take turns
// on it, whichever route or batch started them; otherwise nothing is locked, and two runs of one
// task or batch may overlap (the later status written stays).

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "models/tasks.hpp"
#include "state_database.hpp"
#include "util/error.hpp"

namespace vexa::catalogue::tasks {

// ---- tables ----

//! Creates, each only when missing and each in its own state-database scope: the table
//! `tasks`, its indexes task_key_index and task_batch_id_index, the table `batches` and its
//! index batches_key_index. Consults no schema version. Throws the state database's errors.
void create_tables();

// ---- batches ----

//! The Batch of one `batches` row (its batch_id dropped, its times read as local date-times).
//! Throws util::ValidationError for a row that is no Batch (a null name), util::ValueError for
//! a stored time outside years 1 to 9999.
[[nodiscard]] models::Batch format_batch_record(sqlite::Row record);
//! Every stored batch in ascending batch_id. Throws as format_batch_record.
[[nodiscard]] std::vector<models::Batch> get_batch_records();
//! The batch_id of the batch `item_key`; none without a match.
[[nodiscard]] std::optional<std::int64_t> get_batch_id(const std::string& item_key);
//! Inserts a batch: its key, `name` and `description`.
void add_batch(const std::string& batch_key, const std::string& name,
               const std::optional<std::string>& description);
//! Writes the edit's members that are not null (batch_key, name, description) into the row
//! `batch_id`. Throws sqlite::IntegrityError for a key another batch has.
void update_batch(std::int64_t batch_id, const models::BatchEdit& edit);
//! Deletes the batch `batch_id` and then its tasks, in one scope.
void delete_batch(std::int64_t batch_id);
//! Writes `item`'s last_error into the row `batch_id`, and its start and finish times when
//! they are set (as POSIX seconds); a missing row changes nothing.
void save_batch_status(std::int64_t batch_id, const models::BatchReport& item);

// ---- tasks ----

//! The Task of one row of the task listing (its times read as local date-times). Throws
//! util::ValidationError for a row that is no Task (a null query_key, batch_key, format or
//! path, a format that is none of the four), util::ValueError for a time out of range.
[[nodiscard]] models::Task format_task_record(sqlite::Row record);
//! Every stored task, or with `batch_key` the tasks of the batch of that key (none when no
//! batch has it), in ascending task_id, with the keys of their saved query and batch. A row
//! that cannot form a Task (stored so by an older version: its query or batch gone, no path or
//! format) is left out with an information-level log line naming the task and the reason.
[[nodiscard]] std::vector<models::Task> get_task_records(
    const std::optional<std::string>& batch_key);
//! The task_id of the task `item_key`; none without a match.
[[nodiscard]] std::optional<std::int64_t> get_task_id(const std::string& item_key);

//! A task as the routes write it. Null members leave a row's column as it is on update.
struct TaskRecord {
    std::optional<std::string> task_key;
    std::int64_t batch_id = 0;
    std::int64_t query_id = 0;
    std::optional<models::ExportFormat> format;
    std::optional<std::string> path;
};
//! Inserts a task.
void add_task(const TaskRecord& record);
//! Writes the record's members that are set into the row `task_id`. Throws
//! sqlite::IntegrityError for a key another task has.
void update_task(std::int64_t task_id, const TaskRecord& record);
//! Deletes the task `task_id`.
void delete_task(std::int64_t task_id);
//! Deletes the tasks of the saved query `query_id`, or of every saved query when none (a
//! wipe of the queries), on `connection`: a task must not outlive its query, or a later query
//! given the same row id would be run by it and written to its file.
void delete_query_tasks(sqlite::SqliteConnection& connection, std::optional<std::int64_t> query_id);
//! Writes `item`'s error into the row `task_id`, and its start and finish times when they are
//! set (as POSIX seconds); a missing row changes nothing.
void save_task_status(std::int64_t task_id, const models::TaskReport& item);

// ---- running one task ----

//! Runs one task, chosen by `task_id` when given, else by `task_key`: its saved query without
//! a row limit, the whole result written to the task's target in the task's format (a folder
//! target receives "<query name>.<format>"). Answers the report, which is also stored in the
//! task's row unless no task was found. Failures of the query, the target path, the format
//! and the writer travel in the report's error; the errors of the state database are thrown.
//! Two runs that write one file take turns on it.
[[nodiscard]] models::TaskReport task_run(const std::optional<std::string>& task_key,
                                          std::optional<std::int64_t> task_id = std::nullopt);

// ---- the order of a batch ----

//! The result file extensions that task targets carry, tried in this order.
inline constexpr std::array<std::string_view, 4> known_extensions = {"xlsx", "csv", "json",
                                                                     "parquet"};

//! What the ordering reads of one saved query.
struct QuerySource {
    std::string query_name;
    std::optional<std::string> query_text;
    //! The key of its connection; none when the connection row is gone.
    std::optional<std::string> connection_key;
    //! The root_path option of its connection; none without one.
    std::optional<std::string> root_path;
};
//! The saved query of exactly that name, or none; the ordering's one read of saved queries.
using QueryLookup = std::function<std::optional<QuerySource>(const std::string& query_name)>;

//! get_query of the state database: the saved query `query_name` (compared exactly) with its
//! connection's key and root_path. Throws the state database's errors.
[[nodiscard]] std::optional<QuerySource> get_query(const std::string& query_name);

//! Whether the last component of `path` (Windows rules, util/ntpath.hpp) ends with "." and a
//! known extension, letter case compared.
[[nodiscard]] bool is_file(std::string_view path);
//! The dependency key of a path: the path without its final known extension (with its dot),
//! nothing else changed.
[[nodiscard]] std::string get_path_key(std::string_view path);

//! The dependency keys of the data files the saved query `query_name` reads, directly from its
//! file connection's root (the root file's key, or the root folder joined with each table name
//! of its text) and through the saved queries that a query of the local context ("vaz") reads by
//! name, each query expanded once. A text is parsed (by DuckDB's parser) only where its tables
//! can matter: on the local context, or on a connection whose root path is a folder. Throws
//! util::ValueError with the parser's message for such a text that does not parse (a null text
//! as an empty one), and what `lookup` throws.
[[nodiscard]] std::set<std::string> fill_sources(const std::string& query_name,
                                                 const QueryLookup& lookup = get_query);

//! One task of a batch as the ordering sees it.
struct TaskRow {
    std::int64_t task_id = 0;
    std::optional<std::string> path;        //!< the stored target
    std::optional<std::string> query_name;  //!< none when its saved query is gone
};
BOOST_DESCRIBE_STRUCT(TaskRow, (), (task_id, path, query_name))

//! The tasks cannot be put in an order: they read each other's files, or one reads its own.
class TaskLoopException : public util::Error {
  public:
    explicit TaskLoopException(std::source_location where = std::source_location::current())
        : util::Error(where) {}
};

//! The task ids of `tasks` in run order: a task whose query reads a file that another task
//! provides (its target's key) is put after that task, all else in the given order, pass by
//! pass. Logged with its arguments and result at debug level. Throws TaskLoopException when no
//! order exists, and what fill_sources throws.
[[nodiscard]] std::vector<std::int64_t> get_exec_order(const std::vector<TaskRow>& tasks,
                                                       const QueryLookup& lookup = get_query);

//! The tasks of the batch `batch_id` in ascending task_id, each with its saved query's name.
[[nodiscard]] std::vector<TaskRow> load_batch_tasks(std::int64_t batch_id);

// ---- running a batch ----

//! A report handed out piece by piece: each call appends the next piece to `out` and answers
//! true, or answers false once the report is complete. The streamed answers of the web layer
//! take such a source as it is (http::ChunkSource).
using ReportPieces = std::function<bool(std::string& out)>;

//! The run of the batch `batch_id` as the chunks of its JSON report, each produced when the
//! consumer asks for it, one call of the source per chunk: "{", the start time, the count of
//! tasks, and, when the tasks could be ordered, "\"content\":[", each task's report (run in
//! the call that yields it, "," chunks between them) and "],"; then the finish time and the last
//! error with "}". The start and the end are stored in the batch's row. A failure after the
//! report began (the state database, a text the ordering cannot parse) still closes the object:
//! its text is the last error, stored too. Nothing runs when the source is made; a consumer that
//! stops asking (a cancelled request) stops the batch before its next task, and then no finish
//! is stored. The source throws only when the request is cancelled (util::Cancelled) or when
//! storing the failure itself fails.
[[nodiscard]] ReportPieces batch_generator(std::int64_t batch_id);

}  // namespace vexa::catalogue::tasks
