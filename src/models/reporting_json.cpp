// The streamed JSON answer of a reporter.

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "logger_conf.hpp"
#include "models/reporting.hpp"

namespace vexa::models {

namespace {

// Rows formatted as one piece: about 150 KB of a typical answer, so that a piece is worth a
// trip to another thread and the pieces in flight stay small.
constexpr std::size_t k_rows_per_segment = 2048;
// Segments formatted ahead of the one being handed out: more than a batch's worth, so that the
// helpers stay busy while the next batch is read (about 10 MB of text at the most).
constexpr std::size_t k_segments_in_flight = 64;

}  // namespace

unsigned default_json_helpers() {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    return std::min(4U, cores - 1);
}

//! One batch and how its rows are written; shared by the segments cut from it.
struct JsonGenerator::Work {
    Work(data::Batch b, data::Flavour flavour)
        : batch(std::move(b)), plan(batch, flavour, data::Road::rows) {}
    const data::Batch batch;
    const data::RowPlan plan;
};

//! Rows [begin, end) of one batch, formatted into `text`.
struct JsonGenerator::Segment {
    std::shared_ptr<const Work> work;
    std::size_t begin = 0;
    std::size_t end = 0;
    util::JsonWriter text;
    std::exception_ptr error;
    bool done = false;  // guarded by the pipeline's mutex when helpers format it

    void format() {
        try {
            text.reset();
            work->plan.write_json(text, begin, end);
        } catch (...) {
            error = std::current_exception();
        }
    }
};

//! The helper threads and the signal that a segment is done.
class JsonGenerator::Pipeline {
  public:
    explicit Pipeline(unsigned threads) : pool_(threads) {}
    ~Pipeline() {
        // Segments not begun are dropped; those being formatted finish first.
        pool_.stop();
        pool_.join();
    }

    void submit(std::shared_ptr<Segment> segment) {
        boost::asio::post(pool_, [this, segment = std::move(segment)] {
            segment->format();
            {
                std::scoped_lock lock(mutex_);
                segment->done = true;
            }
            done_.notify_all();
        });
    }

    void wait(const Segment& segment) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return segment.done; });
    }

  private:
    boost::asio::thread_pool pool_;
    std::mutex mutex_;
    std::condition_variable done_;
};

JsonGenerator::JsonGenerator(Reporter& reporter, unsigned helper_threads)
    : reporter_(&reporter), helpers_(helper_threads) {}

JsonGenerator::~JsonGenerator() = default;

JsonGenerator::JsonGenerator(JsonGenerator&& other) noexcept
    : reporter_(other.reporter_),
      state_(std::exchange(other.state_, State::done)),
      error_(std::move(other.error_)),
      stream_error_(std::move(other.stream_error_)),
      stream_spent_(other.stream_spent_),
      work_(std::move(other.work_)),
      next_row_(other.next_row_),
      in_flight_(std::move(other.in_flight_)),
      spare_(std::move(other.spare_)),
      wrote_row_(other.wrote_row_),
      helpers_(other.helpers_),
      pipeline_(std::move(other.pipeline_)) {}

bool JsonGenerator::next(std::string& out, std::size_t chunk) noexcept {
    if (state_ == State::done) return false;
    try {
        produce(out, chunk);
    } catch (...) {
        // Nothing more is formatted; what was made before the failure stays in `out`.
        error_ = std::current_exception();
        state_ = State::done;
        return false;
    }
    return state_ != State::done;
}

void JsonGenerator::produce(std::string& out, std::size_t chunk) {
    Reporter& r = *reporter_;
    if (state_ == State::start) {
        if (!r.streamer) throw std::logic_error("the run has no result to stream");
        debug_log("json generator");
        r.meta = r.streamer->get_schema();
        r.update_query_meta();
        out += r.get_json_head();
        state_ = State::rows;
    }
    if (drain(out, chunk)) return;
    out += r.get_json_footer();
    state_ = State::done;
    pipeline_.reset();
    r.close_connection();
}

void JsonGenerator::top_up() {
    const std::size_t limit = helpers_ == 0 ? 1 : k_segments_in_flight;
    Reporter& r = *reporter_;
    while (in_flight_.size() < limit && !stream_spent_) {
        if (!work_ || next_row_ >= work_->batch.num_rows()) {
            work_.reset();
            std::optional<data::Batch> batch;
            try {
                batch = r.streamer->next_batch();
            } catch (...) {
                // Raised once the rows read before it have gone out.
                stream_error_ = std::current_exception();
                stream_spent_ = true;
                return;
            }
            if (!batch) {
                stream_spent_ = true;
                return;
            }
            r.rows += static_cast<std::int64_t>(batch->num_rows());
            if (log_enabled(LogLevel::debug)) debug_log("batch " + std::to_string(r.rows));
            work_ = std::make_shared<Work>(std::move(*batch), r.streamer->flavour());
            next_row_ = 0;
            continue;
        }
        std::shared_ptr<Segment> segment;
        if (spare_.empty()) {
            segment = std::make_shared<Segment>();
        } else {
            segment = std::move(spare_.back());
            spare_.pop_back();
        }
        segment->work = work_;
        segment->begin = next_row_;
        segment->end = std::min(work_->batch.num_rows(), next_row_ + k_rows_per_segment);
        segment->error = nullptr;
        segment->done = false;
        next_row_ = segment->end;
        in_flight_.push_back(segment);
        if (helpers_ != 0 && !pipeline_ && in_flight_.size() > 1) {
            pipeline_ = std::make_unique<Pipeline>(helpers_);
            // The segment queued before the helpers existed goes to them as well.
            for (std::size_t i = 0; i + 1 < in_flight_.size(); ++i)
                pipeline_->submit(in_flight_[i]);
        }
        if (pipeline_) {
            pipeline_->submit(std::move(segment));
        } else if (helpers_ == 0) {
            segment->format();
            segment->done = true;
        }
    }
}

bool JsonGenerator::drain(std::string& out, std::size_t chunk) {
    while (out.size() < chunk) {
        top_up();
        if (in_flight_.empty()) {
            if (stream_error_) std::rethrow_exception(stream_error_);
            return false;
        }
        std::shared_ptr<Segment> segment = std::move(in_flight_.front());
        in_flight_.pop_front();
        if (pipeline_) {
            pipeline_->wait(*segment);
        } else if (!segment->done) {
            // Helpers are wanted but the result has so far fitted in one segment.
            segment->format();
            segment->done = true;
        }
        if (segment->error) std::rethrow_exception(segment->error);
        const std::string_view text = segment->text.view();
        if (!text.empty()) {
            if (wrote_row_) out += ',';
            out.append(text);
            wrote_row_ = true;
        }
        segment->work.reset();
        spare_.push_back(std::move(segment));
    }
    return true;
}

}  // namespace vexa::models
