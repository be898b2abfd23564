#include "duck/connection.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "duck/database.hpp"
#include "duck/detail.hpp"
#include "duck/error.hpp"

namespace vexa::duck {

namespace detail {

namespace {

// Long enough for a worker thread to end the task it is in, also on a loaded machine; short
// enough that the memory of a database let go is soon free again.
constexpr std::chrono::milliseconds k_close_grace{50};

// Set once the closer is gone at the end of the process; a connection closed after that, by a
// static destroyed later, closes at once.
constinit std::atomic<bool> g_closer_gone{false};

class LateCloser {
  public:
    static LateCloser& global() {
        static LateCloser closer;
        return closer;
    }

    ~LateCloser() {
        std::deque<Waiting> left;
        {
            std::scoped_lock lock(mutex_);
            stopping_ = true;
            left.swap(waiting_);
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        close_all(left);
        g_closer_gone = true;
    }

    void add(ConnectionHandle handle, std::shared_ptr<Database> database) {
        Waiting entry{std::chrono::steady_clock::now() + k_close_grace, std::move(handle),
                      std::move(database)};
        {
            std::scoped_lock lock(mutex_);
            if (!stopping_) {
                if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
                waiting_.push_back(std::move(entry));
                wake_.notify_one();
                return;
            }
        }
        entry.handle.reset();  // the process is ending: nothing waits any more
    }

    void close(const std::string& path) {
        std::deque<Waiting> taken;
        {
            std::scoped_lock lock(mutex_);
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (it->database->path() == path) {
                    taken.push_back(std::move(*it));
                    it = waiting_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Still with their grace: a task of theirs may be ending.
        if (!taken.empty()) std::this_thread::sleep_until(taken.back().due);
        close_all(taken);
    }

  private:
    struct Waiting {
        std::chrono::steady_clock::time_point due;
        ConnectionHandle handle;
        std::shared_ptr<Database> database;
    };

    LateCloser() = default;

    static void close_all(std::deque<Waiting>& entries) {
        for (Waiting& entry : entries) {
            entry.handle.reset();
            entry.database.reset();
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (waiting_.empty()) {
                wake_.wait(lock);
                continue;
            }
            // Every entry waits the same grace, so the oldest is due first.
            const auto due = waiting_.front().due;
            if (std::chrono::steady_clock::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            std::deque<Waiting> ready;
            const auto now = std::chrono::steady_clock::now();
            while (!waiting_.empty() && waiting_.front().due <= now) {
                ready.push_back(std::move(waiting_.front()));
                waiting_.pop_front();
            }
            lock.unlock();
            close_all(ready);  // a database's last close joins its threads: not under the lock
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Waiting> waiting_;  // guarded by mutex_
    bool stopping_ = false;        // guarded by mutex_
    std::thread thread_;           // started by the first add
};

}  // namespace

void close_later(ConnectionHandle handle, std::shared_ptr<Database> database) {
    if (g_closer_gone) {
        handle.reset();
        return;
    }
    LateCloser::global().add(std::move(handle), std::move(database));
}

void close_waiting(const std::string& path) {
    if (!g_closer_gone) LateCloser::global().close(path);
}

ConnectionCore::~ConnectionCore() {
    // Only in-memory databases: a file must be closed, complete and unlocked for other programs
    // once its last connection is.
    if (handle_ && database_->in_memory()) {
        close_later(std::move(handle_), std::move(database_));
    }
}

ConnectionCore::ConnectionCore(std::shared_ptr<Database> database)
    : database_(std::move(database)) {
    // The closer is made before any connection, so that it outlives every static holding one.
    LateCloser::global();
    if (duckdb_connect(database_->handle(), handle_.out()) == DuckDBError) {
        throw Error("DuckDB could not connect to " + database_->path(), DUCKDB_ERROR_CONNECTION);
    }
}

}  // namespace detail

Connection::Connection(std::shared_ptr<Database> database)
    : core_(std::make_shared<detail::ConnectionCore>(std::move(database))) {}

Connection::~Connection() = default;
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;

void Connection::execute(std::string_view sql) { Result ignored = query(sql); }

Result Connection::query(std::string_view sql) {
    const std::string text = detail::c_text(sql, "SQL text");
    core_->begin_use();
    ResultHandle result;
    if (duckdb_query(core_->handle(), text.c_str(), result.out()) == DuckDBError) {
        detail::throw_result_error(result);
    }
    return Result(std::move(result));
}

PreparedStatement Connection::prepare(std::string_view sql) {
    return PreparedStatement(core_, sql);
}

StreamingResult Connection::stream(std::string_view sql) { return prepare(sql).stream(); }

const std::shared_ptr<Database>& Connection::database() const { return core_->database(); }

duckdb_connection Connection::handle() const { return core_->handle(); }

void Connection::interrupt() noexcept {
    if (core_) duckdb_interrupt(core_->handle());
}

}  // namespace vexa::duck
