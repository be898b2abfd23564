#include "http/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "http/host_check.hpp"
#include "util/cancel.hpp"

namespace vexa::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// How long a closing connection waits for the client to close its side after our answer.
constexpr std::chrono::milliseconds k_linger{2'000};

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// An IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; the names are fixed, whatever the locale.
std::string http_date() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                  tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

// The line that opens a chunk of `size` bytes.
std::string size_line(std::size_t size) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%zx\r\n", size);
    return std::string(text, static_cast<std::size_t>(n));
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

tcp::endpoint remote_of(const beast::tcp_stream& stream) {
    beast::error_code ec;
    auto endpoint = stream.socket().remote_endpoint(ec);
    return ec ? tcp::endpoint() : endpoint;
}

// Statuses whose answers never carry a body.
bool bodiless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

}  // namespace

// ---- ServerState ------------------------------------------------------------------------------

ServerState::ServerState(ServerOptions options_in, Handler handler_in)
    : options(std::move(options_in)),
      handler(std::move(handler_in)),
      io_(static_cast<int>(options.io_threads + options.worker_threads)) {}

void ServerState::work(std::function<void()> job) {
    {
        std::scoped_lock lock(work_mutex_);
        if (paused_ || working_ >= options.worker_threads) {
            waiting_.push_back(std::move(job));
            return;
        }
        ++working_;
    }
    // Deferred: called from the server's own thread, the job runs there once the step at hand
    // ends instead of waking another thread.
    net::defer(io_, [this, job = std::move(job)]() mutable { run_jobs(std::move(job)); });
}

void ServerState::run_jobs(std::function<void()> job) noexcept {
    while (true) {
        try {
            job();
        } catch (...) {
            log_error("server work: " + describe(std::current_exception()));
        }
        job = nullptr;
        std::scoped_lock lock(work_mutex_);
        if (waiting_.empty()) {
            if (--working_ == 0) work_done_.notify_all();
            return;
        }
        job = std::move(waiting_.front());
        waiting_.pop_front();
    }
}

void ServerState::wait_work_done() {
    std::unique_lock lock(work_mutex_);
    work_done_.wait(lock, [this] { return working_ == 0; });
}

bool ServerState::pause_work() {
    std::scoped_lock lock(work_mutex_);
    if (working_ != 0) return false;
    paused_ = true;
    return true;
}

void ServerState::resume_work() {
    std::scoped_lock lock(work_mutex_);
    paused_ = false;
    while (!waiting_.empty() && working_ < options.worker_threads) {
        ++working_;
        net::post(
            io_, [this, job = std::move(waiting_.front())]() mutable { run_jobs(std::move(job)); });
        waiting_.pop_front();
    }
}

Response ServerState::answer(Request& request) noexcept {
    try {
        const util::CancelScope scope(request.stop_token);
        return handler(request);
    } catch (...) {
        log_error("error answering " + request.method + " " + request.target + ": " +
                  describe(std::current_exception()));
    }
    return Response::text("Internal Server Error", 500);
}

void ServerState::log_error(std::string_view message) const noexcept {
    if (!options.log_error) return;
    try {
        options.log_error(message);
    } catch (...) {
        // A failing log sink must not take a connection down with it.
    }
}

void ServerState::log_access(std::string_view line) const noexcept {
    if (!options.log_access) return;
    try {
        options.log_access(line);
    } catch (...) {
    }
}

bool ServerState::add(const std::shared_ptr<Connection>& connection) {
    std::scoped_lock lock(mutex_);
    if (stopping_) return false;
    connections_.emplace(connection.get(), connection);
    return true;
}

void ServerState::remove(const Connection* connection) {
    std::scoped_lock lock(mutex_);
    connections_.erase(connection);
    if (connections_.empty()) closed_.notify_all();
}

void ServerState::close_all(bool abort) {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::scoped_lock lock(mutex_);
        stopping_ = true;
        for (const auto& [key, weak] : connections_) {
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
        }
    }
    for (const auto& connection : open) connection->close_soon(abort);
}

bool ServerState::wait_closed(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    closed_.wait_until(lock, deadline, [this] { return connections_.empty() || hurry_; });
    hurry_ = false;
    return connections_.empty();
}

