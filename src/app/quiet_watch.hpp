#pragma once
// Notices when the service goes quiet after work: no request is being answered and no streamed
// answer is being sent, for a whole `quiet` period. It then runs its task once, on a thread of
// its own, so that no request waits for it; the task runs again only after more work. The
// service gives back the memory a load left behind this way (the allocator's free pages, the
// idle state-database connections): a load of many clients makes many heaps and connections,
// which an idle service does not need.
//
// Thread safety: the handler watch() returns may be called from any number of threads at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "http/router.hpp"

namespace vexa::app {

class QuietWatch {
  public:
    //! Runs `task` (which must not throw) once the service has been quiet for `quiet` after work.
    QuietWatch(std::chrono::milliseconds quiet, std::function<void()> task);
    //! Ends the thread (a running task first finishes). Every handler of watch() must be gone.
    ~QuietWatch();
    QuietWatch(const QuietWatch&) = delete;
    QuietWatch& operator=(const QuietWatch&) = delete;

    //! `inner`, counted: a request is at work from its start until its answer is made, or,
    //! for a streamed answer, until the server lets go of its chunk source.
    [[nodiscard]] http::Handler watch(http::Handler inner);

  private:
    class Busy;
    void begin() noexcept;
    void end() noexcept;
    void run();

    const std::chrono::milliseconds quiet_;
    const std::function<void()> task_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::int64_t busy_ = 0;      // guarded by mutex_: requests and streams at work
    std::uint64_t ended_ = 0;    // guarded by mutex_: how many have ended, ever
    bool worked_ = false;        // guarded by mutex_: work ended since the task last ran
    bool stopping_ = false;      // guarded by mutex_
    bool awaiting_end_ = false;  // guarded by mutex_: the thread waits for work to end

    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace vexa::app
