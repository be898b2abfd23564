#include "data/row_pieces.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "util/cancel.hpp"

namespace vexa::data {

namespace {

// Rows formatted as one piece: about 150 KB of a typical JSON answer, so that a piece is worth a
// trip to another thread and the pieces in flight stay small.
constexpr std::size_t k_rows_per_piece = 2048;
// Pieces formatted ahead of the one being handed out: more than a batch's worth, so that the
// helpers stay busy while the next batch is read.
constexpr std::size_t k_pieces_in_flight = 64;
// Batches read ahead of the one being cut into pieces. Reading is the slowest step of a large
// result, and a writer that formats pieces itself takes the next batch a little late at times:
// with a second batch the reading never waits for it (measured faster than one; a batch is
// large, so no more).
constexpr std::size_t k_batches_ahead = 2;
// Pieces a formatting task does before it lets other writers' tasks have a turn.
constexpr std::size_t k_pieces_per_turn = 8;

//! The formatting threads of the process, made with the first result that uses them. Its tasks
//! never wait for one another, so any number of writers can share it.
//!
//! A task goes to the thread that went idle last: a writer's few tasks then keep running on the
//! same few threads, whose caches and cores are warm, as a writer's own helpers would, instead
//! of being handed round all the cores in turn.
class FormatPool {
  public:
    using Task = std::function<void()>;

    explicit FormatPool(unsigned threads) {
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }
    ~FormatPool() {
        {
            std::scoped_lock lock(mutex_);
            stopping_ = true;
            for (Idle* idle : idle_) idle->woken = true;
            for (Idle* idle : idle_) idle->wake.notify_one();
        }
        // Tasks not begun are dropped; those running finish first.
        for (std::thread& thread : threads_) thread.join();
    }
    FormatPool(const FormatPool&) = delete;
    FormatPool& operator=(const FormatPool&) = delete;

    //! Queues `task` and wakes the thread that went idle last, if one is idle.
    void post(Task task) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        wake_one(lock);
    }

    //! Queues `task` behind the others: for a task that a pool thread hands back to the queue
    //! just before it looks for its next one, so that a thread is woken only when other tasks
    //! wait before it.
    void defer(Task task) {
        std::unique_lock lock(mutex_);
        tasks_.push_back(std::move(task));
        if (tasks_.size() == 1) return;
        wake_one(lock);
    }

  private:
    struct Idle {
        std::condition_variable wake;
        bool woken = false;  // guarded by mutex_
    };

    //! Wakes the thread that went idle last, if one is idle. Requires the lock; releases it.
    void wake_one(std::unique_lock<std::mutex>& lock) {
        if (idle_.empty()) return;
        Idle* idle = idle_.back();
        idle_.pop_back();
        idle->woken = true;
        lock.unlock();
        idle->wake.notify_one();
    }

    void run() {
        Idle self;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopping_) return;
            if (tasks_.empty()) {
                self.woken = false;
                idle_.push_back(&self);
                self.wake.wait(lock, [&] { return self.woken; });
                continue;
            }
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    // Guarded by mutex_:
    std::deque<Task> tasks_;
    std::vector<Idle*> idle_;  // the thread that went idle last at the back
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // last: they start once the members above are made
};

FormatPool& format_pool() {
    static FormatPool pool(RowPieces::pool_threads());
    return pool;
}

}  // namespace

unsigned RowPieces::pool_threads() { return std::max(1U, std::thread::hardware_concurrency()); }

//! One batch and how its rows are read; shared by the pieces cut from it.
struct RowPieces::Work {
    Work(Batch b, Flavour flavour, Road road) : batch(std::move(b)), plan(batch, flavour, road) {}
    const Batch batch;
    const RowPlan plan;
};

//! Rows [begin, end) of one batch, formatted into `text`.
struct RowPieces::Piece {
    enum class State : unsigned char { fresh, queued, running, done };

    std::shared_ptr<const Work> work;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
    std::exception_ptr error;
    bool pooled = false;  // handed to the pool; the writer's own
    //! Once pooled: queued and running are set under Shared::mutex, done by whoever formatted
    //! the piece. An atomic that the writer waits on, so that finishing a piece takes no lock
    //! and wakes nobody unless the writer waits for it.
    std::atomic<State> state = State::fresh;

    void format(const Format& format) {
        try {
            text.clear();
            format(work->plan, begin, end, text);
        } catch (...) {
            error = std::current_exception();
        }
    }

    void mark_done() {
        state.store(State::done, std::memory_order_release);
        state.notify_one();
    }

    void wait_done() const {
        for (State s = state.load(std::memory_order_acquire); s != State::done;
             s = state.load(std::memory_order_acquire)) {
            state.wait(s, std::memory_order_acquire);
        }
    }
};

