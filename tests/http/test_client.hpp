#pragma once
// A small HTTP/1.1 client over one TCP connection to 127.0.0.1, for the server tests. It speaks
// through Beast so that tests see exactly what went over the wire (chunk counts, a cut body, a
// closed connection), and it never asks for compression. Every operation gives up after a safety
// deadline, so a server that fails to answer fails the test instead of hanging it.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::test {

//! True when a TCP connection to 127.0.0.1:port can be opened now.
inline bool can_connect(std::uint16_t port) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    boost::beast::error_code ec;
    socket.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), ec);
    return !ec;
}

class TestClient {
  public:
    using Message = boost::beast::http::response<boost::beast::http::string_body>;
    using Parser = boost::beast::http::response_parser<boost::beast::http::string_body>;
    using Fields = std::vector<std::pair<std::string, std::string>>;

    struct Answer {
        boost::beast::error_code ec;  // how reading ended: empty, or e.g. partial_message
        Message message;
        std::size_t chunks = 0;  // chunks of a chunked body, the last (empty) one not counted
        int status() const { return static_cast<int>(message.result_int()); }
        std::string header(std::string_view name) const {
            return std::string(message[boost::beast::string_view(name.data(), name.size())]);
        }
    };

    explicit TestClient(std::uint16_t port) : stream_(ioc_), port_(port) {
        stream_.connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
        stream_.socket().set_option(boost::asio::ip::tcp::no_delay(true));
    }

    std::uint16_t port() const { return port_; }
    std::uint16_t local_port() const { return stream_.socket().local_endpoint().port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    //! Writes raw bytes.
    boost::beast::error_code write(std::string_view raw) {
        return wait([&](auto done) {
            boost::asio::async_write(stream_, boost::asio::buffer(raw.data(), raw.size()), done);
        });
    }

    //! Sends one request; Host is this client's unless `fields` name one.
    boost::beast::error_code send(std::string_view method, std::string_view target,
                                  std::string body = {}, const Fields& fields = {}) {
        boost::beast::http::request<boost::beast::http::string_body> request;
        request.method_string(boost::beast::string_view(method.data(), method.size()));
        request.target(boost::beast::string_view(target.data(), target.size()));
        request.version(11);
        bool has_host = false;
        for (const auto& [name, value] : fields) {
            request.insert(name, value);
            has_host = has_host || boost::beast::iequals(name, "Host");
        }
        if (!has_host) request.set(boost::beast::http::field::host, host());
        request.body() = std::move(body);
        if (!request.body().empty() || method == "POST") request.prepare_payload();
        return wait([&](auto done) { boost::beast::http::async_write(stream_, request, done); });
    }

    //! Reads one whole answer (to a request that was not HEAD).
    Answer read() { return read_with(false); }
    //! Reads the answer to a HEAD request.
    Answer read_head() { return read_with(true); }

    Answer request(std::string_view method, std::string_view target, std::string body = {},
                   const Fields& fields = {}) {
        if (auto ec = send(method, target, std::move(body), fields)) return Answer{ec, {}, 0};
        return read();
    }

    //! Reads an answer's header into `parser`, then some body bytes: at least `at_least`.
    boost::beast::error_code read_header_and_some(Parser& parser, std::size_t at_least) {
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        auto ec = wait([&](auto done) {
            boost::beast::http::async_read_header(stream_, buffer_, parser, done);
        });
        while (!ec && parser.get().body().size() < at_least && !parser.is_done()) {
            ec = wait([&](auto done) {
                boost::beast::http::async_read_some(stream_, buffer_, parser, done);
            });
        }
        return ec;
    }

    //! True when the server has closed the connection: reading ends without a byte.
    bool closed_by_server() {
        char byte = 0;
        const auto ec =
            wait([&](auto done) { stream_.async_read_some(boost::asio::buffer(&byte, 1), done); });
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

    void close() {
        boost::beast::error_code ec;
        stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        stream_.close();
    }

  private:
    Answer read_with(bool head) {
        Parser parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.skip(head);
        Answer answer;
        // The parser keeps a reference to the callback.
        auto count = [&answer](std::uint64_t size, boost::beast::string_view,
                               boost::beast::error_code&) {
            if (size > 0) ++answer.chunks;
        };
        parser.on_chunk_header(count);
        answer.ec = wait(
            [&](auto done) { boost::beast::http::async_read(stream_, buffer_, parser, done); });
        answer.message = parser.release();
        return answer;
    }

    template <class Start>
    boost::beast::error_code wait(Start start) {
        boost::beast::error_code result = boost::asio::error::would_block;
        stream_.expires_after(std::chrono::seconds(30));
        start([&result](boost::beast::error_code ec, std::size_t) { result = ec; });
        ioc_.restart();
        ioc_.run();
        return result;
    }

    boost::asio::io_context ioc_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::uint16_t port_;
};

}  // namespace vexa::test
