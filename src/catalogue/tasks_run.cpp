// The run of one task: its saved query's whole result written to its target file.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "catalogue/export.hpp"
#include "catalogue/query.hpp"
#include "catalogue/query_store.hpp"
#include "catalogue/tasks.hpp"
#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/record.hpp"
#include "util/text_forms.hpp"

namespace vexa::catalogue::tasks {

namespace {

using Json = nlohmann::ordered_json;

// The turns of the runs that write one file: a run holds its target's turn while it writes, so
// a task run alone and the same target in a batch (or two batches) never write it at once.
class TargetTurns {
  public:
    class Turn {
      public:
        explicit Turn(std::shared_ptr<std::mutex> mutex)
            : mutex_(std::move(mutex)), lock_(*mutex_) {}

      private:
        std::shared_ptr<std::mutex> mutex_;
        std::unique_lock<std::mutex> lock_;
    };

    //! Waits for the turn of `target` and holds it while the answer lives.
    Turn take(const std::string& target) {
        std::shared_ptr<std::mutex> mutex;
        {
            const std::scoped_lock guard(mutex_);
            // Turns nobody waits for are dropped now and then, so the map stays small.
            if (turns_.size() > 64)
                std::erase_if(turns_, [](const auto& t) { return t.second.expired(); });
            std::weak_ptr<std::mutex>& slot = turns_[resolved(target)];
            mutex = slot.lock();
            if (!mutex) {
                mutex = std::make_shared<std::mutex>();
                slot = mutex;
            }
        }
        return Turn(std::move(mutex));
    }

  private:
    // One name for one file however it is written (relative, with "..", through a link).
    static std::string resolved(const std::string& target) {
        std::error_code ec;
        std::filesystem::path path = std::filesystem::absolute(target, ec);
        if (ec) return target;
        std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
        return (ec ? path.lexically_normal() : canonical).string();
    }

    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> turns_;  // guarded by mutex_
};

TargetTurns& target_turns() {
    static TargetTurns turns;
    return turns;
}

// The error's arguments as the log shows them, ('boom',).
std::string arguments_of(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const util::Error*>(&error)) return ours->args_text();
    return "(" + util::py_repr(std::string_view(error.what())) + ",)";
}

// The task row `task_id` or `task_key`.
std::optional<sqlite::Row> read_task(const std::optional<std::string>& task_key,
                                     std::optional<std::int64_t> task_id) {
    std::vector<sqlite::Row> rows =
        task_id ? state_db()->execute("SELECT * FROM tasks WHERE task_id = :task_id",
                                      {{"task_id", *task_id}})
                : state_db()->execute("SELECT * FROM tasks WHERE task_key = :task_key",
                                      {{"task_key", task_key ? Json(*task_key) : Json()}});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Steps of the run that may fail with anything: the query, the format, the target and the
// writer. Fills `report` and answers whether the file was written.
bool write_result(const sqlite::Row& task, std::int64_t query_id, const std::string& default_name,
                  models::TaskReport& report) {
    catalogue::query::ExecResult result = catalogue::query::exec(query_id);
    if (result.error) {
        report.error = *result.error;
        return false;
    }
    // Closed also when the format or the target is refused before anything is written.
    const catalogue::query::EngineCloser closer(result.connection);
    std::unique_ptr<data::BatchStream> rows = std::move(result.stream);  // goes before the close
    const Json& format_text = task.value("format", Json());
    const std::optional<models::ExportFormat> format =
        format_text.is_string()
            ? util::enum_from_text<models::ExportFormat>(format_text.get<std::string>())
            : std::nullopt;
    if (!format) {
        throw util::ValueError(util::py_repr(format_text) + " is not a valid ExportFormat");
    }
    const Json& path = task.value("path", Json());
    if (!path.is_string()) throw util::ValueError("the task has no target path");
    const std::string target =
        catalogue::validate_export_path(path.get<std::string>(), default_name);
    const TargetTurns::Turn turn = target_turns().take(target);
    catalogue::do_export(std::move(rows), target, *format);
    return true;
}

models::TaskReport run(const std::optional<std::string>& task_key,
                       std::optional<std::int64_t> task_id) {
    const std::optional<sqlite::Row> task = read_task(task_key, task_id);
    if (!task) {
        // A run by id alone (a batch whose task went meanwhile) names the task by its id.
        const std::string key = task_id ? std::to_string(*task_id) : task_key.value_or("None");
        info_log("No '" + key + "'");
        return {.error = "Не найдена задача '" + key + "'"};
    }
    const std::int64_t id = task->at("task_id").get<std::int64_t>();
    models::TaskReport report;
    report.start_time = util::DateTime::now_local();
    const Json& query_id = task->value("query_id", Json());
    if (!query_id.is_number_integer()) {
        report.error = "No query_id";
        error_log(report.error);
        save_task_status(id, report);
        return report;
    }
    const std::optional<sqlite::Row> query =
        catalogue::query_store::get_query_row(query_id.get<std::int64_t>());
    if (!query) {
        report.error = "Не найден запрос '" + util::py_str(query_id) + "'";
        info_log(report.error);
        save_task_status(id, report);
        return report;
    }
    const std::string default_name = util::py_str(query->value("name", Json())) + "." +
                                     util::py_str(task->value("format", Json()));
    bool written = false;
    try {
        written = write_result(*task, query_id.get<std::int64_t>(), default_name, report);
    } catch (const std::exception& error) {
        error_log(arguments_of(error));
        report.error = error.what();
    }
    if (written) {
        report.finish_time = util::DateTime::now_local();
        report.error = "";
    }
    save_task_status(id, report);
    return report;
}

}  // namespace

models::TaskReport task_run(const std::optional<std::string>& task_key,
                            std::optional<std::int64_t> task_id) {
    return log_params(
        "task_run", [&] { return run(task_key, task_id); }, log_kw("task_key", task_key),
        log_kw("task_id", task_id));
}

}  // namespace vexa::catalogue::tasks
