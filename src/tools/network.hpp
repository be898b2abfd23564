#pragma once
// Opening TCP connections within a time limit, name resolution included, and the port probe
// behind /tools/check_port built on it: whether a connection to a host and port can be opened,
// and if not, why. The probe sends and receives nothing: it opens the connection and closes it at
// once; the network clients of the engines keep the socket it opened.
//
// A call blocks the calling thread (a worker of the HTTP server) for at most the time limit; it
// keeps no state between calls, so any number may run at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/file_descriptor.hpp"

namespace vexa::tools {

//! The outcome of one probe, as /tools/check_port answers it.
struct PortCheck {
    bool ok = false;
    //! "OK", "Connection timed out", "Connection refused", or "Connection error: " followed by
    //! the error's text ("[Errno -2] Name or service not known").
    std::string reason;
    friend bool operator==(const PortCheck&, const PortCheck&) = default;
};

//! What open_tcp made: the socket (non-blocking, close-on-exec) when it connected (`outcome`
//! "OK"), else an empty one and why.
struct TcpOpening {
    util::FileDescriptor socket;
    PortCheck outcome;
};

//! Opens a TCP connection to `host` (a name, resolved as the system resolves names, or an
//! address) at `port` within `timeout`, trying each address the resolver gives in turn. Never
//! throws: a failure is answered with the reason check_port_open gives for it.
[[nodiscard]] TcpOpening open_tcp(std::string_view host, std::int64_t port,
                                  std::chrono::milliseconds timeout);

//! Opens a TCP connection to `host` (a name, resolved as the system resolves names, or an
//! address) at `port` and closes it again, all within `timeout` seconds. A refusal and a time-out
//! (ours, or one the system reports) are each written to the log at debug level under their
//! reason. Never throws: every failure is answered as a PortCheck. A `timeout` of 0 or less has
//! run out before the attempt starts; a port outside 0-65535 is an error, never wrapped round.
[[nodiscard]] PortCheck check_port_open(std::string_view host, std::int64_t port,
                                        std::int64_t timeout = 5);

}  // namespace vexa::tools
