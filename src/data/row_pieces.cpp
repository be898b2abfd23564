#include "data/row_pieces.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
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

//! Reads the stream's batches on a thread of its own, one batch ahead of the one being cut into
//! pieces, so that reading a batch overlaps formatting and handing out the pieces before it.
class RowPieces::Reader {
  public:
    Reader(BatchStream& stream, Road road, const OnBatch& on_batch)
        : stream_(stream), road_(road), on_batch_(on_batch), thread_([this] { run(); }) {}
    ~Reader() {
        {
            std::scoped_lock lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        // A batch being read is read to its end first.
        thread_.join();
    }

    //! The next batch, or null after the last; throws what reading it threw.
    std::shared_ptr<Work> take() {
        Read read;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return ready_.has_value(); });
            read = std::move(*ready_);
            ready_.reset();
        }
        changed_.notify_all();
        if (read.error) std::rethrow_exception(read.error);
        return std::move(read.work);
    }

  private:
    struct Read {
        std::shared_ptr<Work> work;  // null: the stream is spent
        std::exception_ptr error;
    };

    void run() {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || !ready_; });
                if (stop_) return;
            }
            Read read;
            try {
                read.work = read_work(stream_, road_, on_batch_);
            } catch (...) {
                read.error = std::current_exception();
            }
            const bool last = !read.work;
            {
                std::scoped_lock lock(mutex_);
                ready_ = std::move(read);
            }
            changed_.notify_all();
            if (last) return;
        }
    }

    BatchStream& stream_;
    const Road road_;
    const OnBatch& on_batch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Read> ready_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the members above are made
};

std::shared_ptr<RowPieces::Work> RowPieces::read_work(BatchStream& stream, Road road,
                                                      const OnBatch& on_batch) {
    std::optional<Batch> batch = stream.next();
    if (!batch) return nullptr;
    if (on_batch) on_batch(*batch);
    return std::make_shared<Work>(std::move(*batch), stream.flavour(), road);
}

RowPieces::RowPieces(BatchStream& stream, Road road, Format format, unsigned helper_threads,
                     OnBatch on_batch)
    : stream_(stream),
      road_(road),
      format_(std::move(format)),
      on_batch_(std::move(on_batch)),
      helpers_(helper_threads) {}

// The threads go first: they may still be using what the members hold.
RowPieces::~RowPieces() {
    reader_.reset();
    pool_.reset();
}

void RowPieces::top_up() {
    const std::size_t limit = helpers_ == 0 ? 1 : k_pieces_in_flight;
    while (in_flight_.size() < limit && !stream_spent_) {
        if (!work_ || next_row_ >= work_->batch.num_rows()) {
            work_.reset();
            try {
                work_ = reader_ ? reader_->take() : read_work(stream_, road_, on_batch_);
            } catch (...) {
                stream_error_ = std::current_exception();
            }
            if (!work_) {
                stream_spent_ = true;
                reader_.reset();
                return;
            }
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
            // From now on the next batches are read while these are formatted.
            if (!reader_) reader_ = std::make_unique<Reader>(stream_, road_, on_batch_);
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

void RowPieces::read_ahead() {
    if (helpers_ != 0 && !reader_ && !work_ && !stream_spent_) {
        reader_ = std::make_unique<Reader>(stream_, road_, on_batch_);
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
        // Nothing more is read or formatted after a failure.
        reader_.reset();
        pool_.reset();
        in_flight_.clear();
        stream_spent_ = true;
        std::rethrow_exception(current_->error);
    }
    text = current_->text;
    return true;
}

}  // namespace vexa::data
