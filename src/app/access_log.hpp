#pragma once
// The server's access lines on standard output, one per answer. The server hands each line over
// from its I/O threads, which must never wait for a file: lines are queued and a thread of the
// log's own writes and flushes them, so each line is in the file soon after its answer. When
// the output falls far behind, further lines are dropped and counted instead of piling up; the
// count is written once the output has caught up.
//
// Thread safety: write_line() may be called from any number of threads at once.

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexa::app {

class AccessLog {
  public:
    //! Writes to `out` (not owned; it must outlive the log). At most `max_pending` lines wait.
    explicit AccessLog(std::FILE* out, std::size_t max_pending = 65536);
    //! Writes every line still waiting, then ends the thread.
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    //! Queues `line` (without its line end). Never waits for the output.
    void write_line(std::string_view line) noexcept;

  private:
    void run();

    std::FILE* const out_;
    const std::size_t max_pending_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> pending_;  // guarded by mutex_
    std::size_t dropped_ = 0;           // guarded by mutex_
    bool stopping_ = false;             // guarded by mutex_

    std::thread thread_;  // last: starts once the members above exist
};

//! `line` with the value of every query parameter whose name marks a secret (a password, a
//! key: is_secret_name of logger_conf_render.hpp) replaced by the log's mask, so that an access
//! line never shows one: "GET /connection/export?password=****** HTTP/1.1". A parameter runs to
//! the next "&", "#" or blank.
[[nodiscard]] std::string mask_secret_query_values(std::string_view line);

}  // namespace vexa::app