void ServerState::hurry() {
    std::scoped_lock lock(mutex_);
    hurry_ = true;
    closed_.notify_all();
}

std::size_t ServerState::open_count() {
    std::scoped_lock lock(mutex_);
    return connections_.size();
}

// ---- Connection -------------------------------------------------------------------------------

Connection::Connection(ServerState& state, tcp::socket socket)
    : state_(state),
      stream_(std::move(socket)),
      peer_address_(remote_of(stream_).address().to_string()),
      peer_port_(remote_of(stream_).port()) {}

Connection::~Connection() {
    release_source();
    state_.remove(this);
}

void Connection::start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
}

void Connection::close_soon(bool abort) {
    net::post(stream_.get_executor(), [self = shared_from_this(), abort] {
        self->stop_.request_stop();
        self->closing_ = true;
        if (abort || self->awaiting_request_) self->close_now();
    });
}

void Connection::read_request() {
    if (watching_) return end_watch([self = shared_from_this()] { self->read_request(); });
    if (closing_) return close_gracefully();
    awaiting_request_ = true;
    version_ = 11;
    head_request_ = false;
    request_line_.clear();
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(state_.options.header_limit, UINT32_MAX)));
    parser_->body_limit(state_.options.body_limit);
    stream_.expires_after(state_.options.idle_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void Connection::on_header(beast::error_code ec) {
    awaiting_request_ = false;
    if (ec) return on_read_error(ec);
    const auto& message = parser_->get();
    version_ = message.version();
    head_request_ = message.method() == bhttp::verb::head;
    request_line_ = std::string(view(message.method_string())) + " " +
                    std::string(view(message.target())) + " HTTP/" + std::to_string(version_ / 10) +
                    "." + std::to_string(version_ % 10);
    // Refused before the body is read: nothing of such a request reaches a handler.
    if (message.count(bhttp::field::host) != 1 ||
        !is_loopback_host(view(message[bhttp::field::host]))) {
        return refuse(400, "Invalid host header");
    }
    // A Transfer-Encoding whose last coding is not chunked leaves the body's length unknown (the
    // parser would read it as empty and its bytes as the next request), and HTTP/1.0 has no
    // transfer codings at all: either is refused and the connection closed. Conflicting
    // Content-Length fields the parser refuses by itself.
    if (message.count(bhttp::field::transfer_encoding) != 0 &&
        (!parser_->chunked() || version_ < 11)) {
        return refuse(400, "Bad Request");
    }
    if (state_.options.body_bound) {
        bound_ = state_.options.body_bound(view(message.target()));
        const boost::optional<std::uint64_t> length = parser_->content_length();
        if (length && *length > bound_.limit) return refuse_body(*length);
        // A chunked body counts down from here; its Content-Length was checked above.
        parser_->body_limit(std::min(bound_.limit, state_.options.body_limit));
    } else {
        bound_ = BodyBound{state_.options.body_limit, {}};
    }
    if (!parser_->is_done() && beast::iequals(message[bhttp::field::expect], "100-continue")) {
        auto interim = std::make_shared<StreamHead>(bhttp::status::continue_, version_);
        stream_.expires_after(state_.options.idle_timeout);
        bhttp::async_write(stream_, *interim,
                           [self = shared_from_this(), interim](beast::error_code e, std::size_t) {
                               if (e) return self->close_now();
                               self->read_body();
                           });
        return;
    }
    read_body();
}

void Connection::read_body() {
    if (parser_->is_done()) return on_request();
    // A fresh deadline for every read: a large body only needs to keep moving.
    stream_.expires_after(state_.options.idle_timeout);
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) return self->on_read_error(ec);
                               self->read_body();
                           });
}

void Connection::on_read_error(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return refuse_body(0);
    // A client that closes between requests or in the middle of one gets no answer; anything
    // else the parser rejects is a malformed request.
    const bool parse_error =
        &ec.category() == &bhttp::make_error_code(bhttp::error::end_of_stream).category();
    if (parse_error && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return refuse(400, "Bad Request");
    }
    close_now();
}

