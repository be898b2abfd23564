#pragma once
// Inside the server: one accepted TCP connection and the state all connections of a server share.
// A Connection lives in a shared_ptr held by its pending operations; all its I/O runs on its own
// strand, while handlers and chunk sources run as work outside it (ServerState::work) and hand
// their results back to it. The work runs on the same threads as the I/O, on the thread that read
// the request when it can, so that a cheap request is read, answered and written by one thread
// without waking another; the worker that made a whole answer writes it to the socket itself,
// and only then tells the strand. Not part of the http module's interface.

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/server.hpp"

namespace vexa::http {

class Connection;

//! What the connections of one server share. Outlives every connection: the server waits for all
//! of them to close before it goes away.
class ServerState {
  public:
    ServerState(ServerOptions options, Handler handler);

    //! Fixed at construction.
    const ServerOptions options;
    const Handler handler;
    //! Runs the connections' I/O and the work, on io_threads + worker_threads threads that the
    //! server starts.
    boost::asio::io_context& io() { return io_; }

    //! Runs `job` (handlers, chunk sources, their release) on one of the server's threads,
    //! preferably the calling one once its current step is done. At most worker_threads jobs
    //! run at once, the others wait their turn in order, so that io_threads threads are always
    //! free for I/O however long the jobs take. Thread-safe.
    void work(std::function<void()> job);
    //! Blocks until no job runs or waits.
    void wait_work_done();
    //! When no job runs: holds back the jobs given from now on until resume_work() and returns
    //! true, so that the server's threads are left with short I/O steps alone. Otherwise false.
    bool pause_work();
    //! Starts the jobs held back since pause_work(), in order.
    void resume_work();

    //! Whether close_all() has begun: an answer made from now on closes its connection.
    [[nodiscard]] bool stopping() const { return stopping_; }

    //! Runs the handler; an error that escapes it is logged and answered with a plain 500.
    Response answer(Request& request) noexcept;
    void log_error(std::string_view message) const noexcept;
    void log_access(std::string_view line) const noexcept;

    //! Registers a new connection; false once the server is stopping (the caller drops it).
    bool add(const std::shared_ptr<Connection>& connection);
    //! Called by a connection's destructor.
    void remove(const Connection* connection);
    //! Refuses new connections from now on, cancels the requests being answered (their stop
    //! tokens) and asks each open connection to close when idle, or to close at once when
    //! `abort` is true.
    void close_all(bool abort);
    //! Blocks until no connection is open (true), or until `deadline` has passed or hurry() is
    //! called (false).
    bool wait_closed(std::chrono::steady_clock::time_point deadline);
    //! Ends a wait_closed() that is waiting now.
    void hurry();
    //! The connections still open.
    std::size_t open_count();

  private:
    //! Runs `job`, then the jobs waiting, until none waits.
    void run_jobs(std::function<void()> job) noexcept;

    std::mutex work_mutex_;
    std::condition_variable work_done_;
    // Guarded by work_mutex_.
    std::size_t working_ = 0;  // jobs running or handed to the io_context
    bool paused_ = false;
    std::deque<std::function<void()>> waiting_;

