#pragma once
// A fake HTTP peer on 127.0.0.1 for the tests of HTTP clients (cpp-httplib, plain or over TLS):
// it records every request it gets (method, path, header fields in order, body) and answers each
// with the handler set for its path, else 200 with an empty body. A test program that includes
// this links cpp-httplib (PkgConfig::HTTPLIB).
//
// Handlers run on the peer's threads; on() and the readers may be called from any thread.

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexa::test {

struct RecordedRequest {
    std::string method;
    std::string path;    //!< decoded, without the query
    std::string target;  //!< as the request line carries it
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    //! The value of the first field called `name` in any case; none when there is none.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key.size() != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < key.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(key[i])) ==
                       std::tolower(static_cast<unsigned char>(name[i]));
            if (same) return value;
        }
        return std::nullopt;
    }
};

class HttpPeer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    //! A plain HTTP peer.
    HttpPeer() : server_(std::make_unique<httplib::Server>()) { start(); }
    //! A TLS peer with the certificate chain and key in these PEM files.
    HttpPeer(const std::string& certificate, const std::string& key)
        : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())) {
        start();
    }
    ~HttpPeer() {
        server_->stop();
        thread_.join();
    }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    //! Answers requests for `path` (without the query) with `handler`.
    void on(const std::string& path, Handler handler) {
        const std::scoped_lock lock(mutex_);
        handlers_[path] = std::move(handler);
    }

    [[nodiscard]] int port() const { return port_; }
    //! "http://127.0.0.1:<port><path>" (https for a TLS peer).
    [[nodiscard]] std::string url(const std::string& path, const std::string& host = "127.0.0.1",
                                  const std::string& scheme = "http") const {
        return scheme + "://" + host + ":" + std::to_string(port_) + path;
    }
    [[nodiscard]] std::vector<RecordedRequest> requests() const {
        const std::scoped_lock lock(mutex_);
        return requests_;
    }
    [[nodiscard]] RecordedRequest last() const {
        const std::scoped_lock lock(mutex_);
        return requests_.empty() ? RecordedRequest{} : requests_.back();
    }

  private:
    void start() {
        auto serve = [this](const httplib::Request& request, httplib::Response& response) {
            Handler handler;
            {
                const std::scoped_lock lock(mutex_);
                RecordedRequest recorded{
                    request.method, request.path, request.target, {}, request.body};
                for (const auto& field : request.headers) recorded.headers.push_back(field);
                requests_.push_back(std::move(recorded));
                const auto it = handlers_.find(request.path);
                if (it != handlers_.end()) handler = it->second;
            }
            if (handler) handler(request, response);
        };
        server_->Get(".*", serve);
        server_->Post(".*", serve);
        server_->Put(".*", serve);
        server_->Delete(".*", serve);
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() before the loop runs would be lost: the loop is let start first.
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace vexa::test
