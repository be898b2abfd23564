#pragma once
// The records of tasks and batches (models.tasks). A task names a saved query, a result file
// format and a target path; a batch is a named group of tasks that run together. The store, the
// runs and the ordering that read and write these records are in core/tasks.hpp.
//
// Times are local wall-clock date-times without zone (util::DateTime, naive); they travel as
// "2024-01-05T10:00:00", with ".ffffff" only when the microseconds are not zero. Every record
// writes all its fields, nulls included, in the order declared here.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/export_format.hpp"
#include "util/datetime.hpp"
#include "util/record.hpp"

namespace vexa::models {

//! A stored batch as the listing answers it.
struct Batch {
    std::optional<std::string> batch_key = std::nullopt;
    std::string name;
    std::optional<std::string> description = std::nullopt;
    std::optional<util::DateTime> start_time = std::nullopt;
    std::optional<util::DateTime> finish_time = std::nullopt;
    std::optional<std::string> last_error = std::nullopt;
    static constexpr util::FieldInfo field_info[] = {{.member = "name", .required = true}};
};
BOOST_DESCRIBE_STRUCT(Batch, (),
                      (batch_key, name, description, start_time, finish_time, last_error))

//! The body that creates or edits a batch.
struct BatchEdit {
    std::optional<std::string> batch_key = std::nullopt;
    std::string name;
    std::optional<std::string> description = std::nullopt;
    static constexpr util::FieldInfo field_info[] = {{.member = "name", .required = true}};
};
BOOST_DESCRIBE_STRUCT(BatchEdit, (), (batch_key, name, description))

//! A stored task as the listing answers it.
struct Task {
    std::optional<std::string> task_key = std::nullopt;
    std::string query_key;
    std::string batch_key;
    ExportFormat format = ExportFormat::csv;
    std::string path;
    std::optional<util::DateTime> start_time = std::nullopt;
    std::optional<util::DateTime> finish_time = std::nullopt;
    std::optional<std::string> error = std::nullopt;
    static constexpr util::FieldInfo field_info[] = {
        {.member = "query_key", .required = true},
        {.member = "batch_key", .required = true},
        {.member = "format", .required = true},
        {.member = "path", .required = true},
    };
};
BOOST_DESCRIBE_STRUCT(Task, (),
                      (task_key, query_key, batch_key, format, path, start_time, finish_time,
                       error))

//! The body that creates or edits a task; every field may be left out.
struct TaskEdit {
    std::optional<std::string> task_key = std::nullopt;
    std::optional<std::string> query_key = std::nullopt;
    std::optional<std::string> batch_key = std::nullopt;
    std::optional<ExportFormat> format = std::nullopt;
    std::optional<std::string> path = std::nullopt;
};
BOOST_DESCRIBE_STRUCT(TaskEdit, (), (task_key, query_key, batch_key, format, path))

//! The outcome of one task run: its start, its end (only after a successful run) and the error
//! text (empty after a successful run).
struct TaskReport {
    std::optional<util::DateTime> start_time = std::nullopt;
    std::optional<util::DateTime> finish_time = std::nullopt;
    std::string error = "";
};
BOOST_DESCRIBE_STRUCT(TaskReport, (), (start_time, finish_time, error))

//! The outcome of one batch run, whose members the streamed report writes one by one.
struct BatchReport {
    std::optional<util::DateTime> start_time = std::nullopt;
    std::int64_t count = 0;
    std::optional<std::vector<TaskReport>> content = std::nullopt;
    std::optional<util::DateTime> finish_time = std::nullopt;
    std::string last_error = "";
};
BOOST_DESCRIBE_STRUCT(BatchReport, (), (start_time, count, content, finish_time, last_error))

}  // namespace vexa::models
