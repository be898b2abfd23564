/*
 * Carries the client's bytes over a TCP socket, with TLS on top when the endpoint asks for it.
 * Connect opens the socket, runs the handshake and hands over a State that reads, writes and close
 * share. Reading and writing follow one pattern: try the call, and only if it would block, poll
 * for the direction it needs until a deadline set at the start. Failures leave as NetworkError
 * through State::fail, with code 209 for a read or write that timed out and 210 for the rest.
 */
#include "ch_native/transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "tools/network.hpp"
#include "util/c_handle.hpp"
#include "util/error.hpp"
#include "util/file_descriptor.hpp"

namespace vexa::ch_native {

namespace {

using Clock = std::chrono::steady_clock;

using SslHandle = util::CHandle<SSL*, SSL_free>;
using SslCtxHandle = util::CHandle<SSL_CTX*, SSL_CTX_free>;

// A client context: TLS 1.2 or later, the peer verified against the system's trusted
// certificates (or those SSL_CERT_FILE / SSL_CERT_DIR name when the connection is made).
SslCtxHandle client_context() {
    // Failure is returned as an empty handle; the handshake turns it into an error with OpenSSL's
    // reason, which is still in the queue.
    SslCtxHandle ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return ctx;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return SslCtxHandle();
    // With a null callback nothing overrides OpenSSL's verdict: a certificate that does not verify
    // fails the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A server that closes without a TLS goodbye reads as the end of the data; the protocol then
    // says whether that came in the middle of a packet.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

std::string openssl_error_text() {
    // Takes the oldest entry of the thread's error queue and drops the rest, so that a later
    // failure does not report a leftover of this one.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool is_address(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A write to a socket the peer has closed raises SIGPIPE, which would end the process; OpenSSL
// writes with write(2), which cannot be told not to. The signal is held back for the call and
// one it caused is taken off again, as libpq does.
class NoSigpipe {
  public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        sigset_t pending;
        sigpending(&pending);
        // Looked up after blocking, so that a SIGPIPE that was already waiting is told apart from
        // one the guarded write raises.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~NoSigpipe() {
        // A SIGPIPE pending beforehand is not this object's to take. Pending signals of this kind
        // do not queue up, so one more raised by the write merges with it.
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec none{0, 0};
                // The zero time-out makes this take the pending signal without waiting.
                sigtimedwait(&pipe_, nullptr, &none);
            }
        }
        // Must come after the signal is taken: unblocking first would deliver it and could end the
        // process.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

  private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
};

}  // namespace

// The TLS handle is declared after the socket and so is destroyed before it. SSL_set_fd does not
// pass on ownership: the descriptor is closed by socket alone.
struct Transport::State {
    util::FileDescriptor socket;
    SslHandle ssl;
    std::string where;  // "host:port", for the error texts
    std::chrono::milliseconds io_timeout;
    bool closed = false;

    // Builds texts such as "Code: 209. Timeout: Timed out while reading from socket
    // (localhost:9000)".
    [[noreturn]] void fail(std::string_view code, const std::string& text) const {
        throw NetworkError("Code: " + std::string(code) + ". " + text + " (" + where + ")");
    }

    // Waits until the socket is ready for `events`, at most until `deadline`; false on time-out.
    bool wait(short events, Clock::time_point deadline) const {
        // The time left is worked out anew each round, so an interrupted poll does not extend the
        // deadline. It is rounded up, so 0.4 ms still polls for 1 ms instead of giving up early.
        // Each poll is capped at a minute, which keeps the value within int: 150 s are waited as
        // 60, 60 and 30.
        while (true) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd entry{socket.get(), events, 0};
            const int ready =
                ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
            // An error or hang-up on the socket also counts as ready; the caller's next attempt
            // then meets it and reports it.
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) fail("210", std::strerror(errno));
        }
    }

    void handshake(const std::string& host, Clock::time_point deadline) {
        const SslCtxHandle context = client_context();
        if (!context) fail("210", "TLS is not available: " + openssl_error_text());
        // The connection holds a reference of its own to the context.
        ssl.reset(SSL_new(context.get()));
        if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) {
            fail("210", "TLS is not available: " + openssl_error_text());
        }
        // Verifying the chain does not tie the certificate to this host, so the expected address
        // or name is set as well. A name is also sent to the server, which may choose its
        // certificate by it; that extension is not meant for literal addresses.
        if (is_address(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl.get(), host.c_str());
            SSL_set1_host(ssl.get(), host.c_str());
        }
        while (true) {
            // SSL_get_error also consults the thread's error queue, so a stale entry would make a
            // mere wish to wait look like a failure.
            ERR_clear_error();
            const int rc = SSL_connect(ssl.get());
            if (rc == 1) return;
            const int error = SSL_get_error(ssl.get(), rc);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (!wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                    fail("210", "Connection timed out during the TLS handshake");
                }
                continue;
            }
            // Asked first because a rejected certificate has a more telling reason here than in
            // the general error text.
            const long verified = SSL_get_verify_result(ssl.get());
            if (verified != X509_V_OK) {
                fail("210", std::string("TLS handshake failed: certificate verify failed: ") +
                                X509_verify_cert_error_string(verified));
            }
            fail("210", "TLS handshake failed: " + openssl_error_text());
        }
    }
};

