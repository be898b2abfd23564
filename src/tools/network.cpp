/*
 * Opens a TCP connection to a host and port within one time limit and reports the outcome as a
 * flag and a text. The deadline is fixed once at the start and shared by the name lookup and every
 * connection attempt, so time spent on one step is gone for the next. Lookup yields either a list
 * of addresses or a finished failure; the addresses are then tried in turn until one connects.
 * Failures, exceptions included, come back as an outcome with an empty descriptor.
 */
#include "tools/network.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "logger_conf.hpp"
#include "util/error.hpp"
#include "util/file_descriptor.hpp"
#include "util/text_forms.hpp"

namespace vexa::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_timed_out = "Connection timed out";
constexpr std::string_view k_refused = "Connection refused";

// Unlike failed(), this and refused() also log their text, at debug level.
PortCheck timed_out() {
    debug_log(k_timed_out);
    return {false, std::string(k_timed_out)};
}

PortCheck refused() {
    debug_log(k_refused);
    return {false, std::string(k_refused)};
}

PortCheck failed(std::string_view text) {
    return {false, "Connection error: " + std::string(text)};
}

// An address copied out of the resolver's list, so that it stays valid after the list is freed.
// The storage is large enough for either IP family; `length` is the part of it that connect() must
// be given.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

// The address as the error texts show it: ('127.0.0.1', 80) or ('::1', 80, 0, 0).
std::string address_text(const Address& address) {
    char host[INET6_ADDRSTRLEN] = {};
    std::string text = "(";
    if (address.family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        text += util::py_repr(std::string(host));
        text += ", " + std::to_string(ntohs(in6->sin6_port));
        text += ", " + std::to_string(in6->sin6_flowinfo);
        text += ", " + std::to_string(in6->sin6_scope_id);
    } else {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
        text += util::py_repr(std::string(host));
        text += ", " + std::to_string(ntohs(in4->sin_port));
    }
    return text + ")";
}

using AddrInfoList = util::CHandle<addrinfo*, ::freeaddrinfo>;

std::vector<Address> addresses_of(const addrinfo* list) {
    std::vector<Address> out;
    for (const addrinfo* info = list; info != nullptr; info = info->ai_next) {
        // An address longer than the storage would make the copy below write past its end.
        if (info->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, info->ai_addr, info->ai_addrlen);
        address.length = info->ai_addrlen;
        address.family = info->ai_family;
        out.push_back(address);
    }
    return out;
}

// One name lookup on a thread of its own, so that the caller can stop waiting for it at the
// deadline; the thread finishes the lookup by itself and the last owner frees the answer.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    // The wait tests this flag, so an answer that arrives before the wait starts is not missed and
    // a spurious wake-up does not end it.
    bool done = false;     // guarded by mutex
    int rc = 0;            // guarded by mutex
    int error_number = 0;  // guarded by mutex: the lookup thread's errno, for EAI_SYSTEM
    AddrInfoList answer;   // guarded by mutex
};

addrinfo stream_hints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

using Resolved = std::variant<std::vector<Address>, PortCheck>;

Resolved resolve(const std::string& host, const std::string& service, Clock::time_point deadline) {
    // An address needs no lookup: answered at once, on this thread.
    const addrinfo numeric = stream_hints(AI_NUMERICHOST | AI_NUMERICSERV);
    addrinfo* found = nullptr;
    // Failure here only means that the host is not a literal address, so it is not reported; the
    // real lookup follows.
    if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) {
        const AddrInfoList list(found);
        return addresses_of(list.get());
    }
    auto lookup = std::make_shared<Lookup>();
    // The thread may outlive this call, so it captures copies of both strings and a share of the
    // lookup, never references to the caller's locals.
    std::thread([lookup, host, service] {
        const addrinfo hints = stream_hints(AI_NUMERICSERV);
        addrinfo* answer = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &answer);
        // errno belongs to each thread, so it is read here, before locking can change it, and
        // handed over with the result.
        const int error_number = errno;
        std::scoped_lock lock(lookup->mutex);
        lookup->rc = rc;
        lookup->error_number = error_number;
        lookup->answer.reset(answer);
        lookup->done = true;
        lookup->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    // On a timeout the detached thread keeps its share of the lookup and can still store its
    // answer, which nobody then reads.
    if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
        return timed_out();
    }
    // EAI_SYSTEM says only that a system call failed; the cause is in the saved errno. Other codes
    // have texts of their own: with glibc, an unknown name gives "[Errno -2] Name or service not
    // known".
    if (lookup->rc == EAI_SYSTEM) return failed(util::os_error_text(lookup->error_number));
    if (lookup->rc != 0) {
        return failed("[Errno " + std::to_string(lookup->rc) + "] " + ::gai_strerror(lookup->rc));
    }
    return addresses_of(lookup->answer.get());
}

