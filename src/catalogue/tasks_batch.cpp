// The run of a batch as its streamed JSON report, one chunk per call.

#include <memory>
#include <string>
#include <utility>

#include "catalogue/tasks.hpp"
#include "core/common.hpp"
#include "logger_conf.hpp"
#include "util/cancel.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::tasks {

using core::encode_json_field;

namespace {

constexpr const char* k_no_tasks = "Не найдены задачи для выполнения";
constexpr const char* k_no_order = "Невозможно определить последовательность задач";

// One run of one batch. Each call of next() does the work of one step and appends its chunk;
// the steps follow the report's members: the object opened, start_time, count, the content's
// opening, each task's report with "," between them, the content's closing, finish_time and
// last_error closing the object.
class BatchRun {
  public:
    explicit BatchRun(std::int64_t batch_id) : batch_id_(batch_id) {}

    bool next(std::string& out) {
        try {
            return step(out);
        } catch (const util::Cancelled&) {
            // The consumer is gone: nothing more runs, and no finish is stored.
            throw;
        } catch (const std::exception& error) {
            // Once the report has begun, a failure still closes the object, with its text as the
            // last error; only a failure to store that failure cuts the answer.
            if (failed_) throw;
            failed_ = true;
            report_.last_error = error.what();
            error_log("batch " + std::to_string(batch_id_) + " stopped: " + report_.last_error);
            if (!opened_) {
                opened_ = true;
                at_ = Step::finish;
                out = "{";
                return true;
            }
            if (content_open_ && comma_sent_) {
                // The "," before the task is out: the task's place holds the failure, so the
                // content stays a list of reports.
                comma_sent_ = false;
                out = report_chunk(models::TaskReport{.error = report_.last_error});
                at_ = Step::close_content;
                return true;
            }
            at_ = content_open_ ? Step::close_content : Step::finish;
            out.clear();
            return step(out);
        }
    }

  private:
    enum class Step { open, start, count, content, task, close_content, finish, last_error };

    bool step(std::string& out) {
        switch (at_) {
            case Step::open:
                report_.start_time = util::DateTime::now_local();
                save_batch_status(batch_id_, report_);
                opened_ = true;
                out = "{";
                at_ = Step::start;
                return true;
            case Step::start:
                out = member("start_time", util::to_json(report_.start_time)) + ",";
                at_ = Step::count;
                return true;
            case Step::count:
                rows_ = load_batch_tasks(batch_id_);
                report_.count = static_cast<std::int64_t>(rows_.size());
                out = member("count", report_.count) + ",";
                at_ = Step::content;
                return true;
            case Step::content:
                if (!order()) {
                    at_ = Step::finish;
                    return step(out);
                }
                content_open_ = true;
                out = "\"content\":[";
                at_ = Step::task;
                return true;
            case Step::task:
                return run_task(out);
            case Step::close_content:
                content_open_ = false;
                out = "],";
                at_ = Step::finish;
                return true;
            case Step::finish:
                report_.finish_time = util::DateTime::now_local();
                save_batch_status(batch_id_, report_);
                out = member("finish_time", util::to_json(report_.finish_time)) + ",";
                at_ = Step::last_error;
                return true;
            case Step::last_error:
                out = member("last_error", report_.last_error) + "}";
                return false;
        }
        return false;
    }

    // The run order into order_; false when there is nothing to run (the last error says why).
    bool order() {
        if (rows_.empty()) {
            info_log("No content in batch '" + std::to_string(batch_id_) + "'");
            report_.last_error = k_no_tasks;
            return false;
        }
        try {
            order_ = get_exec_order(rows_);
        } catch (const TaskLoopException&) {
            report_.last_error = k_no_order;
            return false;
        }
        return true;
    }

    // The "," before every report but the first is a chunk of its own, made before the task runs.
    bool run_task(std::string& out) {
        if (next_task_ > 0 && !comma_sent_) {
            comma_sent_ = true;
            out = ",";
            return true;
        }
        // A consumer that went away while the last task ran starts no further one.
        util::throw_if_cancelled();
        const models::TaskReport report = task_run(std::nullopt, order_[next_task_]);
        ++next_task_;
        comma_sent_ = false;
        out = report_chunk(report);
        if (next_task_ == order_.size()) at_ = Step::close_content;
        return true;
    }

    static std::string report_chunk(const models::TaskReport& report) {
        return core::DataJsonAnswer::render(util::to_json(report));
    }

    static std::string member(std::string_view name, const nlohmann::ordered_json& value) {
        return encode_json_field(name, value);
    }

    const std::int64_t batch_id_;
    models::BatchReport report_;
    std::vector<TaskRow> rows_;
    std::vector<std::int64_t> order_;
    std::size_t next_task_ = 0;
    bool comma_sent_ = false;
    bool opened_ = false;
    bool content_open_ = false;
    bool failed_ = false;
    Step at_ = Step::open;
};

}  // namespace

ReportPieces batch_generator(std::int64_t batch_id) {
    return log_params(
        "batch_generator",
        [&] {
            auto run = std::make_shared<BatchRun>(batch_id);
            return ReportPieces([run](std::string& out) { return run->next(out); });
        },
        batch_id);
}

}  // namespace vexa::catalogue::tasks