Transport::Transport(std::unique_ptr<State> state) : state_(std::move(state)) {}

Transport::~Transport() { close(); }

std::unique_ptr<Transport> Transport::connect(const Endpoint& endpoint) {
    // Taken before the TCP connection is opened, so the handshake gets only the remainder: with a
    // time-out of 10 s and 3 s spent connecting, 7 s.
    const Clock::time_point deadline = Clock::now() + endpoint.connect_timeout;
    const std::string where = endpoint.host + ":" + std::to_string(endpoint.port);
    tools::TcpOpening opening =
        tools::open_tcp(endpoint.host, endpoint.port, endpoint.connect_timeout);
    if (!opening.socket) {
        throw NetworkError("Code: 210. " + opening.outcome.reason + " (" + where + ")");
    }
    // From here on the state owns the socket, so a handshake that throws closes it on the way out.
    auto state = std::make_unique<State>(
        State{std::move(opening.socket), SslHandle(), where, endpoint.io_timeout, false});
    // Small packets such as a Ping go out at once instead of being held back to be joined with
    // later data.
    const int on = 1;
    ::setsockopt(state->socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (endpoint.secure) state->handshake(endpoint.host, deadline);
    return std::unique_ptr<Transport>(new Transport(std::move(state)));
}

// Returns as soon as some bytes are there, possibly fewer than size; 0 means the peer has ended
// the stream.
std::size_t Transport::read_some(std::byte* out, std::size_t size) {
    State& s = *state_;
    if (s.closed) s.fail("210", "the connection is closed");
    const Clock::time_point deadline = Clock::now() + s.io_timeout;
    while (true) {
        short wanted = POLLIN;
        if (s.ssl) {
            ERR_clear_error();
            std::size_t got = 0;
            // Tried before polling: OpenSSL may already hold decrypted bytes, for which the socket
            // would never become readable.
            if (SSL_read_ex(s.ssl.get(), out, size, &got) == 1) return got;
            const int error = SSL_get_error(s.ssl.get(), 0);
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            // TLS may have to send a message of its own before it can go on reading, so the wait
            // is for the opposite direction.
            if (error == SSL_ERROR_WANT_WRITE) {
                wanted = POLLOUT;
            } else if (error != SSL_ERROR_WANT_READ) {
                if (error == SSL_ERROR_SYSCALL && errno != 0) s.fail("210", std::strerror(errno));
                s.fail("210", "TLS error while reading: " + openssl_error_text());
            }
        } else {
            const ssize_t got = ::recv(s.socket.get(), out, size, 0);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) s.fail("210", std::strerror(errno));
        }
        if (!s.wait(wanted, deadline)) {
            s.fail("209", "Timeout: Timed out while reading from socket");
        }
    }
}

void Transport::write_all(std::span<const std::byte> bytes) {
    State& s = *state_;
    if (s.closed) s.fail("210", "the connection is closed");
    // One deadline covers the whole buffer; partial progress does not renew it.
    const Clock::time_point deadline = Clock::now() + s.io_timeout;
    while (!bytes.empty()) {
        short wanted = POLLOUT;
        if (s.ssl) {
            // Lives only for this attempt, so the signal mask is back to what it was before the
            // wait below.
            const NoSigpipe guard;
            ERR_clear_error();
            std::size_t sent = 0;
            if (SSL_write_ex(s.ssl.get(), bytes.data(), bytes.size(), &sent) == 1) {
                bytes = bytes.subspan(sent);
                continue;
            }
            // On either wish to wait, bytes is left unchanged, and the retry passes the same data
            // and length, as OpenSSL requires of a repeated write.
            const int error = SSL_get_error(s.ssl.get(), 0);
            if (error == SSL_ERROR_WANT_READ) {
                wanted = POLLIN;
            } else if (error != SSL_ERROR_WANT_WRITE) {
                if (error == SSL_ERROR_SYSCALL && errno != 0) s.fail("210", std::strerror(errno));
                s.fail("210", "TLS error while writing: " + openssl_error_text());
            }
        } else {
            // The flag suppresses SIGPIPE for this call, so the plain path needs no guard. The
            // kernel may take only a part: after 4 of 10 bytes, the loop goes on with the other 6.
            const ssize_t sent = ::send(s.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent >= 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(sent));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) s.fail("210", std::strerror(errno));
        }
        if (!s.wait(wanted, deadline)) {
            s.fail("209", "Timeout: Timed out while writing to socket");
        }
    }
}

// Applies from the next read or write on, as each call fixes its deadline when it starts.
void Transport::set_io_timeout(std::chrono::milliseconds timeout) { state_->io_timeout = timeout; }

void Transport::close() noexcept {
    // Makes a second call harmless, as when the destructor follows an explicit close. The state
    // itself is kept, so a later read or write finds the closed mark and fails with the host in
    // its text.
    if (!state_ || state_->closed) return;
    state_->closed = true;
    // No TLS goodbye: the server may be in the middle of sending, and it reads the closed
    // connection as the end of the session either way.
    state_->ssl.reset();
    // Closed after the TLS object is freed, since that object still refers to the descriptor.
    state_->socket.reset();
}

}  // namespace vexa::ch_native
