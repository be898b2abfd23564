#include "http/server.hpp"

#include <pthread.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "http/connection.hpp"

namespace vexa::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

ServerOptions checked(ServerOptions options) {
    if (options.io_threads == 0 || options.worker_threads == 0) {
        throw std::invalid_argument("the server needs at least one I/O and one worker thread");
    }
    return options;
}

// How long a stop waits, after closing the connections still open, for the work on them to end.
constexpr std::chrono::milliseconds k_abort_wait{500};

Handler checked(Handler handler) {
    if (!handler) throw std::invalid_argument("the server needs a handler");
    return handler;
}

}  // namespace

class Server::Impl {
  public:
    Impl(ServerOptions options, Handler handler);
    ~Impl() { stop(); }

    [[nodiscard]] std::uint16_t port() const { return port_; }
    void run();
    void stop();
    void renew_threads();
    [[nodiscard]] bool left_running() const { return left_running_; }

  private:
    void start_threads();
    void accept();
    //! Stops accepting and asks the connections to close (at once with `abort`); returns at once.
    void begin_stop(bool abort);
    void on_signal(beast::error_code ec);

    // Destroyed last: connections refer to it until they are gone.
    ServerState state_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    // The acceptor, its retry timer and the signal set share one strand.
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    std::optional<net::signal_set> signals_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;

    std::mutex stop_mutex_;      // held by the one stop() that tears down
    bool stopped_ = false;       // guarded by stop_mutex_
    bool left_running_ = false;  // guarded by stop_mutex_; read once stop() has returned

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool wake_requested_ = false;  // guarded by wake_mutex_: a signal came or stop() began
    std::atomic<int> signals_seen_{0};
};

Server::Impl::Impl(ServerOptions options, Handler handler)
    : state_(checked(std::move(options)), checked(std::move(handler))),
      work_(net::make_work_guard(state_.io())),
      acceptor_(net::make_strand(state_.io())),
      retry_(acceptor_.get_executor()) {
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), state_.options.port);
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    // Lets a restarted service bind while old connections linger in TIME_WAIT; a port that
    // another program listens on still fails.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::system_error(std::error_code(ec.value(), std::system_category()),
                                "cannot listen on 127.0.0.1:" + std::to_string(endpoint.port()));
    }
    port_ = acceptor_.local_endpoint().port();
    accept();
    start_threads();
}

void Server::Impl::start_threads() {
    // The threads for I/O and for the work are one set: the work is limited to worker_threads of
    // them at once (ServerState::work), which leaves io_threads for I/O.
    const std::size_t threads = state_.options.io_threads + state_.options.worker_threads;
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            while (true) {
                try {
                    state_.io().run();
                    return;
                } catch (const std::exception& e) {
                    state_.log_error(std::string("I/O thread: ") + e.what());
                }
            }
        });
    }
}

void Server::Impl::accept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept(
        net::make_strand(state_.io()), [this](beast::error_code ec, tcp::socket socket) {
            if (!acceptor_.is_open()) return;
            if (ec) {
                // Out of descriptors and the like: wait a little instead of spinning.
                state_.log_error("accepting a connection failed: " + ec.message());
                retry_.expires_after(std::chrono::milliseconds(100));
                retry_.async_wait([this](beast::error_code e) {
                    if (!e) accept();
                });
                return;
            }
            // Small pieces of a stream (a progress line, a closing brace) must leave at once, not
            // wait for the client's delayed acknowledgement of the previous write.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection = std::make_shared<Connection>(state_, std::move(socket));
            if (state_.add(connection)) connection->start();
            accept();
        });
}

void Server::Impl::begin_stop(bool abort) {
    // The connections first: once the port refuses, every answer made says that its connection
    // closes.
    state_.close_all(abort);
    net::post(acceptor_.get_executor(), [this] {
        beast::error_code ec;
        acceptor_.close(ec);
        retry_.cancel();
    });
}

void Server::Impl::on_signal(beast::error_code ec) {
    if (ec) return;
    if (signals_seen_.fetch_add(1) == 0) {
        std::scoped_lock lock(wake_mutex_);
        wake_requested_ = true;
        wake_.notify_all();
    } else {
        // A second signal: the user will not wait for running answers.
        begin_stop(true);
        state_.hurry();
    }
    signals_->async_wait([this](beast::error_code e, int) { on_signal(e); });
}

void Server::Impl::run() {
    {
        std::scoped_lock lock(stop_mutex_);
        if (stopped_) return;
        signals_.emplace(acceptor_.get_executor(), SIGINT, SIGTERM);
        signals_->async_wait([this](beast::error_code e, int) { on_signal(e); });
    }
    // Only now may the signals reach this thread: one that came while the caller had them blocked
    // is delivered here and handled instead of ending the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    {
        std::unique_lock lock(wake_mutex_);
        wake_.wait(lock, [this] { return wake_requested_; });
    }
    stop();
}

void Server::Impl::stop() {
    {
        std::scoped_lock lock(wake_mutex_);
        wake_requested_ = true;
        wake_.notify_all();
    }
    std::scoped_lock lock(stop_mutex_);
    if (stopped_) return;
    begin_stop(false);
    if (!state_.wait_closed(std::chrono::steady_clock::now() + state_.options.stop_grace)) {
        begin_stop(true);
        // Connections whose work has ended close at once; one still open after this is held by a
        // handler or chunk source that ignores its cancellation.
        left_running_ = !state_.wait_closed(std::chrono::steady_clock::now() + k_abort_wait);
    }
    if (left_running_) {
        state_.log_error("stopped with " + std::to_string(state_.open_count()) +
                         " request(s) still running");
    } else {
        // No connection is left, so the work left is releases of chunk sources.
        state_.wait_work_done();
    }
    work_.reset();
    state_.io().stop();
    for (auto& thread : threads_) {
        // A thread still in a handler or chunk source goes on with it, on the state left to it.
        if (left_running_) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    threads_.clear();
    signals_.reset();
    stopped_ = true;
}

void Server::Impl::renew_threads() {
    std::scoped_lock lock(stop_mutex_);
    if (stopped_) return;
    {
        // A stop is on its way: it should not wait for new threads.
        std::scoped_lock wake_lock(wake_mutex_);
        if (wake_requested_) return;
    }
    if (!state_.pause_work()) return;
    // With the work held back the threads run short I/O steps alone, so they end at once; what
    // is queued meanwhile waits in the io_context for the new threads.
    state_.io().stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    state_.io().restart();
    start_threads();
    state_.resume_work();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
    impl_->stop();
    // The work left running refers to the server's state and threads: they stay.
    if (impl_->left_running()) static_cast<void>(impl_.release());
}

std::uint16_t Server::port() const { return impl_->port(); }

void Server::run() { impl_->run(); }

void Server::stop() { impl_->stop(); }

void Server::renew_threads() { impl_->renew_threads(); }

bool Server::left_running() const { return impl_->left_running(); }

}  // namespace vexa::http