void Connection::on_request() {
    stream_.expires_never();  // the handler may take its time; the client waits for it
    auto message = parser_->release();
    parser_.reset();
    keep_alive_ = message.keep_alive();
    Request request;
    try {
        request.method = std::string(view(message.method_string()));
        request.set_target(std::string(view(message.target())));
        for (const auto& field : message) {
            request.headers.add(std::string(view(field.name_string())),
                                std::string(view(field.value())));
        }
    } catch (const std::invalid_argument&) {
        return refuse(400, "Bad Request");
    }
    request.body = std::move(message.body());
    request.peer_address = peer_address_;
    request.peer_port = peer_port_;
    stop_ = std::stop_source();
    request.stop_token = stop_.get_token();
    watch_client();
    state_.work([self = shared_from_this(), request = std::move(request)]() mutable {
        self->deliver(self->state_.answer(request));
    });
}

void Connection::watch_client() {
    if (buffer_.size() >= state_.options.header_limit) return;
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                self->on_watch(ec, bytes);
                            });
}

void Connection::on_watch(beast::error_code ec, std::size_t bytes) {
    watching_ = false;
    buffer_.commit(bytes);
    if (ec && ec != net::error::operation_aborted) {
        // The client has closed its side or gone: the request's work stops; the answer, if it
        // comes, is still tried, after which the connection closes. This holds also when the
        // watch was being ended (the answer is out and the next request awaited): the end of
        // the client's side is reported once, and a read started after it would wait for an
        // event that never comes, keeping the socket until the idle time-out.
        stop_.request_stop();
        closing_ = true;
        client_closed_ = true;
    }
    if (after_watch_) {
        auto then = std::move(after_watch_);
        after_watch_ = nullptr;
        return then();
    }
    if (ec) {
        // Cancelled without a waiter: the server closed the connection.
        stop_.request_stop();
        closing_ = true;
        return;
    }
    watch_client();
}

void Connection::end_watch(std::function<void()> then) {
    if (!watching_) return then();
    after_watch_ = std::move(then);
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
}

void Connection::deliver(Response response) {
    if (response.stream || head_request_) {
        net::dispatch(stream_.get_executor(),
                      [self = shared_from_this(), response = std::move(response)]() mutable {
                          self->send(std::move(response));
                      });
        return;
    }
    keep_alive_ = keep_alive_ && !closing_ && !state_.stopping();
    check_status(response);
    prepare_whole(std::move(response));
    const Written written = write_now();
    net::dispatch(stream_.get_executor(), [self = shared_from_this(), written] {
        switch (written) {
            case Written::all:
                return self->on_answer_sent({});
            case Written::part:
                return self->write_whole_part();
            case Written::failed:
                return self->on_answer_sent(net::error::connection_reset);
        }
    });
}

Connection::Written Connection::write_now() {
    // The serializer hands out the header and the body as one sequence of buffers; they leave
    // in one system call unless the socket's buffer is full.
    constexpr std::size_t k_most_parts = 64;
    std::scoped_lock lock(socket_mutex_);
    if (closed_) return Written::failed;
    const int fd = stream_.socket().native_handle();
    while (!whole_serializer_->is_done()) {
        std::array<iovec, k_most_parts> parts{};
        std::size_t count = 0;
        beast::error_code ec;
        whole_serializer_->next(ec, [&](beast::error_code&, const auto& buffers) {
            for (auto it = net::buffer_sequence_begin(buffers);
                 it != net::buffer_sequence_end(buffers) && count < k_most_parts; ++it) {
                const net::const_buffer part = *it;
                if (part.size() == 0) continue;
                parts[count++] = {const_cast<void*>(part.data()), part.size()};
            }
        });
        if (ec) return Written::failed;
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Written::part : Written::failed;
        }
        whole_serializer_->consume(static_cast<std::size_t>(sent));
    }
    return Written::all;
}

void Connection::check_status(Response& response) const {
    if (response.status >= 100 && response.status <= 999) return;
    state_.log_error("answer to \"" + request_line_ + "\" has the invalid status " +
                     std::to_string(response.status));
    response = Response::text("Internal Server Error", 500);
}

void Connection::send(Response response) {
    keep_alive_ = keep_alive_ && !closing_ && !state_.stopping();
    check_status(response);
    if (response.stream) {
        send_stream_head(std::move(response));
    } else {
        send_whole(std::move(response));
    }
}

