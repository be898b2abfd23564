// The streamed JSON answer of a reporter.

#include <stdexcept>
#include <string>
#include <utility>

#include "logger_conf.hpp"
#include "models/reporting.hpp"

namespace vexa::models {

unsigned default_json_helpers() { return data::RowPieces::default_helpers(); }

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
      state_(std::exchange(other.state_, State::done)),
      error_(std::move(other.error_)),
      wrote_row_(other.wrote_row_),
      helpers_(other.helpers_),
      pieces_(std::move(other.pieces_)) {}

bool JsonGenerator::next(std::string& out, std::size_t chunk) noexcept {
    if (state_ == State::done) return false;
    try {
        produce(out, chunk);
    } catch (...) {
        // Nothing more is formatted; what was made before the failure stays in `out`.
        error_ = std::current_exception();
        state_ = State::done;
        pieces_.reset();
        return false;
    }
    return state_ != State::done;
}

void JsonGenerator::produce(std::string& out, std::size_t chunk) {
    // Counted from what `out` held before, so that a caller gathering pieces gets more each time.
    const std::size_t target = out.size() + chunk;
    Reporter& r = *reporter_;
    if (state_ == State::start) {
        if (!r.streamer) throw std::logic_error("the run has no result to stream");
        debug_log("json generator");
        r.meta = r.streamer->get_schema();
        pieces_ = std::make_unique<data::RowPieces>(
            r.streamer->stream(), data::Road::rows,
            [](const data::RowPlan& plan, std::size_t begin, std::size_t end, std::string& text) {
                // Each helper keeps its writer, so that its buffer is made once.
                thread_local util::JsonWriter writer;
                writer.reset();
                plan.write_json(writer, begin, end);
                text.append(writer.view());
            },
            helpers_,
            [&r](const data::Batch& batch) {
                r.rows += static_cast<std::int64_t>(batch.num_rows());
                if (log_enabled(LogLevel::debug)) debug_log("batch " + std::to_string(r.rows));
            });
        // The first batch is read while the columns are recorded.
        pieces_->read_ahead();
        record_columns(true);
        out += r.get_json_head();
        state_ = State::rows;
    }
    if (drain(out, target)) return;
    out += r.get_json_footer();
    state_ = State::done;
    if (close_ == EngineClose::before_footer) {
        finish();
    } else {
        finish_due_ = true;
    }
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
    pieces_.reset();
    reporter_->close_connection();
}

bool JsonGenerator::drain(std::string& out, std::size_t target) {
    while (out.size() < target) {
        std::string_view text;
        if (!pieces_->next(text)) return false;
        if (text.empty()) continue;
        if (wrote_row_) out += ',';
        out.append(text);
        wrote_row_ = true;
    }
    return true;
}

}  // namespace vexa::models