//! What a RowPieces shares with its tasks on the pool. A task holds it by shared_ptr, so that
//! one the pool begins late finds it; it touches the stream and the functions only between
//! taking work and marking it done, and halt() waits for that.
struct RowPieces::Shared {
    Shared(BatchStream& s, Road r, const Format& f, const OnBatch& b, unsigned helpers)
        : stream(s),
          road(r),
          format(f),
          on_batch(b),
          limit(helpers),
          token(util::current_stop_token()) {}

    struct Read {
        std::shared_ptr<Work> work;  // null: the stream is spent
        std::exception_ptr error;
    };
    enum class ReadState { idle, queued, reading };

    BatchStream& stream;
    const Road road;
    const Format& format;
    const OnBatch& on_batch;
    const unsigned limit;         // tasks formatting at once
    const std::stop_token token;  // of the thread the writer works for

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex:
    std::deque<std::shared_ptr<Piece>> queued;  // handed to the pool, not begun, in order
    unsigned tasks = 0;                         // formatting tasks posted and not ended
    unsigned running = 0;                       // pieces being formatted in tasks
    bool stopped = false;
    ReadState read_state = ReadState::idle;  // reading: by a task or the writer
    std::deque<Read> reads;                  // read ahead, in the stream's order
    bool spent = false;                      // a read answered the end or a failure

    //! Queues `piece` and posts a task for it unless `limit` tasks are at work.
    static void submit(const std::shared_ptr<Shared>& self, std::shared_ptr<Piece> piece) {
        piece->pooled = true;
        {
            std::scoped_lock lock(self->mutex);
            piece->state.store(Piece::State::queued, std::memory_order_relaxed);
            self->queued.push_back(std::move(piece));
            if (self->tasks >= self->limit) return;
            ++self->tasks;
        }
        format_pool().post([self] { format_queued(self); });
    }

    //! The task that formats the queued pieces, oldest first, until none is left. After a few
    //! it goes to the back of the pool's queue, so that the writers sharing the pool take
    //! turns; it goes back deferred, so that the same thread goes on with it unless other work
    //! waits.
    static void format_queued(const std::shared_ptr<Shared>& self) {
        const util::CancelScope scope(self->token);
        std::unique_lock lock(self->mutex);
        for (std::size_t turn = 0; !self->stopped && !self->queued.empty(); ++turn) {
            if (turn == k_pieces_per_turn) {
                lock.unlock();
                format_pool().defer([self] { format_queued(self); });
                return;
            }
            std::shared_ptr<Piece> piece = std::move(self->queued.front());
            self->queued.pop_front();
            piece->state.store(Piece::State::running, std::memory_order_relaxed);
            ++self->running;
            lock.unlock();
            piece->format(self->format);
            piece->mark_done();
            piece.reset();
            lock.lock();
            --self->running;
        }
        --self->tasks;
        if (self->stopped && self->running == 0) self->changed.notify_all();
    }

    //! Waits until `piece` is formatted; formats it here when no task has begun it. While a
    //! task formats it, the pieces queued after it are formatted here, oldest first, instead of
    //! sleeping: a writer that would wait adds a formatting thread of its own.
    void finish(Piece& piece) {
        while (piece.state.load(std::memory_order_acquire) != Piece::State::done) {
            const std::shared_ptr<Piece> here = take_queued(piece);
            if (!here) break;
            here->format(format);
            here->state.store(Piece::State::done, std::memory_order_relaxed);
            if (here.get() == &piece) return;
        }
        piece.wait_done();
    }

    //! `piece` when no task has begun it, else the oldest queued piece, else null; what it
    //! answers is taken from the queue and running.
    std::shared_ptr<Piece> take_queued(const Piece& piece) {
        std::scoped_lock lock(mutex);
        if (queued.empty()) return nullptr;
        auto found = queued.begin();
        if (piece.state.load(std::memory_order_relaxed) == Piece::State::queued) {
            found = std::find_if(queued.begin(), queued.end(),
                                 [&](const auto& p) { return p.get() == &piece; });
        }
        std::shared_ptr<Piece> taken = std::move(*found);
        queued.erase(found);
        taken->state.store(Piece::State::running, std::memory_order_relaxed);
        return taken;
    }

    //! Starts reading ahead unless a read is under way, the stream is spent or enough batches
    //! wait. Requires the lock.
    static void keep_reading(const std::shared_ptr<Shared>& self) {
        if (self->read_state != ReadState::idle || self->stopped || self->spent ||
            self->reads.size() >= k_batches_ahead)
            return;
        self->read_state = ReadState::queued;
        format_pool().post([self] { read_queued(self); });
    }