void Connection::copy_headers(const Response& response, bhttp::fields& fields) const {
    for (const auto& [name, value] : response.headers) {
        // Framing is the server's business, whatever a handler put there.
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
            beast::iequals(name, "Connection")) {
            continue;
        }
        fields.insert(name, value);
    }
    if (!response.headers.contains("Date")) fields.set(bhttp::field::date, http_date());
}

void Connection::prepare_head(const Response& response) {
    log_answer(response.status);
    stream_head_.emplace();
    stream_head_->version(version_);
    stream_head_->result(static_cast<unsigned>(response.status));
    copy_headers(response, *stream_head_);
}

template <class Done>
void Connection::write_head(Done done) {
    stream_head_->keep_alive(keep_alive_);
    head_serializer_.emplace(*stream_head_);
    stream_.expires_after(state_.options.idle_timeout);
    bhttp::async_write_header(stream_, *head_serializer_, std::move(done));
}

void Connection::send_whole(Response response) {
    if (head_request_) {
        // The same header as for GET, without the body.
        prepare_head(response);
        if (!bodiless(response.status)) stream_head_->content_length(response.body.size());
        return write_head([self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_answer_sent(ec);
        });
    }
    prepare_whole(std::move(response));
    write_whole_part();
}

void Connection::prepare_whole(Response response) {
    log_answer(response.status);
    whole_.emplace();
    whole_->version(version_);
    whole_->result(static_cast<unsigned>(response.status));
    copy_headers(response, *whole_);
    whole_->body() = std::move(response.body);
    whole_->keep_alive(keep_alive_);
    whole_->prepare_payload();
    whole_serializer_.emplace(*whole_);
}

void Connection::write_whole_part() {
    // A fresh deadline for every write: a large answer only needs to keep moving.
    stream_.expires_after(state_.options.idle_timeout);
    bhttp::async_write_some(stream_, *whole_serializer_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec || self->whole_serializer_->is_done()) {
                                    return self->on_answer_sent(ec);
                                }
                                self->write_whole_part();
                            });
}

void Connection::send_stream_head(Response response) {
    prepare_head(response);
    source_ = std::move(response.stream);
    ready_.reset();
    writing_ = -1;
    producing_ = source_done_ = stream_failed_ = false;
    source_error_ = nullptr;
    // HTTP/1.0 has no chunked coding: the body then ends where the connection does.
    chunked_ = version_ >= 11;
    if (chunked_) {
        stream_head_->chunked(true);
    } else {
        keep_alive_ = false;
    }
    write_head([self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec || self->head_request_) {
            self->release_source();
            return ec ? self->close_now() : self->on_answer_sent(ec);
        }
        self->advance_stream();
    });
}

void Connection::produce_chunk(int buffer) {
    producing_ = true;
    state_.work([self = shared_from_this(), buffer, token = stop_.get_token()] {
        bool more = false;
        std::exception_ptr error;
        auto& out = self->chunks_[buffer];
        out.clear();
        try {
            const util::CancelScope scope(token);
            more = self->source_(out);
        } catch (...) {
            error = std::current_exception();
        }
        net::dispatch(self->stream_.get_executor(), [self, buffer, more, error] {
            self->on_chunk_produced(buffer, more, error);
        });
    });
}

void Connection::on_chunk_produced(int buffer, bool more, std::exception_ptr error) {
    producing_ = false;
    if (error) {
        // A source that stopped because its request was cancelled failed no one.
        if (!stop_.stop_requested()) {
            state_.log_error("streamed answer to \"" + request_line_ +
                             "\" cut by an error: " + describe(error));
        }
        source_error_ = error;
    }
    if (error || !more) {
        source_done_ = true;
        release_source();
    }
    if (stream_failed_) return release_source();  // the client went away meanwhile
    if (!error && !chunks_[buffer].empty()) ready_ = buffer;
    advance_stream();
}

