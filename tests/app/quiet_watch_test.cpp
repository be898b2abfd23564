// The task that runs once the service has gone quiet after work.

#include "app/quiet_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace vexa::app {
namespace {

using namespace std::chrono_literals;

// The unit of all waits here. A test that expects no run sleeps three of these periods, long
// enough for a due run to show.
constexpr auto k_quiet = 100ms;

class Quiet : public ::testing::Test {
  protected:
    //! Waits up to `limit` for the task to have run `times` times.
    bool ran(int times, std::chrono::milliseconds limit = 5s) {
        // The predicate is checked before waiting, so a run that has already happened returns at
        // once. The five seconds pass only when the task fails to run.
        std::unique_lock lock(mutex_);
        return ran_.wait_for(lock, limit, [&] { return runs_ >= times; });
    }
    int runs() {
        std::scoped_lock lock(mutex_);
        return runs_;
    }
    static http::Response call(const http::Handler& handler) {
        http::Request request;
        request.set_target("/ping");
        return handler(request);
    }

    std::mutex mutex_;
    std::condition_variable ran_;
    int runs_ = 0;  // guarded by mutex_
    // Declared last, so it is destroyed first, while the mutex, the condition variable and the
    // counter that its task uses still exist.
    QuietWatch watch_{k_quiet, [this] {
                          {
                              std::scoped_lock lock(mutex_);
                              ++runs_;
                          }
                          // Notified after the lock is released, so the woken waiter does not
                          // block on the mutex at once.
                          ran_.notify_all();
                      }};
};

TEST_F(Quiet, TheTaskRunsOnceAfterWorkAndAQuietPeriod) {
    const http::Handler handler =
        watch_.watch([](http::Request&) { return http::Response::text("ok"); });
    std::this_thread::sleep_for(3 * k_quiet);
    EXPECT_EQ(runs(), 0) << "no work yet";

    // Taken before the request, so the measured time includes the whole quiet period and a slow
    // machine can only lengthen it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(handler).body, "ok");
    ASSERT_TRUE(ran(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, k_quiet);
    std::this_thread::sleep_for(3 * k_quiet);
    EXPECT_EQ(runs(), 1) << "no work since";

    call(handler);
    EXPECT_TRUE(ran(2));
}

TEST_F(Quiet, ARequestAtWorkKeepsTheTaskWaiting) {
    std::atomic<bool> release{false};
    const http::Handler slow = watch_.watch([&](http::Request&) {
        while (!release) std::this_thread::sleep_for(1ms);
        return http::Response::text("done");
    });
    const http::Handler quick =
        watch_.watch([](http::Request&) { return http::Response::text("ok"); });
    std::thread caller([&] { call(slow); });
    // Gives the slow request time to start, so that the quick one begins and ends inside it.
    std::this_thread::sleep_for(k_quiet / 2);
    call(quick);  // work ended, but another request is still at work
    std::this_thread::sleep_for(3 * k_quiet);
    EXPECT_EQ(runs(), 0);
    release = true;
    caller.join();
    EXPECT_TRUE(ran(1));
}

TEST_F(Quiet, AStreamedAnswerIsAtWorkUntilItsSourceGoes) {
    const http::Handler streaming = watch_.watch([](http::Request&) {
        return http::Response::streamed(
            [](std::string& out) {
                out = "piece";
                return false;
            },
            "text/plain");
    });
    // Held in an optional so that the test chooses the moment the answer and its source are
    // destroyed.
    std::optional<http::Response> answer = call(streaming);
    std::string out;
    // False marks the last piece. Even a drained source counts as work until the answer holding it
    // is gone.
    EXPECT_FALSE(answer->stream(out));
    EXPECT_EQ(out, "piece");
    std::this_thread::sleep_for(3 * k_quiet);
    EXPECT_EQ(runs(), 0) << "the source is still held";
    answer.reset();
    EXPECT_TRUE(ran(1));
}

}  // namespace
}  // namespace vexa::app