    //! A task: reads batches until enough wait, unless the writer has taken the reading back
    //! before it began. A writer that takes each batch while the next is read keeps one task
    //! reading, without a hop to a newly woken thread between two batches.
    static void read_queued(const std::shared_ptr<Shared>& self) {
        const util::CancelScope scope(self->token);
        std::unique_lock lock(self->mutex);
        if (self->read_state != ReadState::queued) return;
        for (;;) {
            if (self->stopped || self->spent || self->reads.size() >= k_batches_ahead) {
                self->read_state = ReadState::idle;
                self->changed.notify_all();
                return;
            }
            self->read_state = ReadState::reading;
            lock.unlock();
            Read read = self->read_one();
            lock.lock();
            self->arrive(std::move(read));
            lock.unlock();
            self->changed.notify_all();
            lock.lock();
        }
    }

    //! Reads the next batch; the caller holds the reading.
    Read read_one() {
        Read read;
        try {
            read.work = read_work(stream, road, on_batch);
        } catch (...) {
            read.error = std::current_exception();
        }
        return read;
    }

    //! Queues a batch read. Requires the lock.
    void arrive(Read read) {
        if (!read.work) spent = true;  // also after a failure: nothing is read past it
        reads.push_back(std::move(read));
    }

    //! The oldest batch read ahead, read here when none waits and no task is reading; throws
    //! what reading threw.
    static std::shared_ptr<Work> take(const std::shared_ptr<Shared>& self) {
        std::unique_lock lock(self->mutex);
        if (self->reads.empty() && self->read_state != ReadState::reading) {
            // No hop to another thread when this one would only wait for it.
            self->read_state = ReadState::reading;
            lock.unlock();
            Read read = self->read_one();
            lock.lock();
            self->read_state = ReadState::idle;
            self->arrive(std::move(read));
        }
        self->changed.wait(lock, [&] { return !self->reads.empty(); });
        Read read = std::move(self->reads.front());
        self->reads.pop_front();
        keep_reading(self);
        lock.unlock();
        if (read.error) std::rethrow_exception(read.error);
        return std::move(read.work);
    }

    //! Drops what is queued and waits for the work being done.
    void halt() {
        std::unique_lock lock(mutex);
        stopped = true;
        queued.clear();
        if (read_state == ReadState::queued) read_state = ReadState::idle;
        changed.wait(lock, [&] { return running == 0 && read_state != ReadState::reading; });
    }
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

// The pool's tasks go first: they may still be using what the members hold.
RowPieces::~RowPieces() { halt(); }

void RowPieces::halt() {
    if (shared_) shared_->halt();
}

std::shared_ptr<RowPieces::Work> RowPieces::take_work() {
    if (reading_ahead_) return Shared::take(shared_);
    return read_work(stream_, road_, on_batch_);
}

void RowPieces::start_pool() {
    pooled_ = true;
    if (!shared_) shared_ = std::make_shared<Shared>(stream_, road_, format_, on_batch_, helpers_);
    for (const std::shared_ptr<Piece>& piece : in_flight_) Shared::submit(shared_, piece);
    // From now on the next batches are read while these are formatted.
    read_ahead();
}

void RowPieces::top_up() {
    const std::size_t limit = helpers_ == 0 ? 1 : k_pieces_in_flight;
    while (in_flight_.size() < limit && !stream_spent_) {
        if (!work_ || next_row_ >= work_->batch.num_rows()) {
            work_.reset();
            try {
                work_ = take_work();
            } catch (...) {
                stream_error_ = std::current_exception();
            }
            if (!work_) {
                stream_spent_ = true;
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
        piece->pooled = false;
        piece->state = Piece::State::fresh;
        next_row_ = piece->end;
        in_flight_.push_back(piece);
        if (pooled_) {
            Shared::submit(shared_, std::move(piece));
        } else if (helpers_ != 0 && in_flight_.size() > 1) {
            start_pool();
        }
    }
}

void RowPieces::read_ahead() {
    if (helpers_ == 0 || reading_ahead_ || stream_spent_) return;
    if (!shared_) shared_ = std::make_shared<Shared>(stream_, road_, format_, on_batch_, helpers_);
    reading_ahead_ = true;
    std::scoped_lock lock(shared_->mutex);
    Shared::keep_reading(shared_);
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
    if (!current_->pooled) {
        // Not pooled: without helpers, or a result that has so far fitted in one piece.
        current_->format(format_);
        current_->state = Piece::State::done;
    } else {
        shared_->finish(*current_);
    }
    if (current_->error) {
        // Nothing more is read or formatted after a failure.
        halt();
        in_flight_.clear();
        stream_spent_ = true;
        std::rethrow_exception(current_->error);
    }
    text = current_->text;
    return true;
}

}  // namespace vexa::data
