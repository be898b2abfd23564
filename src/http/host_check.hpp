#pragma once
// The Host check that runs before any layer: the service listens on loopback only, and a page that
// reached it through a rebound DNS name still sends its own name in Host. Only the loopback names
// pass, so browsers may keep talking to the service across origins while such pages may not.

#include <string_view>

namespace vexa::http {

//! True when `host` (a Host header value) is 127.0.0.1, localhost (any letter case) or [::1],
//! alone or followed by ':' and a port number of 1 to 5 digits.
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace vexa::http
