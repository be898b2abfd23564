#pragma once
// The HTTP/1.1 server of the service, on Boost.Beast. It listens on 127.0.0.1 only; one set of
// threads reads and writes every connection asynchronously and runs the handlers, a handler
// mostly on the thread that read its request, so that a quick answer costs no hand-off between
// threads. Handlers and chunk sources never take more than worker_threads of those threads, so a
// slow handler or a long streamed answer holds one thread and never the I/O or other requests.
// Connections are kept alive between requests; header and body sizes are limited (431 and 413),
// idle connections time out, a Host that is not a loopback name and a body whose length is unclear
// (a Transfer-Encoding not ending in chunked, one from HTTP/1.0, conflicting Content-Length fields)
// are refused with 400 and the connection closed before the handler sees the request, and answers
// are never compressed.
//
// Thread safety: the handler is called from many worker threads at once. stop() may be called from
// any thread; the other members are for the thread that owns the server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "http/router.hpp"

namespace vexa::http {

//! A route's bound of request bodies (see ServerOptions::body_bound).
struct BodyBound {
    std::uint64_t limit = 0;
    //! The answer to a body past `limit`, given its size (its Content-Length; 0 for a chunked
    //! body, whose size is not known). Empty: 413 {"detail": "Request Entity Too Large"}.
    std::function<Response(std::uint64_t size)> refusal;
};

struct ServerOptions {
    //! The port on 127.0.0.1; 0 takes any free port (see Server::port()).
    std::uint16_t port = 0;
    //! Threads kept for the connections' I/O: the server runs io_threads + worker_threads
    //! threads, of which at most worker_threads run handlers and chunk sources at once.
    std::size_t io_threads = 2;
    //! How many handlers and chunk sources may run at once; more wait their turn.
    std::size_t worker_threads = 64;
    //! Largest request line plus header fields; beyond it the answer is 431.
    std::size_t header_limit = 64 * 1024;
    //! Largest request body; beyond it the answer is 413.
    std::uint64_t body_limit = std::uint64_t{1} << 30;
    //! The bound of the body of a request to `target` (its path and query) and how such a request
    //! is refused, when a route has a smaller bound than body_limit: a body whose Content-Length
    //! is larger is refused before any of it is read, a chunked one as soon as it passes the
    //! bound, and the connection closes. Empty: body_limit for every request.
    std::function<BodyBound(std::string_view target)> body_bound;
    //! How long a connection may wait for the next request, or go without progress while a
    //! request is read or an answer written, before the server closes it.
    std::chrono::milliseconds idle_timeout{60'000};
    //! How long a stop lets the requests being answered finish (they are cancelled through their
    //! stop tokens when the stop begins) before it closes their connections; a handler or chunk
    //! source still running a moment after that is left behind (see Server::stop).
    std::chrono::milliseconds stop_grace{3'000};
    //! Receives what the server cannot answer to anyone: an error that escaped the handler (the
    //! client got a plain 500), a chunk source that threw (the answer was cut). May be empty.
    //! Both log callbacks are called from I/O and worker threads at once.
    std::function<void(std::string_view message)> log_error;
    //! Receives one line per answer, e.g. `127.0.0.1:51234 - "GET /ping HTTP/1.1" 200`. May be
    //! empty.
    std::function<void(std::string_view line)> log_access;
};

class Server {
  public:
    //! Binds 127.0.0.1 at `options.port` and starts serving requests with `handler` (normally the
    //! layer chain around the router). Throws std::system_error with the system's reason when the
    //! port cannot be bound (e.g. "... Address already in use"), std::invalid_argument when the
    //! handler is empty or a thread count is 0.
    Server(ServerOptions options, Handler handler);
    //! Stops as stop() does. When stop() left handlers running, the server's threads and state are
    //! left to them (not freed), so that destroying the server never waits for them.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    //! The port the server listens on.
    [[nodiscard]] std::uint16_t port() const;

    //! Serves until SIGINT or SIGTERM arrives (or stop() is called from another thread), then stops
    //! gracefully as stop() does and returns; a second signal meanwhile closes the connections that
    //! are still answering. SIGINT and SIGTERM are unblocked in the calling thread once their
    //! handler is in place, so a caller that blocks them before starting the server does not lose
    //! one that comes early.
    void run();

    //! Stops gracefully: no new connections, idle connections are closed, requests already being
    //! answered are cancelled (their stop tokens) and may run to their end within
    //! options.stop_grace, their connections closing afterwards; then the connections still open
    //! are closed at once. Returns once every connection has closed and the threads have ended,
    //! or, when a handler or chunk source ignores its cancellation, soon after the grace with that
    //! work still running on a worker thread (left_running()). Idempotent. Never call it from a
    //! handler or a chunk source: it would wait for itself.
    void stop();

    //! When no handler or chunk source runs, ends the server's threads and starts new ones, so
    //! that what each old thread's allocator cache held goes back to the shared heaps (a thread's
    //! cache lives as long as the thread). A request that comes meanwhile waits for the new
    //! threads; connections stay open. Does nothing while work runs or once stop() has begun.
    //! Never call it from a handler or a chunk source.
    void renew_threads();

    //! After stop(): whether handlers or chunk sources were still running when it returned. They
    //! go on using the handler and what it refers to, so a program that will not wait for them
    //! ends its process without destroying those (std::_Exit).
    [[nodiscard]] bool left_running() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::http