    std::mutex mutex_;
    std::condition_variable closed_;
    // Guarded by mutex_.
    std::atomic<bool> stopping_{false};  // set under mutex_, read without it
    bool hurry_ = false;
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
    // Last, so destroyed first: a handler it still holds may end a connection, which uses the
    // members above.
    boost::asio::io_context io_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    //! `socket` must run on a strand of its own.
    Connection(ServerState& state, boost::asio::ip::tcp::socket socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    //! Starts reading requests.
    void start();
    //! Thread-safe. Cancels the request being answered (its stop token) and closes the
    //! connection when it waits for a request, otherwise after the current answer; with `abort`,
    //! at once, even in the middle of an answer.
    void close_soon(bool abort);

  private:
    using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
    using WholeAnswer = boost::beast::http::response<boost::beast::http::string_body>;
    using StreamHead = boost::beast::http::response<boost::beast::http::empty_body>;

    void read_request();
    void on_header(boost::beast::error_code ec);
    void read_body();
    void on_read_error(boost::beast::error_code ec);
    void on_request();
    //! While a request is answered, reads what the client sends, so that a client that closes its
    //! connection is seen at once and the request's stop token is stopped. Bytes that arrive (a
    //! pipelined request) are kept for the next request; the watch pauses once header_limit
    //! bytes wait.
    void watch_client();
    void on_watch(boost::beast::error_code ec, std::size_t bytes);
    //! Runs `then` once no watch read is pending (cancelling the one that is): the socket takes
    //! one read at a time, and the next request or the closing drain reads next.
    void end_watch(std::function<void()> then);
    //! On the worker that ran the handler: writes a whole answer to the socket at once, as far
    //! as the socket takes it without waiting, and hands the rest of the answer (what is left to
    //! write, a streamed answer, an answer to HEAD) to the strand.
    void deliver(Response response);
    //! What write_now() achieved.
    enum class Written { all, part, failed };
    //! On the worker: writes what whole_serializer_ holds without waiting, as long as the
    //! socket takes it.
    Written write_now();
    void send(Response response);
    //! Replaces an answer whose status cannot be written by a plain 500.
    void check_status(Response& response) const;
    void send_whole(Response response);
    //! Starts the whole answer `response` in whole_ and whole_serializer_.
    void prepare_whole(Response response);
    void write_whole_part();
    void send_stream_head(Response response);
    //! Starts the header of an answer without a whole body (a streamed answer, or any answer
    //! to HEAD) in stream_head_.
    void prepare_head(const Response& response);
    template <class Done>
    void write_head(Done done);
    //! Moves a streamed answer on: writes a produced chunk when the socket is free, asks the
    //! source for the next one meanwhile (one ahead at most), and ends the answer when both are
    //! done.
    void advance_stream();
    void produce_chunk(int buffer);
    void on_chunk_produced(int buffer, bool more, std::exception_ptr error);
    //! The buffers that write `bytes` as chunks of at most k_chunk_size bytes each.
    const std::vector<boost::asio::const_buffer>& frame_chunks(const std::string& bytes);
    void on_chunk_written(boost::beast::error_code ec);
    void write_last_chunk();
    void on_answer_sent(boost::beast::error_code ec);
    //! Answers a request the server refuses by itself, then closes the connection.
    void refuse(int status, std::string_view detail);
    //! Refuses a request whose body passes its bound (bound_), of `size` bytes (0: unknown).
    void refuse_body(std::uint64_t size);
    //! Sends FIN after what is written, reads and drops what the client still sends (so that
    //! closing does not reset the connection before the client has read the answer), then closes;
    //! closes at once when the client has closed its side already.
    void close_gracefully();
    void close_now();
    void release_source();
    void copy_headers(const Response& response, boost::beast::http::fields& fields) const;
    void log_answer(int status) const;

    ServerState& state_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    const std::string peer_address_;
    const std::uint16_t peer_port_;

    // Touched only on the strand, except that the worker running a chunk source uses source_
    // and the chunk buffer it fills while producing_ is true, and the worker running the
    // handler uses keep_alive_, whole_ and whole_serializer_ until it hands the answer to the
    // strand (deliver()); the strand then leaves them alone.
    std::optional<RequestParser> parser_;
    BodyBound bound_;                   // of the request being read
    bool awaiting_request_ = false;     // between answers: a stop may close the connection now
    std::atomic<bool> closing_{false};  // close after the current answer (read by the worker)
    bool keep_alive_ = false;
    bool head_request_ = false;
    bool chunked_ = false;
    bool watching_ = false;              // a watch read is pending
    bool client_closed_ = false;         // a watch read saw the client's side end
    std::function<void()> after_watch_;  // what runs when the pending watch read ends
    std::stop_source stop_;              // the stop of the request being answered
    unsigned version_ = 11;
    std::string request_line_;  // method, target and version, for the access line
    std::optional<WholeAnswer> whole_;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>>
        whole_serializer_;
    std::optional<StreamHead> stream_head_;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>>
        head_serializer_;
    ChunkSource source_;
    std::string chunks_[2];
    std::optional<int> ready_;                       // a produced chunk waiting for the socket
    int writing_ = -1;                               // the chunk being written, or -1
    std::vector<boost::asio::const_buffer> framed_;  // the chunk being written, framed
    std::string last_size_line_;                     // the size line of its last, shorter frame
    bool producing_ = false;                         // a worker is calling source_
    bool source_done_ = false;                       // the source said it is complete, or failed
    bool stream_failed_ = false;                     // the source threw, or the client went away
    std::exception_ptr source_error_;
    std::array<char, 4096> discard_{};

    // Keeps the descriptor from being closed (and its number reused by another connection)
    // while a worker writes to it.
    std::mutex socket_mutex_;
    bool closed_ = false;  // guarded by socket_mutex_: close_now() has run
};

}  // namespace vexa::http
