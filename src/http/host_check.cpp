/*
 * Looks for a loopback name at the start of the host, then lets the remaining text decide.
 */
#include "http/host_check.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>

namespace vexa::http {

bool is_loopback_host(std::string_view host) {
    static constexpr std::array<std::string_view, 3> names = {"127.0.0.1", "localhost", "[::1]"};
    for (const auto name : names) {
        if (host.size() < name.size() ||
            !boost::beast::iequals(host.substr(0, name.size()), name)) {
            continue;
        }
        const auto rest = host.substr(name.size());
        if (rest.empty()) return true;
        const auto port = rest.substr(1);
        // "localhost:8080" leaves ":8080" and passes; "localhost.example" leaves ".example" and
        // fails. No name is a prefix of another, so returning here skips no match.
        return rest.front() == ':' && !port.empty() && port.size() <= 5 &&
               std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

}  // namespace vexa::http
