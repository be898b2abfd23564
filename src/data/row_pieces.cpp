#include "data/row_pieces.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace vexa::data {

namespace {

// Rows formatted as one piece: about 150 KB of a typical JSON answer, so that a piece is worth a
// trip to another thread and the pieces in flight stay small.
constexpr std::size_t k_rows_per_piece = 2048;
// Pieces formatted ahead of the one being handed out: more than a batch's worth, so that the
// helpers stay busy while the next batch is read.
constexpr std::size_t k_pieces_in_flight = 64;

}  // namespace

unsigned RowPieces::default_helpers() {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    return std::min(4U, cores - 1);
}

//! One batch and how its rows are read; shared by the pieces cut from it.
struct RowPieces::Work {
    Work(Batch b, Flavour flavour, Road road) : batch(std::move(b)), plan(batch, flavour, road) {}
    const Batch batch;
    const RowPlan plan;
};

//! Rows [begin, end) of one batch, formatted into `text`.
struct RowPieces::Piece {
    std::shared_ptr<const Work> work;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
    std::exception_ptr error;
    bool done = false;  // guarded by the pool's mutex when helpers format it

    void format(const Format& format) {
        try {
            text.clear();
            format(work->plan, begin, end, text);
        } catch (...) {
            error = std::current_exception();
        }
    }
};

//! The helper threads and the signal that a piece is done.
class RowPieces::Pool {
  public:
    explicit Pool(unsigned threads) : pool_(threads) {}
    ~Pool() {
        // Pieces not begun are dropped; those being formatted finish first.
        pool_.stop();
        pool_.join();
    }

    void submit(std::shared_ptr<Piece> piece, const Format& format) {
        boost::asio::post(pool_, [this, piece = std::move(piece), &format] {
            piece->format(format);
            {
                std::scoped_lock lock(mutex_);
                piece->done = true;
            }
            done_.notify_all();
        });
    }

    void wait(const Piece& piece) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return piece.done; });
    }

  private:
    boost::asio::thread_pool pool_;
    std::mutex mutex_;
    std::condition_variable done_;
};

RowPieces::RowPieces(BatchStream& stream, Road road, Format format, unsigned helper_threads,
                     OnBatch on_batch)
    : stream_(stream),
      road_(road),
      format_(std::move(format)),
      on_batch_(std::move(on_batch)),
      helpers_(helper_threads) {}

// The pool goes first: its threads may still be formatting pieces that the members hold.
RowPieces::~RowPieces() { pool_.reset(); }

void RowPieces::top_up() {
    const std::size_t limit = helpers_ == 0 ? 1 : k_pieces_in_flight;
    while (in_flight_.size() < limit && !stream_spent_) {
        if (!work_ || next_row_ >= work_->batch.num_rows()) {
            work_.reset();
            std::optional<Batch> batch;
            try {
                batch = stream_.next();
            } catch (...) {
                stream_error_ = std::current_exception();
                stream_spent_ = true;
                return;
            }
            if (!batch) {
                stream_spent_ = true;
                return;
            }
            if (on_batch_) on_batch_(*batch);
            work_ = std::make_shared<Work>(std::move(*batch), stream_.flavour(), road_);
            next_row_ = 0;
            continue;
        }
        std::shared_ptr<Piece> piece;
        if (spare_.empty()) {
            piece = std::make_shared<Piece>();
        } else {
            piece = std::move(spare_.back());
            spare_.pop_back();
        }
        piece->work = work_;
        piece->begin = next_row_;
        piece->end = std::min(work_->batch.num_rows(), next_row_ + k_rows_per_piece);
        piece->error = nullptr;
        piece->done = false;
        next_row_ = piece->end;
        in_flight_.push_back(piece);
        if (helpers_ != 0 && !pool_ && in_flight_.size() > 1) {
            pool_ = std::make_unique<Pool>(helpers_);
            // The piece queued before the helpers existed goes to them as well.
            for (std::size_t i = 0; i + 1 < in_flight_.size(); ++i) {
                pool_->submit(in_flight_[i], format_);
            }
        }
        if (pool_) {
            pool_->submit(std::move(piece), format_);
        } else if (helpers_ == 0) {
            piece->format(format_);
            piece->done = true;
        }
    }
}

bool RowPieces::next(std::string_view& text) {
    if (current_) {
        current_->work.reset();
        spare_.push_back(std::move(current_));
    }
    top_up();
    if (in_flight_.empty()) {
        if (stream_error_) std::rethrow_exception(std::exchange(stream_error_, nullptr));
        return false;
    }
    current_ = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (pool_) {
        pool_->wait(*current_);
    } else if (!current_->done) {
        // Helpers are wanted but the result has so far fitted in one piece.
        current_->format(format_);
        current_->done = true;
    }
    if (current_->error) {
        // Nothing more is formatted after a failure.
        pool_.reset();
        in_flight_.clear();
        stream_spent_ = true;
        std::rethrow_exception(current_->error);
    }
    text = current_->text;
    return true;
}

}  // namespace vexa::data
