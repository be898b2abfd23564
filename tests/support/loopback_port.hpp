#pragma once
// Loopback ports for the tests of network clients: one that takes connections and never says a
// word (a peer that hangs), one whose accept queue is full (a connect that hangs), and one on
// which nothing listens (a refused connection). Each object is used by one thread.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace vexa::test {

//! A socket listening on 127.0.0.1 at a free port (set in `port`) with `backlog`. Throws
//! std::runtime_error when the port cannot be opened.
inline int listen_on_loopback(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot open a loopback port");
    }
    port = ntohs(address.sin_port);
    return fd;
}

//! A port on 127.0.0.1 whose connections wait in the backlog: it never accepts, reads or
//! writes, so a client waits for a greeting until its own time-out. Closed with the object.
//! Throws std::runtime_error when the port cannot be opened.
class SilentListener {
  public:
    SilentListener() : fd_(listen_on_loopback(8, port_)) {}
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    [[nodiscard]] int port() const { return port_; }
    //! Whether a connection is waiting to be accepted (looks for 50 ms).
    [[nodiscard]] bool was_reached() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }

  private:
    int port_ = 0;  // before fd_, which sets it
    int fd_ = -1;
};

//! A port on 127.0.0.1 whose accept queue is full: the kernel drops the SYNs of further
//! connections, so a client's connect waits until its own time-out. Closed with the object.
//! Throws std::runtime_error when the port cannot be opened.
class FullListener {
  public:
    FullListener() : fd_(listen_on_loopback(0, port_)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        const socklen_t size = sizeof address;
        // The queue of a backlog of 0 holds one connection; more make sure of it.
        for (int& filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), size);
        }
        pollfd settled{fillers_[0], POLLOUT, 0};
        (void)::poll(&settled, 1, 100);
    }
    ~FullListener() {
        for (const int filler : fillers_) ::close(filler);
        ::close(fd_);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    [[nodiscard]] int port() const { return port_; }

  private:
    int port_ = 0;  // before fd_, which sets it
    int fd_ = -1;
    int fillers_[3] = {-1, -1, -1};
};

//! A port on 127.0.0.1 on which nothing listens: bound for a moment to learn a free number,
//! then let go, so a connection to it is refused.
inline int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace vexa::test
