#pragma once
// Loopback ports for the tests of network clients: one that takes connections for a fake peer,
// one that takes them and never says a word (a peer that hangs), one whose accept queue is full
// (a connect that hangs), and one on which nothing listens (a refused connection). Each object
// is used by one thread.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "util/file_descriptor.hpp"

namespace vexa::test {

//! A socket listening on 127.0.0.1 at a free port (set in `port`) with `backlog`. Throws
//! std::runtime_error when the port cannot be opened.
inline util::FileDescriptor listen_on_loopback(int backlog, int& port) {
    util::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot open a loopback port");
    }
    port = ntohs(address.sin_port);
    return fd;
}

//! A port on 127.0.0.1 that takes connections, for the fake peers of the tests (and of the
//! benchmarks). Closed with the object. Throws std::runtime_error when the port cannot be opened.
class LoopbackListener {
  public:
    LoopbackListener() : fd_(listen_on_loopback(8, port_)) {}

    [[nodiscard]] int port() const { return port_; }
    //! Whether a connection is waiting to be accepted (looks for `wait`).
    [[nodiscard]] bool was_reached(
        std::chrono::milliseconds wait = std::chrono::milliseconds(50)) const {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }
    //! The next connection, waiting for it at most `wait`; empty when none came.
    [[nodiscard]] util::FileDescriptor accept(std::chrono::milliseconds wait) const {
        if (!was_reached(wait)) return util::FileDescriptor();
        return util::FileDescriptor(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

  private:
    int port_ = 0;  // before fd_, which sets it
    util::FileDescriptor fd_;
};

//! A port on 127.0.0.1 whose connections wait in the backlog: it never accepts, reads or
//! writes, so a client waits for a greeting until its own time-out.
class SilentListener : public LoopbackListener {};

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
        for (util::FileDescriptor& filler : fillers_) {
            filler = util::FileDescriptor(
                ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            (void)::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), size);
        }
        pollfd settled{fillers_[0].get(), POLLOUT, 0};
        (void)::poll(&settled, 1, 100);
    }

    [[nodiscard]] int port() const { return port_; }

  private:
    int port_ = 0;  // before fd_, which sets it
    util::FileDescriptor fd_;
    util::FileDescriptor fillers_[3];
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
