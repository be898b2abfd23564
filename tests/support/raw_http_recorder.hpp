#pragma once
// A loopback peer that keeps each HTTP/1.1 request exactly as its bytes arrived (the request
// line, every header field as written, empty ones included, and the body of its Content-Length)
// and answers each with one fixed answer, closing the connection. For the tests that must see
// what a client really sends, which a parsing server (cpp-httplib drops a field with an empty
// value) would hide. One connection is served at a time, on the recorder's thread.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"

namespace vexa::test {

class RawHttpRecorder {
  public:
    //! A recorder that answers every request with 200, `content_type` (none: no such field)
    //! and `body`.
    explicit RawHttpRecorder(std::string body = "<ok/>",
                             std::optional<std::string> content_type = "text/xml")
        : answer_("HTTP/1.1 200 OK\r\n" +
                  (content_type ? "Content-Type: " + *content_type + "\r\n" : std::string()) +
                  "Content-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body),
          fd_(listen_on_loopback(16, port_)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpRecorder() {
        stopping_ = true;
        thread_.join();
    }
    RawHttpRecorder(const RawHttpRecorder&) = delete;
    RawHttpRecorder& operator=(const RawHttpRecorder&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    //! Every request so far, head and body, in the order they came.
    [[nodiscard]] std::vector<std::string> requests() const {
        const std::scoped_lock lock(mutex_);
        return requests_;
    }

    //! The head of a recorded request: its lines up to the empty one, without line ends.
    [[nodiscard]] static std::vector<std::string> head_lines(const std::string& request) {
        std::vector<std::string> lines;
        std::size_t at = 0;
        for (;;) {
            const std::size_t end = request.find("\r\n", at);
            if (end == std::string::npos || end == at) break;
            lines.push_back(request.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }
    //! What follows the head.
    [[nodiscard]] static std::string body_of(const std::string& request) {
        const std::size_t end = request.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : request.substr(end + 4);
    }

  private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{fd_.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request = read_request(client);
            {
                const std::scoped_lock lock(mutex_);
                requests_.push_back(std::move(request));
            }
            (void)!::write(client, answer_.data(), answer_.size());
            ::shutdown(client, SHUT_WR);
            char drain[256];
            pollfd rest{client, POLLIN, 0};
            while (::poll(&rest, 1, 200) > 0 && ::read(client, drain, sizeof drain) > 0) {
            }
            ::close(client);
        }
    }

    static std::string read_request(int client) {
        std::string data;
        std::size_t wanted = std::string::npos;
        char buffer[65536];
        while (data.size() < wanted) {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 5000) <= 0) break;
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) break;
            data.append(buffer, static_cast<std::size_t>(got));
            const std::size_t head_end = data.find("\r\n\r\n");
            if (wanted == std::string::npos && head_end != std::string::npos)
                wanted = head_end + 4 + content_length(data.substr(0, head_end));
        }
        return data;
    }

    static std::size_t content_length(const std::string& head) {
        for (const std::string& line : head_lines(head + "\r\n")) {
            std::string lower;
            for (const char c : line) lower += static_cast<char>(std::tolower(c));
            if (lower.starts_with("content-length:")) return std::stoul(line.substr(15));
        }
        return 0;
    }

    const std::string answer_;
    int port_ = 0;  // before fd_, which sets it
    const util::FileDescriptor fd_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;  // last: starts when all else is made
};

}  // namespace vexa::test