// The outcome of connecting to one address: the open socket, or the error number; nullopt when
// the deadline passed first.
using Attempt = std::variant<util::FileDescriptor, int>;

// Starts a non-blocking connect and polls until the socket is writable or the deadline passes. On
// failure the descriptor closes the socket; on success it moves to the caller, still in
// non-blocking mode.
std::optional<Attempt> connect_once(const Address& address, Clock::time_point deadline) {
    util::FileDescriptor socket(
        ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return Attempt(errno);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) == 0) {
        return Attempt(std::move(socket));
    }
    if (errno != EINPROGRESS) return Attempt(errno);
    while (true) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as expired.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd entry{socket.get(), POLLOUT, 0};
        // The cap keeps the value within poll's int; a longer wait simply goes round the loop
        // again.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0 && errno != EINTR) return Attempt(errno);
        // A poll that ran out or was interrupted by a signal decides nothing: the loop recomputes
        // the time left and ends there if none remains.
        if (ready <= 0) continue;
        // Writable means only that the connect has finished, not that it succeeded; SO_ERROR tells
        // which.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return Attempt(errno);
        }
        if (error != 0) return Attempt(error);
        return Attempt(std::move(socket));
    }
}

TcpOpening failure(PortCheck outcome) { return {util::FileDescriptor(), std::move(outcome)}; }

TcpOpening open(std::string_view host, std::int64_t port, std::chrono::milliseconds timeout) {
    // Checked before the port, so a zero or negative timeout reports a timeout even for a port out
    // of range.
    if (timeout.count() <= 0) return failure(timed_out());
    const Clock::time_point deadline = Clock::now() + timeout;
    if (port < 0 || port > 65535) return failure(failed("port must be 0-65535"));
    Resolved resolved = resolve(std::string(host), std::to_string(port), deadline);
    if (auto* outcome = std::get_if<PortCheck>(&resolved)) return failure(std::move(*outcome));
    const auto& addresses = std::get<std::vector<Address>>(resolved);
    if (addresses.empty()) return failure(failed("getaddrinfo() returned empty list"));
    // Each address in the resolver's order, as the system's own clients try them; the attempt
    // fails only when every one failed.
    std::optional<std::string> first_error;
    bool system_timed_out = false;
    for (const Address& address : addresses) {
        std::optional<Attempt> outcome = connect_once(address, deadline);
        // The deadline is common to all addresses, so once it has passed the remaining ones are
        // not tried.
        if (!outcome) return failure(timed_out());
        if (auto* socket = std::get_if<util::FileDescriptor>(&*outcome)) {
            return {std::move(*socket), {true, "OK"}};
        }
        const int error = std::get<int>(*outcome);
        // The system's own connect timeout concerns this address alone, so the loop goes on to the
        // next.
        if (error == ETIMEDOUT) {
            system_timed_out = true;
        } else if (error != ECONNREFUSED && !first_error) {
            first_error = "[Errno " + std::to_string(error) + "] Connect call failed " +
                          address_text(address);
        }
    }
    if (system_timed_out) return failure(timed_out());
    if (!first_error) return failure(refused());
    return failure(failed(*first_error));
}

}  // namespace

TcpOpening open_tcp(std::string_view host, std::int64_t port, std::chrono::milliseconds timeout) {
    // Turns exceptions, such as a lookup thread that cannot be started, into an ordinary failed
    // outcome.
    try {
        return open(host, port, timeout);
    } catch (const std::exception& e) {
        return failure(failed(e.what()));
    }
}

// `timeout` is in seconds; a negative one counts as zero and so gives a timeout without any
// lookup.
PortCheck check_port_open(std::string_view host, std::int64_t port, std::int64_t timeout) {
    // The socket opened, if any, is closed again at once.
    return open_tcp(host, port, std::chrono::seconds(std::max<std::int64_t>(timeout, 0))).outcome;
}

}  // namespace vexa::tools
