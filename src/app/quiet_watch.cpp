#include "app/quiet_watch.hpp"

#include <memory>
#include <utility>

namespace vexa::app {

// One request or stream at work, from its making to its end.
class QuietWatch::Busy {
  public:
    explicit Busy(QuietWatch& watch) : watch_(watch) { watch_.begin(); }
    ~Busy() { watch_.end(); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

  private:
    QuietWatch& watch_;
};

QuietWatch::QuietWatch(std::chrono::milliseconds quiet, std::function<void()> task)
    : quiet_(quiet), task_(std::move(task)), thread_([this] { run(); }) {}

QuietWatch::~QuietWatch() {
    {
        std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

http::Handler QuietWatch::watch(http::Handler inner) {
    return [this, inner = std::move(inner)](http::Request& request) {
        auto busy = std::make_shared<Busy>(*this);
        http::Response response = inner(request);
        if (response.stream) {
            // The stream is at work until the server lets go of its source.
            response.stream = [source = std::move(response.stream),
                               busy = std::move(busy)](std::string& out) { return source(out); };
        }
        return response;
    };
}

void QuietWatch::begin() noexcept {
    std::scoped_lock lock(mutex_);
    ++busy_;
}

void QuietWatch::end() noexcept {
    bool now_quiet = false;
    {
        std::scoped_lock lock(mutex_);
        ++ended_;
        worked_ = true;
        // Only a thread waiting for work to end needs the news; during a quiet period it looks
        // for ends itself once the period is over, so that a load does not wake it per request.
        now_quiet = --busy_ == 0 && awaiting_end_;
    }
    if (now_quiet) wake_.notify_one();
}

void QuietWatch::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        awaiting_end_ = true;
        wake_.wait(lock, [this] { return stopping_ || (worked_ && busy_ == 0); });
        awaiting_end_ = false;
        if (stopping_) return;
        // Quiet from now on for the whole period, or the wait starts over.
        const std::uint64_t ended = ended_;
        wake_.wait_for(lock, quiet_, [this] { return stopping_; });
        if (stopping_) return;
        if (busy_ != 0 || ended_ != ended) continue;
        worked_ = false;
        lock.unlock();
        task_();
        lock.lock();
    }
}

}  // namespace vexa::app