void Connection::advance_stream() {
    if (writing_ < 0 && ready_) {
        writing_ = *ready_;
        ready_.reset();
        auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_chunk_written(ec);
        };
        stream_.expires_after(state_.options.idle_timeout);
        if (chunked_) {
            net::async_write(stream_, frame_chunks(chunks_[writing_]), std::move(done));
        } else {
            net::async_write(stream_, net::buffer(chunks_[writing_]), std::move(done));
        }
    }
    if (!producing_ && !source_done_ && !ready_) produce_chunk(writing_ == 0 ? 1 : 0);
    if (writing_ >= 0 || producing_ || ready_) return;
    if (source_error_) {
        // No terminating chunk: the client sees the chunked body end early and knows the answer
        // is incomplete.
        stream_failed_ = true;
        return close_gracefully();
    }
    write_last_chunk();
}

const std::vector<net::const_buffer>& Connection::frame_chunks(const std::string& bytes) {
    // Clients read large chunks slowly (curl reads chunks of a megabyte several times slower than
    // chunks of 64 KiB), so a source's bytes go out as chunks of k_chunk_size at most, written at
    // once.
    static const std::string full_size = size_line(k_chunk_size);
    static constexpr std::string_view crlf = "\r\n";
    framed_.clear();
    for (std::size_t at = 0; at < bytes.size(); at += k_chunk_size) {
        const std::size_t size = std::min(k_chunk_size, bytes.size() - at);
        if (size == k_chunk_size) {
            framed_.push_back(net::buffer(full_size));
        } else {
            last_size_line_ = size_line(size);
            framed_.push_back(net::buffer(last_size_line_));
        }
        framed_.push_back(net::buffer(bytes.data() + at, size));
        framed_.push_back(net::buffer(crlf.data(), crlf.size()));
    }
    return framed_;
}

void Connection::on_chunk_written(beast::error_code ec) {
    writing_ = -1;
    if (ec) {
        // The client went away: the source is not called again, and a call running now is
        // cancelled.
        stop_.request_stop();
        stream_failed_ = true;
        if (!producing_) release_source();
        return close_now();
    }
    advance_stream();
}

void Connection::write_last_chunk() {
    if (!chunked_) return on_answer_sent({});
    stream_.expires_after(state_.options.idle_timeout);
    net::async_write(stream_, bhttp::make_chunk_last(),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         self->on_answer_sent(ec);
                     });
}

void Connection::on_answer_sent(beast::error_code ec) {
    whole_serializer_.reset();
    whole_.reset();
    head_serializer_.reset();
    stream_head_.reset();
    if (ec) return close_now();
    if (!keep_alive_) return close_gracefully();
    read_request();
}

void Connection::refuse_body(std::uint64_t size) {
    if (!bound_.refusal) return refuse(413, "Request Entity Too Large");
    closing_ = true;
    keep_alive_ = false;
    Response response;
    try {
        response = bound_.refusal(size);
    } catch (...) {
        return refuse(413, "Request Entity Too Large");
    }
    send_whole(std::move(response));
}

void Connection::refuse(int status, std::string_view detail) {
    closing_ = true;
    keep_alive_ = false;
    send_whole(Response::json(R"({"detail":")" + std::string(detail) + R"("})", status));
}

void Connection::close_gracefully() {
    if (watching_) return end_watch([self = shared_from_this()] { self->close_gracefully(); });
    // A client that has closed its side sends nothing more to drain, and a read would never
    // see its end again.
    if (client_closed_) return close_now();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close_now();
    stream_.expires_after(std::min(state_.options.idle_timeout, k_linger));
    struct Drain {
        std::shared_ptr<Connection> self;
        void operator()(beast::error_code e, std::size_t) {
            if (e) return self->close_now();
            auto& stream = self->stream_;
            auto& buffer = self->discard_;
            stream.async_read_some(net::buffer(buffer), std::move(*this));
        }
    };
    stream_.async_read_some(net::buffer(discard_), Drain{shared_from_this()});
}

void Connection::close_now() {
    std::scoped_lock lock(socket_mutex_);
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
}

void Connection::release_source() {
    if (!source_) return;
    // Whatever the source holds (a database cursor, a file) is released as work of its own, not
    // in a step of the connection's I/O.
    state_.work([source = std::move(source_)]() mutable { source = nullptr; });
    source_ = nullptr;
}

void Connection::log_answer(int status) const {
    if (!state_.options.log_access) return;
    state_.log_access(peer_address_ + ":" + std::to_string(peer_port_) + " - \"" + request_line_ +
                      "\" " + std::to_string(status));
}

}  // namespace vexa::http
