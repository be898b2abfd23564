#pragma once
// The TCP port probe behind /tools/check_port: whether a connection to a host and port can be
// opened within a time limit, and if not, why. The probe sends and receives nothing: it opens
// the connection and closes it at once.
//
// The probe blocks the calling thread (a worker of the HTTP server) for at most the time limit,
// name resolution included; it keeps no state between calls, so any number may run at once.

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::tools {

//! The outcome of one probe, as /tools/check_port answers it.
struct PortCheck {
    bool ok = false;
    //! "OK", "Connection timed out", "Connection refused", or "Connection error: " followed by
    //! the error's text ("[Errno -2] Name or service not known").
    std::string reason;
    friend bool operator==(const PortCheck&, const PortCheck&) = default;
};

//! Opens a TCP connection to `host` (a name, resolved as the system resolves names, or an
//! address) at `port` and closes it again, all within `timeout` seconds. A refusal and a time-out
//! (ours, or one the system reports) are each written to the log at debug level under their
//! reason. Never throws: every failure is answered as a PortCheck. A `timeout` of 0 or less has
//! run out before the attempt starts; a port outside 0-65535 is an error, never wrapped round.
[[nodiscard]] PortCheck check_port_open(std::string_view host, std::int64_t port,
                                        std::int64_t timeout = 5);

}  // namespace vexa::tools
