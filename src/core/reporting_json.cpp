// The streamed JSON answer of a reporter.

#include <stdexcept>
#include <string>
#include <utility>

#include "core/reporting.hpp"
#include "logger_conf.hpp"
#include "state_database.hpp"

namespace vexa::core {

unsigned default_json_helpers() { return data::WriterHooks::default_helpers(); }

JsonGenerator::JsonGenerator(Reporter& reporter, unsigned helper_threads, EngineClose close)
    : reporter_(&reporter), close_(close), helpers_(helper_threads) {}

JsonGenerator::~JsonGenerator() {
    if (finish_due_) {
        try {
            finish();
        } catch (const std::exception& error) {
            error_log(std::string("closing after the answer: ") + error.what());
        }
    }
    if (record_due_) {
        try {
            record_columns(false);
        } catch (const std::exception& error) {
            error_log(std::string("recording the columns after the answer: ") + error.what());
        }
    }
}

JsonGenerator::JsonGenerator(JsonGenerator&& other) noexcept
    : reporter_(other.reporter_),
      close_(other.close_),
      finish_due_(std::exchange(other.finish_due_, false)),
      record_due_(std::exchange(other.record_due_, false)),
      done_(std::exchange(other.done_, true)),
      error_(std::move(other.error_)),
      helpers_(other.helpers_),
      writer_(std::move(other.writer_)) {}

std::unique_ptr<data::ResultWriter> JsonGenerator::start() {
    Reporter& r = *reporter_;
    if (!r.streamer) throw std::logic_error("the run has no result to stream");
    debug_log("json generator");
    data::WriterHooks hooks;
    hooks.helpers = helpers_;
    // The rows writer writes the brackets of the data array itself.
    // Called once, from the first next(), on this very generator.
    hooks.head = [this, &r](const data::Schema& schema) {
        r.meta = query_fields(r.streamer->flavour(), schema);
        // While the columns are recorded, the first batch is read.
        record_columns(true);
        std::string head = r.get_json_head();
        head.pop_back();
        return head;
    };
    hooks.footer = [&r] { return r.get_json_footer().substr(1); };
    hooks.on_batch = [&r](const data::Batch& batch) {
        r.rows += static_cast<std::int64_t>(batch.num_rows());
        if (log_enabled(LogLevel::debug)) debug_log("batch " + std::to_string(r.rows));
    };
    return data::make_writer("json_rows", r.streamer->stream(), std::move(hooks));
}

bool JsonGenerator::next(std::string& out, std::size_t chunk) noexcept {
    if (done_) return false;
    try {
        if (!writer_) writer_ = start();
        if (writer_->next(out, chunk)) return true;
        done_ = true;
        if (close_ == EngineClose::before_footer) {
            finish();
        } else {
            finish_due_ = true;
        }
    } catch (...) {
        // Nothing more is formatted; what was made before the failure stays in `out`.
        error_ = std::current_exception();
        done_ = true;
        finish_due_ = false;
        writer_.reset();
    }
    return false;
}

void JsonGenerator::record_columns(bool may_defer) {
    record_due_ = false;
    try {
        reporter_->update_query_meta();
    } catch (const sqlite::Error& error) {
        // The head of the answer is out already: a failure now would cut the answer, whose rows
        // are right whatever the catalogue of columns holds.
        if (!may_defer) throw;
        error_log(std::string("recording the columns before the answer: ") + error.what());
        record_due_ = true;
    }
}

void JsonGenerator::finish() {
    finish_due_ = false;
    writer_.reset();
    reporter_->close_connection();
}

namespace {

//! The streamed answer that owns its reporter; the engine closes when it goes.
class Answer final : public data::ResultWriter {
  public:
    Answer(Reporter&& reporter, unsigned helper_threads)
        : reporter_(std::move(reporter)),
          generator_(reporter_, helper_threads, JsonGenerator::EngineClose::on_destruction) {}

    [[nodiscard]] std::string_view content_type() const override { return "application/json"; }

    bool next(std::string& out, std::size_t chunk) override {
        const bool more = generator_.next(out, chunk);
        if (generator_.error()) std::rethrow_exception(generator_.error());
        return more;
    }

  private:
    Reporter reporter_;  // before the generator, which refers to it
    JsonGenerator generator_;
};

}  // namespace

std::unique_ptr<data::ResultWriter> Reporter::answer(unsigned helper_threads) && {
    if (!streamer) throw std::logic_error("the run has no result to stream");
    return std::make_unique<Answer>(std::move(*this), helper_threads);
}

}  // namespace vexa::core
