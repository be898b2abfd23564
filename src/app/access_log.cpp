/*
 * Holds two separate pieces: a function that masks secret query values in a line, and a log that
 * passes lines from many threads to one writer thread. Callers append to a bounded list under the
 * mutex, and the writer swaps the list out and does its file work without the lock.
 */
#include "app/access_log.hpp"

#include "logger_conf_render.hpp"

namespace vexa::app {

std::string mask_secret_query_values(std::string_view line) {
    std::size_t at = line.find('?');
    if (at == std::string_view::npos) return std::string(line);
    std::string out(line.substr(0, at + 1));
    ++at;
    while (at < line.size()) {
        // With no delimiter left, npos is the largest value, so min() makes the pair run to the
        // end of the line.
        const std::size_t end = std::min(line.find_first_of("&# ", at), line.size());
        const std::string_view pair = line.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        // The name stays readable and only the value goes: "a=1&password=ab HTTP/1.1" becomes
        // "a=1&password=", the mask, then " HTTP/1.1". A pair without "=" has no value to hide.
        if (eq != std::string_view::npos && is_secret_name(pair.substr(0, eq))) {
            out.append(pair.substr(0, eq + 1)).append(k_log_mask);
        } else {
            out.append(pair);
        }
        if (end == line.size()) break;
        out += line[end];
        at = end + 1;
        // The query ends with the target.
        if (line[end] != '&') {
            out.append(line.substr(at));
            break;
        }
    }
    return out;
}

AccessLog::AccessLog(std::FILE* out, std::size_t max_pending)
    : out_(out), max_pending_(max_pending), thread_([this] { run(); }) {}

AccessLog::~AccessLog() {
    {
        std::scoped_lock lock(mutex_);
        // Set under the lock, or the writer could miss the wake-up between testing its condition
        // and going to sleep.
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void AccessLog::write_line(std::string_view line) noexcept {
    try {
        {
            std::scoped_lock lock(mutex_);
            // Counts only the lines still queued, not the batch being written.
            if (pending_.size() >= max_pending_) {
                ++dropped_;
                return;
            }
            pending_.emplace_back(line);
        }
        wake_.notify_one();
    } catch (...) {
        // Out of memory for one line: the line is lost, the request is not.
    }
}

void AccessLog::run() {
    std::vector<std::string> batch;
    while (true) {
        std::size_t dropped = 0;
        bool last = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            // The batch is empty at this point, so the swap leaves an empty list for new lines and
            // keeps the lock short.
            batch.swap(pending_);
            dropped = dropped_;
            dropped_ = 0;
            // Read under the same lock as the swap, so the last round holds every line queued
            // before the stop.
            last = stopping_;
        }
        for (std::string& line : batch) {
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), out_);
        }
        if (dropped > 0) {
            std::fprintf(out_, "(%zu access lines dropped: the output fell behind)\n", dropped);
        }
        std::fflush(out_);
        batch.clear();
        if (last) return;
    }
}

}  // namespace vexa::app
